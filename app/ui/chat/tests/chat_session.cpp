/*
 * Builds a complete app around a local server: a clock, stores in a temporary folder, a controller
 * and an image cache, which the panes then share. A caller logs in first, since channel ids and
 * logs come from the world the login fills, then opens a pane and waits until its rows are there.
 * Waiting is done by polling under a running event loop, with a limit in milliseconds. On a fake
 * clock the app's timers stand still unless someone advances it, which the shutdown does for
 * itself. Teardown goes from the panes inwards to the controller.
 */
#include "app/ui/chat/tests/chat_session.hpp"

#include <QVBoxLayout>

#include "app/ui/chat/chat_list.hpp"

namespace orvel::ui::chat::testing {

using net::testing::finish;
using net::testing::waitUntil;

ChatSession::ChatSession(bool fakeClock, QStringList args) {
  net::testing::app();
  if (fakeClock) {
    auto fake = std::make_unique<platform::FakeClock>();
    // Taken before the move: clock_ owns the object, and fake_ is a plain pointer to it that stays
    // null on the real clock.
    fake_ = fake.get();
    clock_ = std::move(fake);
  } else {
    clock_ = std::make_unique<platform::QtClock>();
  }
  server_ = std::make_unique<net::testing::StandIn>(std::move(args));
  settings_ = std::make_unique<settings::SettingsStore>(tmp_.path().toStdString(),
                                                        tmp_.path().toStdString() + "/old.json");
  sessions_ = std::make_unique<settings::SessionStore>("orvel.session", secrets_);
  controller_ = std::make_unique<controller::AppController>(
      platform::Capabilities::current(), io_, http_, "test", *sessions_, *settings_, nullptr,
      std::make_shared<orvel::voice::VoiceKit>(), *clock_);
  images_ = std::make_unique<ImageCache>(http_);
  finish(controller_->start());
}

ChatSession::~ChatSession() {
  // The order matters. Panes use the controller and the image cache, so they go first. The
  // controller is shut down while the clock, the stores and the server still exist, and is
  // destroyed only after that.
  windows_.clear();
  images_.reset();
  shutdown(*controller_);
  controller_.reset();
}

void ChatSession::shutdown(controller::AppController& controller) {
  auto done = controller.shutdown();
  // The shutdown's time limits run on the session's clock: a fake one is moved along.
  waitUntil(
      [&] {
        // Each poll adds 10 ms, so a limit of 1000 ms on this clock is reached after 100 polls.
        if (fake_) fake_->advance(platform::Millis(10));
        return done.isReady();
      },
      20000);
}

ChatSession::Client::Client(ChatSession& session, const QString& user) : session_(session) {
  settings_ = std::make_unique<settings::SettingsStore>(tmp_.path().toStdString(),
                                                        tmp_.path().toStdString() + "/old.json");
  sessions_ = std::make_unique<settings::SessionStore>("orvel.session", secrets_);
  // The network manager and the clock are the session's, so a Client has to be destroyed before
  // its session. Stores and secrets are its own, which keeps the two logins apart.
  controller_ = std::make_unique<controller::AppController>(
      platform::Capabilities::current(), io_, session.http_, "test", *sessions_, *settings_,
      nullptr, std::make_shared<orvel::voice::VoiceKit>(), *session.clock_);
  finish(controller_->start());
  finish(controller_->login(session.server().url().toString(), user, QStringLiteral("demo"), false,
                            {}),
         20000);
  // The end of login() is not enough. The connection may still be missing, hence the null check
  // first, and `me` has to be in the world as well.
  waitUntil(
      [&] {
        return controller_->connection() &&
               controller_->connection()->state() == net::LinkState::ready &&
               controller_->worldModel().world()->me.has_value();
      },
      20000);
}

ChatSession::Client::~Client() {
  // This goes through the session because its fake clock, if there is one, has to be moved for the
  // shutdown to finish.
  session_.shutdown(*controller_);
}

const state::ChannelLog* ChatSession::Client::log(Id channel) const {
  return controller_->worldModel().world()->logs.find(channel);
}

std::unique_ptr<ChatSession::Client> ChatSession::client(const QString& user) {
  return std::make_unique<Client>(*this, user);
}

bool ChatSession::logIn(const QString& user) {
  finish(controller_->login(server_->url().toString(), user, QStringLiteral("demo"), false, {}),
         20000);
  return waitUntil(
      [&] {
        return controller_->connection() &&
               controller_->connection()->state() == net::LinkState::ready &&
               controller_->worldModel().world()->me.has_value();
      },
      20000);
}

Id ChatSession::channelId(const std::string& name) const {
  for (const auto& c : controller_->worldModel().world()->channels)
    if (c.name == name) return c.id;
  return 0;
}

ChatPane* ChatSession::open(Id channel, QSize size) {
  auto window = std::make_unique<QWidget>();
  window->setObjectName(QStringLiteral("chat-window"));
  window->setProperty("surface", "page");
  window->setAttribute(Qt::WA_StyledBackground);
  window->resize(size);
  auto* box = new QVBoxLayout(window.get());
  box->setContentsMargins(0, 0, 0, 0);
  // The window is the pane's parent and destroys it, so the returned pointer holds until
  // closePanes. Moving the unique_ptr into windows_ does not move the widget.
  ChatPane* pane =
      makeChatPane(*controller_, channel, nullptr, images_.get(), [](Id) {}, true, window.get());
  box->addWidget(pane);
  window->show();
  windows_.push_back(std::move(window));
  return pane;
}

void ChatSession::closePanes() {
  windows_.clear();
}

bool ChatSession::waitLoaded(ChatPane* pane, int ms) {
  return waitUntil(
      [&] {
        // The log is looked up again on each poll, since it may not exist at first. A loaded log
        // is not enough either: the rows have to be laid out and a running seek finished.
        const auto* log = controller_->worldModel().world()->logs.find(pane->channel());
        return log && log->loaded && !pane->list()->rows().empty() && !pane->seeking();
      },
      ms);
}

proto::Json ChatSession::act(const std::string& user, proto::Json frame) {
  // The effect reaches the app over its own link, so a caller has to wait for it to show in the
  // world.
  return server_->control(QStringLiteral("act"), {{"username", user}, {"frame", std::move(frame)}});
}

proto::Json ChatSession::post(Id channel, const std::string& user, const std::string& content,
                              int count) {
  return server_->control(QStringLiteral("post"), {{"channel_id", channel},
                                                   {"username", user},
                                                   {"content", content},
                                                   {"count", count}});
}

}  // namespace orvel::ui::chat::testing
