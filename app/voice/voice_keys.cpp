// The voice session's keyboard: the send mode, the capture of the push-to-talk key and of the
// call shortcuts, and the global key watch that runs only during a call.

#include <algorithm>

#include "app/log/logging.hpp"
#include "app/voice/voice_session.hpp"

namespace orvel::voice {

namespace {

const Logger& voiceLog() {
  static const Logger log("voice");
  return log;
}

bool gated(PttMode mode) { return mode == PttMode::voiceActivity || mode == PttMode::pushToMute; }
bool keyed(PttMode mode) { return mode == PttMode::pushToTalk || mode == PttMode::pushToMute; }

std::string hookFailureText(std::exception_ptr error, const char* prefix) {
  try {
    std::rethrow_exception(error);
  } catch (const native::PttHookFailure& failure) {
    return prefix + failure.message();
  } catch (const std::exception& other) {
    return prefix + errorTypeName(other);
  } catch (...) {
  }
  return std::string(prefix) + "unknown error";
}

}  // namespace

std::string shortcutTitle(ShortcutAction action) {
  switch (action) {
    case ShortcutAction::mute:
      return "Mute / unmute";
    case ShortcutAction::deafen:
      return "Deafen / undeafen";
    case ShortcutAction::leave:
      return "Leave voice";
  }
  return "";
}

ShortcutCaptured shortcutCaptured(const AppSettings& settings, ShortcutAction action, const Shortcut& shortcut,
                                  const std::function<std::string(const HotKey&)>& keyLabel) {
  // The bare push-to-talk key cannot also be a shortcut.
  if (!shortcut.ctrl && !shortcut.shift && !shortcut.alt && settings.pttKey && shortcut.key == *settings.pttKey)
    return {std::nullopt, keyLabel(shortcut.key) + " is your push-to-talk and push-to-mute key."};
  ShortcutCaptured out;
  OrderedMap<ShortcutAction, Shortcut> kept = settings.shortcuts;
  for (const auto other : {ShortcutAction::mute, ShortcutAction::deafen, ShortcutAction::leave}) {
    const Shortcut* saved = kept.get(other);
    if (other == action || !saved || !(*saved == shortcut)) continue;
    kept.erase(other);
    out.notice = shortcut.label(keyLabel) + " moved from " + shortcutTitle(other) + ".";
  }
  kept.set(action, shortcut);
  out.shortcuts = std::move(kept);
  return out;
}

PttMode VoiceSession::sendMode() const {
  const PttMode mode = deps_.settings().pttMode;
  return !chain_ && gated(mode) ? PttMode::open : mode;
}

void VoiceSession::setMode(PttMode mode) {
  if (closed_ || capturing_ || (gated(mode) && !chain_)) return;
  if (keyed(mode) && !deps_.settings().pttKey) {
    captureKey(mode);
    return;
  }
  if (deps_.settings().pttMode != mode) {
    AppSettings::With changes;
    changes.pttMode = mode;
    write(changes);
  }
  call_->setMode(sendMode());
  configureChain();
  syncKeys();
  notify();
}

QCoro::Task<> VoiceSession::captureKey(std::optional<PttMode> then) {
  if (closed_ || capturing_) co_return;
  const auto alive = alive_;
  capturing_ = true;
  call_->setPttHeld(false, true);
  notify();
  std::optional<HotKey> key;
  try {
    key = co_await hook_->capture();
  } catch (...) {
    voiceLog().warning(hookFailureText(std::current_exception(), "key capture failed: "));
  }
  if (!*alive) co_return;
  capturing_ = false;
  if (closed_) co_return;
  if (key) {
    AppSettings settings = deps_.settings();
    settings.pttKey = *key;
    settings.pttMode = then.value_or(settings.pttMode);
    write(settings);
    call_->setMode(sendMode());
    configureChain();
  }
  syncKeys();
  notify();
}

QCoro::Task<> VoiceSession::captureShortcut(ShortcutAction action) {
  if (closed_ || capturing_) co_return;
  const auto alive = alive_;
  capturing_ = true;
  capturingAction_ = action;
  shortcutNotice_.reset();
  call_->setPttHeld(false, true);
  notify();
  std::optional<Shortcut> shortcut;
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
    auto captured = shortcutCaptured(deps_.settings(), action, *shortcut,
                                     [this](const HotKey& key) { return keyLabel(key); });
    shortcutNotice_ = captured.notice;
    if (captured.shortcuts) {
      AppSettings::With changes;
      changes.shortcuts = std::move(*captured.shortcuts);
      write(changes);
    }
  }
  syncKeys();
  notify();
}

void VoiceSession::clearShortcut(ShortcutAction action) {
  shortcutNotice_.reset();
  AppSettings settings = deps_.settings();
  if (!closed_ && settings.shortcuts.contains(action)) {
    settings.shortcuts.erase(action);
    write(settings);
    syncKeys();
  }
  notify();
}

std::string VoiceSession::keyLabel(const HotKey& key) const {
  try {
    return hook_->label(key);
  } catch (const std::exception& error) {
    voiceLog().warning("key not named: " + errorTypeName(error));
    return native::fallbackHotKeyLabel(key);
  }
}

std::optional<std::string> VoiceSession::shortcutLabel(ShortcutAction action) const {
  const AppSettings settings = deps_.settings();
  const Shortcut* shortcut = settings.shortcuts.get(action);
  if (!shortcut) return std::nullopt;
  return shortcut->label([this](const HotKey& key) { return keyLabel(key); });
}

std::optional<std::string> VoiceSession::pttKeyLabel() const {
  const auto key = deps_.settings().pttKey;
  if (!key) return std::nullopt;
  return keyLabel(*key);
}

std::optional<std::string> VoiceSession::pttUnavailable() const {
  if (auto reason = hook_->unavailable()) return reason;
  return pttFailure_;
}

int VoiceSession::pttReleaseMs() const { return static_cast<int>(deps_.settings().pttReleaseMs); }

void VoiceSession::setPttReleaseMs(int requested) {
  if (closed_) return;
  const std::int64_t ms = std::clamp(requested, 0, 500);
  call_->setPttReleaseDelay(Millis(ms));
  if (deps_.settings().pttReleaseMs != ms) {
    AppSettings::With changes;
    changes.pttReleaseMs = ms;
    write(changes);
  }
  notify();
}

// --- the key watch --------------------------------------------------------------------------

// Outside calls no global key is watched.
void VoiceSession::syncKeys() {
  if (closed_) return;
  if (syncing_) {
    resync_ = true;
    return;
  }
  syncing_ = true;
  do {
    resync_ = false;
    const AppSettings settings = deps_.settings();
    const bool inCall = call_->phase() != CallPhase::idle;
    const std::optional<HotKey> key =
        inCall && keyed(sendMode()) ? settings.pttKey : std::optional<HotKey>();
    const ShortcutMap shortcuts = inCall ? settings.shortcuts : ShortcutMap{};
    const bool wanted = key || !shortcuts.empty();
    if (!wanted && !watch_) continue;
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
  auto events = std::move(watch_->events);
  watch_.reset();
  events.cancel();
  hook_->stop();
  call_->setPttHeld(false, true);
  return true;
}

void VoiceSession::onHookEvent(const native::HookEvent& event) {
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
  call_->setPttHeld(false, true);
  if (!closed_) notify();
}

void VoiceSession::runShortcut(ShortcutAction action) {
  if (closed_ || call_->phase() == CallPhase::idle) return;
  switch (action) {
    case ShortcutAction::leave:
      leave();
      return;
    case ShortcutAction::deafen:
      toggleDeafen();
      return;
    case ShortcutAction::mute:
      if (!call_->deafened()) toggleMute();
      return;
  }
}

}  // namespace orvel::voice
