// The voice session's keyboard: the send mode, the capture of the push-to-talk key and of the
// call shortcuts, and the global key watch that runs only during a call.

#include <algorithm>

#include "app/log/logging.hpp"
#include "app/voice/voice_session.hpp"

namespace orvel::voice {

namespace {

const log::Logger& voiceLog() {
  static const log::Logger log("voice");
  return log;
}

// Modes that need the capture chain: without one, sendMode turns them into open and setMode
// refuses them. pushToMute is both gated and keyed, so it needs the chain and a key.
bool gated(settings::PttMode mode) {
  return mode == settings::PttMode::voiceActivity || mode == settings::PttMode::pushToMute;
}
bool keyed(settings::PttMode mode) {
  return mode == settings::PttMode::pushToTalk || mode == settings::PttMode::pushToMute;
}

std::string hookFailureText(std::exception_ptr error, const char* prefix) {
  try {
    // Rethrown so that the type can be told apart. Only a PttHookFailure gives its own message;
    // other standard exceptions show just their type name, and anything else ends in the fallback
    // text.
    std::rethrow_exception(error);
  } catch (const native::PttHookFailure& failure) {
    return prefix + failure.message();
  } catch (const std::exception& other) {
    return prefix + log::errorTypeName(other);
  } catch (...) {
  }
  return std::string(prefix) + "unknown error";
}

}  // namespace

std::string shortcutTitle(settings::ShortcutAction action) {
  switch (action) {
    case settings::ShortcutAction::mute:
      return "Mute / unmute";
    case settings::ShortcutAction::deafen:
      return "Deafen / undeafen";
    case settings::ShortcutAction::leave:
      return "Leave voice";
  }
  return "";
}

// Works on a copy of the shortcuts and writes nothing itself. A result without shortcuts means
// refusal, with the reason in the notice; otherwise the caller stores the returned map.
ShortcutCaptured shortcutCaptured(
    const settings::AppSettings& settings, settings::ShortcutAction action,
    const settings::Shortcut& shortcut,
    const std::function<std::string(const settings::HotKey&)>& keyLabel) {
  // The bare push-to-talk key cannot also be a shortcut.
  if (!shortcut.ctrl && !shortcut.shift && !shortcut.alt && settings.pttKey && shortcut.key == *settings.pttKey)
    return {std::nullopt, keyLabel(shortcut.key) + " is your push-to-talk and push-to-mute key."};
  ShortcutCaptured out;
  settings::OrderedMap<settings::ShortcutAction, settings::Shortcut> kept = settings.shortcuts;
  for (const auto other : {settings::ShortcutAction::mute, settings::ShortcutAction::deafen,
                           settings::ShortcutAction::leave}) {
    const settings::Shortcut* saved = kept.get(other);
    // No two actions share the shortcut afterwards: if mute holds Ctrl+M and it is captured for
    // leave, mute loses it, leave gets it, and the notice names mute's title.
    if (other == action || !saved || !(*saved == shortcut)) continue;
    kept.erase(other);
    out.notice = shortcut.label(keyLabel) + " moved from " + shortcutTitle(other) + ".";
  }
  kept.set(action, shortcut);
  out.shortcuts = std::move(kept);
  return out;
}

settings::PttMode VoiceSession::sendMode() const {
  // The saved mode is not altered, so it applies again once a chain exists.
  const settings::PttMode mode = deps_.settings().pttMode;
  return !chain_ && gated(mode) ? settings::PttMode::open : mode;
}

void VoiceSession::setMode(settings::PttMode mode) {
  if (closed_ || capturing_ || (gated(mode) && !chain_)) return;
  if (keyed(mode) && !deps_.settings().pttKey) {
    // The key is asked for first and the mode goes along; captureKey then writes both at once, so
    // a capture that yields no key leaves the old mode in place.
    captureKey(mode);
    return;
  }
  if (deps_.settings().pttMode != mode) {
    settings::AppSettings::With changes;
    changes.pttMode = mode;
    write(changes);
  }
  call_->setMode(sendMode());
  configureChain();
  syncKeys();
  notify();
}

QCoro::Task<> VoiceSession::captureKey(std::optional<settings::PttMode> then) {
  if (closed_ || capturing_) co_return;
  const auto alive = alive_;
  capturing_ = true;
  // The held state is released now, because onHookEvent drops events during a capture and the
  // key's own release would be missed.
  call_->setPttHeld(false, true);
  notify();
  std::optional<settings::HotKey> key;
  try {
    key = co_await hook_->capture();
  } catch (...) {
    voiceLog().warning(hookFailureText(std::current_exception(), "key capture failed: "));
  }
  if (!*alive) co_return;
  capturing_ = false;
  if (closed_) co_return;
  if (key) {
    settings::AppSettings settings = deps_.settings();
    settings.pttKey = *key;
    settings.pttMode = then.value_or(settings.pttMode);
    write(settings);
    call_->setMode(sendMode());
    configureChain();
  }
  syncKeys();
  notify();
}

QCoro::Task<> VoiceSession::captureShortcut(settings::ShortcutAction action) {
  if (closed_ || capturing_) co_return;
  const auto alive = alive_;
  capturing_ = true;
  capturingAction_ = action;
  shortcutNotice_.reset();
  call_->setPttHeld(false, true);
  notify();
  std::optional<settings::Shortcut> shortcut;
  try {
    shortcut = co_await hook_->captureShortcut();
  } catch (...) {
    voiceLog().warning(hookFailureText(std::current_exception(), "shortcut capture failed: "));
  }
  if (!*alive) co_return;
  capturing_ = false;
  capturingAction_.reset();
  if (closed_) co_return;
  if (shortcut) {
    // The settings are read after the wait, so changes made during the capture are kept. A refused
    // shortcut still sets the notice but writes nothing.
    auto captured = shortcutCaptured(deps_.settings(), action, *shortcut,
                                     [this](const settings::HotKey& key) { return keyLabel(key); });
    shortcutNotice_ = captured.notice;
    if (captured.shortcuts) {
      settings::AppSettings::With changes;
      changes.shortcuts = std::move(*captured.shortcuts);
      write(changes);
    }
  }
  syncKeys();
  notify();
}

void VoiceSession::clearShortcut(settings::ShortcutAction action) {
  shortcutNotice_.reset();
  settings::AppSettings settings = deps_.settings();
  if (!closed_ && settings.shortcuts.contains(action)) {
    settings.shortcuts.erase(action);
    write(settings);
    syncKeys();
  }
  notify();
}

std::string VoiceSession::keyLabel(const settings::HotKey& key) const {
  try {
    return hook_->label(key);
  } catch (const std::exception& error) {
    voiceLog().warning("key not named: " + log::errorTypeName(error));
    return native::fallbackHotKeyLabel(key);
  }
}

std::optional<std::string> VoiceSession::shortcutLabel(settings::ShortcutAction action) const {
  const settings::AppSettings settings = deps_.settings();
  const settings::Shortcut* shortcut = settings.shortcuts.get(action);
  if (!shortcut) return std::nullopt;
  return shortcut->label([this](const settings::HotKey& key) { return keyLabel(key); });
}

std::optional<std::string> VoiceSession::pttKeyLabel() const {
  const auto key = deps_.settings().pttKey;
  if (!key) return std::nullopt;
  return keyLabel(*key);
}

std::optional<std::string> VoiceSession::pttUnavailable() const {
  // The hook's own reason comes first; otherwise the last failure of a watch, which onHookEvent
  // clears with the next event.
  if (auto reason = hook_->unavailable()) return reason;
  return pttFailure_;
}

int VoiceSession::pttReleaseMs() const { return static_cast<int>(deps_.settings().pttReleaseMs); }

void VoiceSession::setPttReleaseMs(int requested) {
  if (closed_) return;
  // Limits the delay to 0 to 500 ms: 800 becomes 500 and -20 becomes 0. The call gets the value
  // even when the settings already hold it.
  const std::int64_t ms = std::clamp(requested, 0, 500);
  call_->setPttReleaseDelay(platform::Millis(ms));
  if (deps_.settings().pttReleaseMs != ms) {
    settings::AppSettings::With changes;
    changes.pttReleaseMs = ms;
    write(changes);
  }
  notify();
}

// --- the key watch --------------------------------------------------------------------------

// Outside calls no global key is watched.
void VoiceSession::syncKeys() {
  if (closed_) return;
  // A call that arrives while the loop is working, for example from a callback of the steps below,
  // does not nest; it asks the loop for one more pass with fresh settings.
  if (syncing_) {
    resync_ = true;
    return;
  }
  syncing_ = true;
  do {
    resync_ = false;
    const settings::AppSettings settings = deps_.settings();
    const bool inCall = call_->phase() != CallPhase::idle;
    // The key is watched only in the modes that use it, while shortcuts are watched in any mode
    // during a call.
    const std::optional<settings::HotKey> key =
        inCall && keyed(sendMode()) ? settings.pttKey : std::optional<settings::HotKey>();
    const settings::ShortcutMap shortcuts = inCall ? settings.shortcuts : settings::ShortcutMap{};
    const bool wanted = key || !shortcuts.empty();
    // In a do-while, continue goes on to the condition, so a resync asked for meanwhile is still
    // honoured.
    if (!wanted && !watch_) continue;
    // An unchanged watch is left running, since restarting it would release a held key through
    // stopWatch.
    if (wanted && watch_ && watch_->key == key && watch_->shortcuts == shortcuts) continue;
    stopWatch();
    if (!wanted || closed_) continue;
    if (const auto reason = hook_->unavailable())
      voiceLog().warning("push to talk will not work: " + *reason);
    watch_ = Watch{key, shortcuts, hook_->watch(key, shortcuts)};
    const auto alive = alive_;
    auto events = watch_->events;
    events.listen(
        [this, alive](native::HookEvent event) {
          if (*alive) onHookEvent(event);
        },
        [this, alive](std::exception_ptr error) {
          if (*alive) onHookError(std::move(error));
        });
  } while (resync_ && !closed_);
  syncing_ = false;
}

bool VoiceSession::stopWatch() {
  if (!watch_) return false;
  // The stream is moved out and watch_ emptied before cancelling, so a nested call finds no watch
  // and returns false. The held state is dropped at the end, as no release event will arrive
  // through this watch; otherwise a key held when the call ends would stay held.
  auto events = std::move(watch_->events);
  watch_.reset();
  events.cancel();
  hook_->stop();
  call_->setPttHeld(false, true);
  return true;
}

void VoiceSession::onHookEvent(const native::HookEvent& event) {
  // Any event shows that the hook is working, so the failure text goes, even during a capture.
  if (pttFailure_) {
    pttFailure_.reset();
    notify();
  }
  if (capturing_) return;
  if (const auto* held = std::get_if<native::PttHeldEvent>(&event)) {
    call_->setPttHeld(held->held);
  } else if (const auto* pressed = std::get_if<native::ShortcutPressed>(&event)) {
    runShortcut(pressed->action);
  }
}

void VoiceSession::onHookError(std::exception_ptr error) {
  const std::string text = hookFailureText(error, "Push to talk is not available: ");
  voiceLog().warning("push to talk stopped: " + text);
  pttFailure_ = text;
  // After an error the key's release may not be reported, so it counts as released at once, even
  // in a closed session.
  call_->setPttHeld(false, true);
  if (!closed_) notify();
}

void VoiceSession::runShortcut(settings::ShortcutAction action) {
  if (closed_ || call_->phase() == CallPhase::idle) return;
  switch (action) {
    case settings::ShortcutAction::leave:
      leave();
      return;
    case settings::ShortcutAction::deafen:
      toggleDeafen();
      return;
    case settings::ShortcutAction::mute:
      // Mute is ignored while deafened; leave and deafen are not.
      if (!call_->deafened()) toggleMute();
      return;
  }
}

}  // namespace orvel::voice
