#pragma once

// What the page tests stand on: a controller logged in to the stand-in server on the fake clock,
// a push-to-talk hook whose capture waits for the test, and lookups of shown controls by name.

#include <gtest/gtest.h>

#include <QFile>
#include <algorithm>
#include <memory>

#include "app/controller/tests/controller_stores.hpp"
#include "app/native/tests/held_ptt_hook.hpp"
#include "app/platform/fake_clock.hpp"
#include "app/ui/theme/tests/ui_testing.hpp"
#include "app/ui/theme/theme.hpp"
#include "proto/json_text.hpp"

namespace orvel::ui::pages::testing {

using native::testing::HeldPttHook;
using net::testing::finish;
using net::testing::StandIn;
using net::testing::waitUntil;
using proto::Json;
using ui::testing::find;
using ui::testing::findShown;

class LoggedInPages : public orvel::testing::ControllerStores {
 protected:
  LoggedInPages() { theme::Theme::current().setScale(1.0); }
  ~LoggedInPages() override {
    page_.reset();
    if (controller_) {
      finish(controller_->shutdown());
      // Requests the session started end before the HTTP client goes.
      settle(300);
    }
  }

  void start(platform::Capabilities caps = platform::Capabilities::current()) {
    auto kit = std::make_shared<orvel::voice::VoiceKit>();
    kit->pttHook = hook_;
    controller_ = std::make_unique<controller::AppController>(caps, io_, http_, "test", sessions_,
                                                              settingsStore_, nullptr, kit, clock_);
    finish(controller_->start());
  }
  void logIn(const QString& user = QStringLiteral("demo")) {
    finish(controller_->login(server_.url().toString(), user, "demo", false, {}), 20000);
    ASSERT_EQ(controller_->route(), controller::AppRoute::home);
    ASSERT_TRUE(waitUntil([&] { return controller_->worldModel().world()->me.has_value(); }));
    // The session's first detailed-log poll is answered before the test goes on, so no request
    // outlives the test's HTTP client.
    ASSERT_TRUE(waitUntil([&] {
      const Json counters = server_.control("counters");
      return std::any_of(counters["requests"].begin(), counters["requests"].end(),
                         [](const Json& r) { return r["path"] == "/diagnostics"; });
    }));
    settle(100);
  }
  // Shows `page` at this size; the fixture owns it.
  template <class P>
  P& show(std::unique_ptr<P> page, int width, int height = 760) {
    P& shown = *page;
    shown.resize(width, height);
    shown.show();
    page_ = std::move(page);
    return shown;
  }
  // Lets queued work (saves, replies) run for a while.
  static void settle(int ms = 100) {
    waitUntil([] { return false; }, ms);
  }
  template <class W = QWidget>
  W* shown(const QString& name) {
    return findShown<W>(page_.get(), name);
  }
  bool visible(const QString& name) {
    for (QWidget* w : page_->findChildren<QWidget*>(name))
      if (w->isVisible()) return true;
    return false;
  }
  // settings.json as on disk.
  Json savedSettings() {
    settle(50);
    QFile f(QString::fromStdString(settingsStore_.file().string()));
    if (!f.open(QIODevice::ReadOnly)) return Json();
    return proto::parseJson(f.readAll().toStdString());
  }
  // Waits for a save that `holds`. Each save is given as a copy: an earlier one that lacks a key
  // asked about reads it as null (or throws on it), and does not hold yet.
  Json waitSaved(const std::function<bool(Json)>& holds) {
    Json saved;
    waitUntil([&] {
      saved = savedSettings();
      if (!saved.is_object()) return false;
      try {
        return holds(saved);
      } catch (const Json::exception&) {
        return false;
      }
    });
    return saved;
  }

  StandIn server_;
  platform::FakeClock clock_;
  std::shared_ptr<HeldPttHook> hook_ = std::make_shared<HeldPttHook>(clock_);
  std::unique_ptr<controller::AppController> controller_;
  std::unique_ptr<QWidget> page_;
};

}  // namespace orvel::ui::pages::testing
