#pragma once

// The push-to-talk hook: tells the voice session when the push-to-talk key is held and when a
// call shortcut is pressed, wherever the focus is; captures keys for the settings page and names
// them. Opening it is the one place that loads the native library, so the stand-by hook is the
// app's sign that the library is missing.

#include <qcoro/qcorotask.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <variant>

#include "app/native/native_stream.hpp"
#include "app/platform/capabilities.hpp"
#include "app/platform/clock.hpp"
#include "app/settings/ordered_map.hpp"
#include "app/settings/settings_values.hpp"
#include "native/native_types.hpp"

namespace orvel::native {

struct PttHeldEvent {
  bool held = false;
  friend bool operator==(const PttHeldEvent&, const PttHeldEvent&) = default;
};
struct ShortcutPressed {
  settings::ShortcutAction action{};
  friend bool operator==(const ShortcutPressed&, const ShortcutPressed&) = default;
};
using HookEvent = std::variant<PttHeldEvent, ShortcutPressed>;

// "PttHeld(true)", "ShortcutPressed(mute)".
std::string hookEventText(const HookEvent& event);
std::ostream& operator<<(std::ostream& out, const HookEvent& event);

class PttHookFailure : public std::runtime_error {
 public:
  explicit PttHookFailure(std::string message)
      : std::runtime_error("Push to talk is not available: " + message), message_(std::move(message)) {}
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

class PttHook {
 public:
  virtual ~PttHook() = default;

  // Whether the native library is behind this hook.
  virtual bool available() const = 0;
  // Why push-to-talk does not work now, for the settings page; none while it works.
  virtual std::optional<std::string> unavailable() const = 0;
  virtual Stream<HookEvent> watch(
      std::optional<settings::HotKey> pttKey,
      const settings::OrderedMap<settings::ShortcutAction, settings::Shortcut>& shortcuts) = 0;
  // The next key or mouse button the user presses; none when the capture ends without one.
  virtual QCoro::Task<std::optional<settings::HotKey>> capture() = 0;
  virtual QCoro::Task<std::optional<settings::Shortcut>> captureShortcut() = 0;
  virtual std::string label(const settings::HotKey& key) = 0;
  virtual void stop() = 0;
};

// Over the native library's key watch.
class NativePttHook final : public PttHook {
 public:
  bool available() const override { return true; }
  std::optional<std::string> unavailable() const override { return *status_; }
  Stream<HookEvent> watch(
      std::optional<settings::HotKey> pttKey,
      const settings::OrderedMap<settings::ShortcutAction, settings::Shortcut>& shortcuts) override;
  QCoro::Task<std::optional<settings::HotKey>> capture() override;
  QCoro::Task<std::optional<settings::Shortcut>> captureShortcut() override;
  std::string label(const settings::HotKey& key) override;
  void stop() override;

 private:
  // Shared with the streams the hook hands out.
  std::shared_ptr<std::optional<std::string>> status_ = std::make_shared<std::optional<std::string>>();
};

// The stand-by: the library is off or did not load.
class NoPttHook final : public PttHook {
 public:
  explicit NoPttHook(std::optional<std::string> reason = std::nullopt) : reason_(std::move(reason)) {}
  bool available() const override { return false; }
  std::optional<std::string> unavailable() const override;
  Stream<HookEvent> watch(
      std::optional<settings::HotKey>,
      const settings::OrderedMap<settings::ShortcutAction, settings::Shortcut>&) override {
    return Stream<HookEvent>::silent();
  }
  QCoro::Task<std::optional<settings::HotKey>> capture() override { co_return std::nullopt; }
  QCoro::Task<std::optional<settings::Shortcut>> captureShortcut() override {
    co_return std::nullopt;
  }
  std::string label(const settings::HotKey& key) override;
  void stop() override {}
  const std::optional<std::string>& reason() const { return reason_; }

 private:
  std::optional<std::string> reason_;
};

// The hook of this run: the first call opens it (loading the library from `exeDir` when the
// build has one, its readiness timed on `clock`), later calls get the same hook.
QCoro::Task<std::shared_ptr<PttHook>> openPttHook(const platform::Capabilities& caps,
                                                  const std::filesystem::path& exeDir,
                                                  platform::Clock* clock = nullptr);
// The hook opened by openPttHook; the stand-by before that.
std::shared_ptr<PttHook> currentPttHook();
// Tests only: the next openPttHook opens again.
void forgetPttHookForTests();

// Settings keys and native keys, both ways; a code outside 16 bits has no native key.
std::optional<PttKey> nativeKey(const settings::HotKey& key);
settings::HotKey hotKeyOf(const PttKey& key);
std::optional<PttShortcut> nativeShortcut(const settings::Shortcut& shortcut);
settings::Shortcut shortcutOf(const PttShortcut& shortcut);

// The label without the library: "Middle mouse", "A", "Num 4", "F1", "Key 0x1B".
std::string fallbackHotKeyLabel(const settings::HotKey& key);

// The text of a failure for the hook's log lines and status.
std::string failureMessage(std::exception_ptr error);

}  // namespace orvel::native
