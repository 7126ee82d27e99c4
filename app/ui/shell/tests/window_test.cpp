// The desktop window against the stand-in: a login through the page reaches home, the link
// banner follows a dropped link, and while the window is in the background a message from a
// friend raises the flash and the title count and a mention shows a desktop notice.

#include <gtest/gtest.h>

#include <QBuffer>
#include <QLineEdit>
#include <QPushButton>

#include "app/controller/tests/controller_stores.hpp"
#include "app/platform/desktop_notifier.hpp"
#include "app/platform/qt_clock.hpp"
#include "app/platform/tests/notification_service.hpp"
#include "app/ui/shell/home_view.hpp"
#include "app/ui/shell/main_window.hpp"
#include "app/ui/shell/root_view.hpp"
#include "app/ui/shell/shell_view.hpp"
#include "app/ui/theme/avatar.hpp"
#include "app/ui/theme/tests/ui_testing.hpp"

namespace orvel::ui::shell {
namespace {

using net::testing::finish;
using net::testing::StandIn;
using net::testing::waitUntil;
using proto::Json;
using testing::find;

class WindowTest : public orvel::testing::ControllerStores {
 protected:
  WindowTest() {
    controller_ = std::make_unique<controller::AppController>(
        platform::Capabilities::current(), io_, http_, "test", sessions_, settingsStore_, nullptr,
        std::make_shared<orvel::voice::VoiceKit>(), clock_);
    controller_->setNotifier(&notifier_);
    window_ = std::make_unique<MainWindow>(*controller_, false, nullptr, false);
    window_->open();
    finish(controller_->start());
  }
  ~WindowTest() override {
    window_.reset();
    finish(controller_->shutdown());
    // Requests the session started (the detailed-log poll) end before the HTTP client goes.
    waitUntil([] { return false; }, 300);
  }

  HomeView* home() const { return window_->root()->home(); }
  Json act(const std::string& user, Json frame) {
    return server_.control("act", {{"username", user}, {"frame", std::move(frame)}});
  }
  void logIn() {
    find<QLineEdit>(window_.get(), "login-server")->setText(server_.url().toString());
    find<QLineEdit>(window_.get(), "login-username")->setText("demo");
    find<QLineEdit>(window_.get(), "login-password")->setText("demo");
    find<QPushButton>(window_.get(), "login-button")->click();
    ASSERT_TRUE(waitUntil([&] { return home() && home()->shell(); }, 20000));
  }

  StandIn server_;
  platform::QtClock clock_;
  orvel::testing::PrivateBus bus_;
  orvel::testing::NotificationService service_{bus_.connect("service")};
  platform::DesktopNotifier notifier_{bus_.connect("app")};
  std::unique_ptr<controller::AppController> controller_;
  std::unique_ptr<MainWindow> window_;
};

TEST_F(WindowTest, LoginReachesHomeAndTheBannerFollowsTheLink) {
  EXPECT_EQ(window_->root()->pageShown(), "login-page");
  logIn();
  EXPECT_EQ(window_->root()->pageShown(), "home-page");
  EXPECT_EQ(home()->shell()->currentChannel(), 1) << "general, the first text channel";
  LinkBanner* banner = home()->banner();
  ASSERT_TRUE(
      waitUntil([&] { return controller_->connection()->state() == net::LinkState::ready; }));
  EXPECT_FALSE(banner->isVisible());

  server_.control("drop", {{"user", "demo"}});
  ASSERT_TRUE(waitUntil([&] { return banner->isVisible(); }));
  EXPECT_EQ(banner->text(), "Reconnecting to the server…");
  EXPECT_NE(home()->shell(), nullptr) << "the shell stays while the link is down";
  ASSERT_TRUE(waitUntil([&] { return !banner->isVisible(); }, 20000)) << "back on the next ready";
}

TEST_F(WindowTest, InTheBackgroundAMessageFlashesCountsAndAMentionShowsANotice) {
  logIn();
  ASSERT_TRUE(
      waitUntil([&] { return controller_->connection()->state() == net::LinkState::ready; }));
  server_.control("act", {{"username", "alice"}});
  QWidget other;
  other.show();
  QApplication::setActiveWindow(&other);
  QCoreApplication::processEvents();
  ASSERT_FALSE(controller_->unread().focused());

  const int flashes = window_->flashes();
  act("alice",
      {{"t", "msg_send"}, {"d", {{"channel_id", 1}, {"content", "anyone up for a game?"}}}});
  ASSERT_TRUE(waitUntil([&] { return window_->windowTitle() == "(1) Orvel"; }));
  EXPECT_GT(window_->flashes(), flashes) << "the message alert reached the taskbar";

  act("alice", {{"t", "msg_send"}, {"d", {{"channel_id", 1}, {"content", "@demo you there?"}}}});
  ASSERT_TRUE(waitUntil([&] { return !service_.shown.empty(); }));
  EXPECT_EQ(window_->windowTitle(), "(2) Orvel");
  EXPECT_EQ(window_->badge().toString(), "1");
}

TEST_F(WindowTest, AvatarPicturesComeThroughTheAppsHttpClient) {
  logIn();
  // A picture the user uploaded, and an attachment id that names nothing.
  QImage picture(8, 8, QImage::Format_RGB32);
  picture.fill(QColor(0x5E, 0xB8, 0xF5));
  QByteArray png;
  QBuffer buffer(&png);
  picture.save(&buffer, "PNG");
  const auto file = finish(controller_->api()->upload(png, "image/png", std::string("me.png")));

  theme::AvatarFiles files(controller_->http());
  const auto api = *controller_->api();
  files.setMaker([api](const std::string& id) { return api.fileUri(id); }, &api);
  theme::Avatar avatar("demo", 32, &files);
  avatar.setProfile(proto::Profile{.user = 1, .avatar = file.id});
  EXPECT_EQ(avatar.initialShown(), "D") << "the initial while the picture loads";
  ASSERT_TRUE(waitUntil([&] { return !avatar.initialShown(); }));
  avatar.resize(avatar.sizeHint());
  EXPECT_EQ(avatar.grab().toImage().pixelColor(16, 16).rgb(), QColor(0x5E, 0xB8, 0xF5).rgb());

  theme::Avatar broken("bob", 32, &files);
  broken.setProfile(proto::Profile{.user = 3, .avatar = "no-such-file"});
  broken.initialShown();
  ASSERT_TRUE(waitUntil([&] { return files.failed("no-such-file"); }));
  EXPECT_EQ(broken.initialShown(), "B") << "a picture that does not load shows the initial";
  broken.setSpeaking(true);
  EXPECT_EQ(broken.ringColor(), QColor(0x34, 0xD3, 0x99));

  files.setMaker(nullptr, nullptr);  // logged out: initials only
  EXPECT_EQ(avatar.initialShown(), "D");
}

}  // namespace
}  // namespace orvel::ui::shell
