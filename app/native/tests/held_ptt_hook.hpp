#pragma once

// A push-to-talk hook for view tests: it watches nothing, and its key capture waits on the clock
// until the test gives it a key.

#include <qcoro/qcorotask.h>

#include <optional>
#include <string>
#include <utility>

#include "app/native/ptt_hook.hpp"
#include "app/platform/clock.hpp"

namespace orvel::native::testing {

class HeldPttHook : public PttHook {
 public:
  explicit HeldPttHook(platform::Clock& clock) : clock_(clock) {}
  bool available() const override { return true; }
  std::optional<std::string> unavailable() const override { return std::nullopt; }
  Stream<HookEvent> watch(
      std::optional<settings::HotKey>,
      const settings::OrderedMap<settings::ShortcutAction, settings::Shortcut>&) override {
    return Stream<HookEvent>::silent();
  }
  // Each key the test sets is captured once.
  QCoro::Task<std::optional<settings::HotKey>> capture() override {
    while (!key) co_await clock_.sleep(platform::Millis(10));
    co_return std::exchange(key, std::nullopt);
  }
  QCoro::Task<std::optional<settings::Shortcut>> captureShortcut() override {
    co_return std::nullopt;
  }
  std::string label(const settings::HotKey&) override { return "F8"; }
  void stop() override {}

  std::optional<settings::HotKey> key;

 private:
  platform::Clock& clock_;
};

}  // namespace orvel::native::testing
