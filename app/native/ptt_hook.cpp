/*
 * Connects the app's push-to-talk and shortcut settings to the native key watch, and decides which
 * hook a run uses. openPttHook tries to load the library and stores either the library-backed hook
 * or the stand-by in one static slot, which currentPttHook reads. A watch converts settings keys
 * to native keys, then translates native events into hook events on a second stream. Failures are
 * first reduced to bare text and then wrapped in PttHookFailure, for the status and for the
 * caller; a later ready event clears that status.
 */
#include "app/native/ptt_hook.hpp"

#include "app/log/logging.hpp"
#include "app/native/native_bridge.hpp"
#include "native/key_labels.hpp"

namespace orvel::native {

namespace {

const log::Logger& pttLog() {
  static const log::Logger log("ptt");
  return log;
}

std::string_view actionName(settings::ShortcutAction action) {
  switch (action) {
    case settings::ShortcutAction::mute:
      return "mute";
    case settings::ShortcutAction::deafen:
      return "deafen";
    case settings::ShortcutAction::leave:
      return "leave";
  }
  return "mute";
}

// The slot stays empty until openPttHook fills it, and forgetPttHookForTests empties it again.
std::shared_ptr<PttHook>& hookOfThisRun() {
  static std::shared_ptr<PttHook> hook;
  return hook;
}

}  // namespace

std::string hookEventText(const HookEvent& event) {
  if (const auto* held = std::get_if<PttHeldEvent>(&event))
    return std::string("PttHeld(") + (held->held ? "true" : "false") + ")";
  return "ShortcutPressed(" + std::string(actionName(std::get<ShortcutPressed>(event).action)) + ")";
}

std::ostream& operator<<(std::ostream& out, const HookEvent& event) {
  return out << hookEventText(event);
}

// The PttHookFailure handler has to come before the std::exception one. Its what() already carries
// the "Push to talk is not available: " prefix, and callers wrap the returned text in a new
// PttHookFailure, so using what() would put the prefix there twice. The pointer must not be null,
// as rethrow_exception requires one that holds an exception.
std::string failureMessage(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const PttHookFailure& e) {
    return e.message();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

std::optional<PttKey> nativeKey(const settings::HotKey& key) {
  if (const auto& button = key.mouseButton()) {
    switch (*button) {
      case settings::MouseButton::middle:
        return PttKey{PttMiddle{}};
      case settings::MouseButton::x1:
        return PttKey{PttX1{}};
      case settings::MouseButton::x2:
        return PttKey{PttX2{}};
    }
  }
  const auto code = key.keyCode();
  // The range is checked before the cast, which would otherwise cut the code to 16 bits: 0xFFFF is
  // kept, while 0x10000 gives none instead of turning into key 0.
  if (!code || *code < 0 || *code > 0xFFFF) return std::nullopt;
  return PttKey{PttKeyCode{static_cast<std::uint16_t>(*code)}};
}

settings::HotKey hotKeyOf(const PttKey& key) {
  if (const auto* k = std::get_if<PttKeyCode>(&key)) return settings::HotKey::key(k->code);
  if (std::holds_alternative<PttMiddle>(key))
    return settings::HotKey::mouse(settings::MouseButton::middle);
  if (std::holds_alternative<PttX1>(key)) return settings::HotKey::mouse(settings::MouseButton::x1);
  return settings::HotKey::mouse(settings::MouseButton::x2);
}

std::optional<PttShortcut> nativeShortcut(const settings::Shortcut& shortcut) {
  const auto key = nativeKey(shortcut.key);
  if (!key) return std::nullopt;
  return PttShortcut{*key, shortcut.ctrl, shortcut.shift, shortcut.alt};
}

settings::Shortcut shortcutOf(const PttShortcut& shortcut) {
  return settings::Shortcut{hotKeyOf(shortcut.key), shortcut.ctrl, shortcut.shift, shortcut.alt};
}

std::string fallbackHotKeyLabel(const settings::HotKey& key) {
  // The dereference relies on nativeKey having a case for the button; a button added to the
  // settings needs its case there first.
  if (key.mouseButton()) return fallbackLabel(*nativeKey(key));
  return fallbackKeyLabel(key.keyCode().value_or(0));
}

// --- the native hook -------------------------------------------------------------------------

Stream<HookEvent> NativePttHook::watch(
    std::optional<settings::HotKey> pttKey,
    const settings::OrderedMap<settings::ShortcutAction, settings::Shortcut>& shortcuts) {
  std::vector<PttBinding> bindings;
  for (const auto& [action, shortcut] : shortcuts) {
    // A shortcut whose key has no native form is left out and the others are still watched. The
    // action travels as its number and is cast back when the press arrives.
    if (auto native = nativeShortcut(shortcut))
      bindings.push_back(PttBinding{static_cast<std::uint8_t>(action), *native});
  }
  std::optional<PttKey> key = pttKey ? nativeKey(*pttKey) : std::nullopt;
  Stream<PttEvent> events;
  // A refused watch is reported through a failed stream, so the caller meets it in the same place
  // as a failure that comes later.
  try {
    events = pttWatch(key, bindings);
  } catch (...) {
    const std::string message = failureMessage(std::current_exception());
    pttLog().warning("ptt watch refused: " + message);
    *status_ = PttHookFailure(message).what();
    return Stream<HookEvent>::failed(std::make_exception_ptr(PttHookFailure(message)));
  }
  Stream<HookEvent> out;
  // The handlers hold the status through its shared pointer, so they can still write it after the
  // hook itself is gone.
  auto status = status_;
  events.listen(
      [out, events, status](PttEvent event) mutable {
        if (std::holds_alternative<PttReady>(event)) {
          pttLog().info("ptt hook ready");
          status->reset();
          // A restarted watch never leaves the key stuck as held.
          out.push(PttHeldEvent{false});
        } else if (const auto* held = std::get_if<PttHeld>(&event)) {
          pttLog().info(held->down ? "ptt held" : "ptt released");
          out.push(PttHeldEvent{held->down});
        } else if (const auto* pressed = std::get_if<PttShortcutPressed>(&event)) {
          // Numbers above 2 are dropped before the cast, so a 3 never reaches the listener as an
          // action. A fourth action needs this bound raised and a case in actionName.
          if (pressed->action > 2) return;
          const auto action = static_cast<settings::ShortcutAction>(pressed->action);
          pttLog().info("shortcut " + std::string(actionName(action)));
          out.push(ShortcutPressed{action});
        } else {
          const std::string message = std::get<PttFailed>(event).message;
          pttLog().warning("ptt hook failed: " + message);
          *status = PttHookFailure(message).what();
          // The native stream is cancelled before the failure goes out, so no further native event
          // follows it.
          events.cancel();
          out.fail(std::make_exception_ptr(PttHookFailure(message)));
        }
      },
      [out](std::exception_ptr error) mutable { out.fail(std::move(error)); },
      [out]() mutable { out.end(); });
  // Cancelling the returned stream has to reach the native one too, or the native watch would go
  // on feeding a stream nobody hears.
  out.onCancel([events]() mutable { events.cancel(); });
  return out;
}

QCoro::Task<std::optional<settings::HotKey>> NativePttHook::capture() {
  std::optional<PttKey> key;
  try {
    key = co_await firstOf(pttCapture());
  } catch (...) {
    // The status set here outlasts this capture: a later successful capture leaves it as it is,
    // and only a watch that reports ready clears it.
    const std::string message = failureMessage(std::current_exception());
    pttLog().warning("ptt capture refused: " + message);
    *status_ = PttHookFailure(message).what();
    throw PttHookFailure(message);
  }
  // None means that the capture stream ended without an item, which is not treated as an error.
  if (!key) co_return std::nullopt;
  co_return hotKeyOf(*key);
}

QCoro::Task<std::optional<settings::Shortcut>> NativePttHook::captureShortcut() {
  std::optional<PttShortcut> shortcut;
  try {
    shortcut = co_await firstOf(pttCaptureShortcut());
  } catch (...) {
    const std::string message = failureMessage(std::current_exception());
    pttLog().warning("shortcut capture refused: " + message);
    *status_ = PttHookFailure(message).what();
    throw PttHookFailure(message);
  }
  if (!shortcut) co_return std::nullopt;
  co_return shortcutOf(*shortcut);
}

// Falls back to the built-in label both when the key has no native form and when the library call
// throws, so a settings page gets text even without a loaded library.
std::string NativePttHook::label(const settings::HotKey& key) {
  const auto native = nativeKey(key);
  if (!native) return fallbackHotKeyLabel(key);
  try {
    return pttLabel(*native);
  } catch (const std::exception& error) {
    pttLog().fine("key label not read: " + log::errorTypeName(error));
    return fallbackHotKeyLabel(key);
  }
}

void NativePttHook::stop() {
  try {
    pttStop();
  } catch (const std::exception& error) {
    pttLog().fine("ptt stop failed: " + log::errorTypeName(error));
  }
}

// --- the stand-by ----------------------------------------------------------------------------

std::optional<std::string> NoPttHook::unavailable() const {
  // Without a reason the library was switched off for this run, which gets its own sentence; a
  // load failure gets the PttHookFailure prefix in front of its reason.
  if (!reason_) return "Push to talk is only available in an X11 session.";
  return PttHookFailure(*reason_).what();
}

std::string NoPttHook::label(const settings::HotKey& key) {
  return fallbackHotKeyLabel(key);
}

// --- opening ---------------------------------------------------------------------------------

QCoro::Task<std::shared_ptr<PttHook>> openPttHook(const platform::Capabilities& caps,
                                                  const std::filesystem::path& exeDir,
                                                  platform::Clock* clock) {
  // Copies: a reference named in co_return may be moved from.
  if (const std::shared_ptr<PttHook> hook = hookOfThisRun()) co_return hook;
  std::shared_ptr<PttHook> opened;
  if (!caps.nativeLibrary) {
    opened = std::make_shared<NoPttHook>();
  } else {
    std::optional<std::string> error;
    try {
      co_await NativeLibrary::load(std::filesystem::absolute(exeDir) / kLibraryFileName, clock);
    } catch (const std::exception& e) {
      error = e.what();
    }
    // A std::exception from the load ends in a stand-by that carries its text, so the caller still
    // gets a usable hook.
    if (error) {
      pttLog().warning("push-to-talk library did not load: " + *error);
      opened = std::make_shared<NoPttHook>("the push-to-talk library did not load (" + *error + ")");
    } else {
      opened = std::make_shared<NativePttHook>();
    }
  }
  // An open that raced with this one keeps its hook.
  if (!hookOfThisRun()) hookOfThisRun() = opened;
  // Read from the slot and not from `opened`: when two opens overlap during the load, the first to
  // finish fills the slot and both callers end up with that hook.
  const std::shared_ptr<PttHook> hook = hookOfThisRun();
  co_return hook;
}

// The early stand-by is kept apart from the slot. Storing it there would make a later openPttHook
// return it without trying the library.
std::shared_ptr<PttHook> currentPttHook() {
  if (auto& hook = hookOfThisRun()) return hook;
  static const auto standBy = std::make_shared<NoPttHook>();
  return standBy;
}

void forgetPttHookForTests() {
  hookOfThisRun().reset();
  NativeLibrary::resetForTests();
}

}  // namespace orvel::native
