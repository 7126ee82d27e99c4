#pragma once

// A logged-in window without a server: a stored session whose link tries a closed port, the
// server's frames handed to the controller by the test, the clock a fake one. Pointer and key
// events are built by hand, as the window system would send them.

#include <gtest/gtest.h>

#include <QMouseEvent>
#include <QWidget>

#include "app/controller/tests/controller_stores.hpp"
#include "app/platform/fake_clock.hpp"
#include "app/ui/shell/home_view.hpp"
#include "app/ui/shell/root_view.hpp"
#include "app/ui/shell/shell_view.hpp"
#include "app/ui/theme/tests/ui_testing.hpp"
#include "app/ui/theme/theme.hpp"
#include "app/voice/tests/scripted_voice.hpp"
#include "proto/wire_union.hpp"

namespace orvel::ui::testing {

class HomeFixture : public orvel::testing::ControllerStores {
 protected:
  explicit HomeFixture(platform::Capabilities caps = platform::Capabilities::current()) {
    theme::Theme::current().setScale(1.0);
    // Calls run over a scripted media room the test drives.
    auto kit = std::make_shared<orvel::voice::VoiceKit>();
    kit->newTransport = [this] {
      auto media = std::make_unique<orvel::voice::testing::ScriptedMedia>();
      media_ = media.get();
      return media;
    };
    controller_ = std::make_unique<controller::AppController>(caps, io_, http_, "test", sessions_,
                                                              settingsStore_, nullptr, kit, clock_);
  }
  ~HomeFixture() override {
    root_.reset();
    net::testing::finish(controller_->shutdown());
    // Requests the session started end against the closed port before the HTTP client goes.
    net::testing::waitUntil([] { return false; }, 300);
    theme::Theme::current().setScale(1.0);
  }

  // Home with a stored session, the root window open at `size`, then the ready frame.
  void openHome(const proto::Json& ready, QSize size = QSize(1120, 720)) {
    net::testing::finish(
        sessions_.save(settings::Session{QUrl("http://127.0.0.1:9"), "demo", "token"}));
    net::testing::finish(controller_->start());
    ASSERT_EQ(controller_->route(), controller::AppRoute::home);
    root_ = std::make_unique<shell::RootView>(*controller_);
    root_->resize(size);
    root_->show();
    frame(ready);
    ASSERT_NE(shell(), nullptr);
    QCoreApplication::processEvents();
    // The window in front, as after a click on it: fields can take the focus.
    QApplication::setActiveWindow(root_.get());
  }
  void frame(const proto::Json& json) {
    controller_->onServer(proto::readUnion<proto::ServerMsg>(json));
  }
  shell::Shell* shell() const { return root_ && root_->home() ? root_->home()->shell() : nullptr; }

  // A message from a friend; `mention` names the demo user.
  void message(std::int64_t id, std::int64_t channel, bool mention = false) {
    frame({{"t", "msg_new"},
           {"d",
            {{"id", id},
             {"channel_id", channel},
             {"author_id", 2},
             {"author", "alice"},
             {"content", mention ? "@demo look" : "hi"},
             {"created_at", id}}}});
  }

  platform::FakeClock clock_;
  orvel::voice::testing::ScriptedMedia* media_ = nullptr;
  std::unique_ptr<controller::AppController> controller_;
  std::unique_ptr<shell::RootView> root_;
};

// Capabilities of this build with touch mode on.
inline platform::Capabilities touchCaps() {
  platform::Capabilities caps = platform::Capabilities::current();
  caps.touch = true;
  return caps;
}

inline void mouse(QWidget* target, QEvent::Type type, Qt::MouseButton button,
                  QPoint at = QPoint(5, 5)) {
  const QPointF local(at);
  QMouseEvent event(type, local, target->mapToGlobal(local), button,
                    type == QEvent::MouseButtonRelease ? Qt::NoButton : button, Qt::NoModifier);
  QCoreApplication::sendEvent(target, &event);
}

inline void click(QWidget* target, Qt::MouseButton button = Qt::LeftButton,
                  QPoint at = QPoint(5, 5)) {
  mouse(target, QEvent::MouseButtonPress, button, at);
  mouse(target, QEvent::MouseButtonRelease, button, at);
}

}  // namespace orvel::ui::testing

namespace orvel::ui::testing {

inline proto::Json channelJson(std::int64_t id, const char* name, const char* kind,
                               std::int64_t position) {
  return {{"id", id}, {"name", name}, {"kind", kind}, {"position", position}};
}

inline proto::Json userJson(std::int64_t id, const char* name) {
  return {{"id", id}, {"username", name}};
}

// A small server: text channels general, games and archive, voice channels Lounge and Squad;
// demo (me), alice, bob, carol and dave; demo, alice and carol online, carol away, alice playing;
// bob in both voice rooms (the server's roster lags), carol in Squad.
inline proto::Json demoReady(bool statuses = true) {
  proto::Json d = {
      {"proto_version", 3},
      {"me", userJson(1, "demo")},
      {"channels",
       {channelJson(1, "general", "text", 0), channelJson(2, "games", "text", 1),
        channelJson(3, "Lounge", "voice", 2), channelJson(4, "Squad", "voice", 3),
        channelJson(5, "archive", "text", 4)}},
      {"users",
       {userJson(1, "demo"), userJson(2, "alice"), userJson(3, "bob"), userJson(4, "carol"),
        userJson(5, "dave")}},
      {"online", {userJson(1, "demo"), userJson(2, "alice"), userJson(4, "carol")}},
      {"activities", {{{"user", 2}, {"name", "Starfall"}}}},
      {"profiles", {{{"user", 2}, {"accent", "#5eb8f5"}, {"status", ""}}}},
      {"voice", {{{"channel_id", 3}, {"members", {3}}}, {{"channel_id", 4}, {"members", {4, 3}}}}},
  };
  if (statuses) d["statuses"] = {{{"user", 4}, {"status", "away"}}};
  return {{"t", "ready"}, {"d", d}};
}

}  // namespace orvel::ui::testing
