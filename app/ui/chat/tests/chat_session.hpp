#pragma once

// A logged-in app against the stand-in server, for the chat's integration tests, its screenshot
// program and its benchmarks: the controller with its stores, the login, and chat panes in a
// window of their own.

#include <QNetworkAccessManager>
#include <QTemporaryDir>
#include <QWidget>
#include <memory>
#include <string>

#include "app/controller/app_controller.hpp"
#include "app/net/tests/stand_in.hpp"
#include "app/platform/fake_clock.hpp"
#include "app/platform/qt_clock.hpp"
#include "app/settings/secure_store.hpp"
#include "app/ui/chat/chat_pane.hpp"
#include "app/ui/chat/image_cache.hpp"

namespace orvel::ui::chat::testing {

class ChatSession {
 public:
  // Starts the stand-in (its demo seed) and a controller; `args` go to the stand-in. With
  // `fakeClock` every timer of the app runs on a clock the test moves.
  explicit ChatSession(bool fakeClock = false, QStringList args = {});
  ~ChatSession();

  net::testing::StandIn& server() { return *server_; }
  controller::AppController& controller() { return *controller_; }
  platform::Clock& clock() { return *clock_; }
  // The fake clock, when the session has one.
  platform::FakeClock* fake() { return fake_; }

  // Logs in and waits for the first ready; false when it did not come.
  bool logIn(const QString& user = QStringLiteral("demo"));
  // The id of the channel with this name in the current world, or 0.
  Id channelId(const std::string& name) const;
  // A pane for the channel in a window of `size` (shown), like the shell makes it. Each call
  // opens another window; earlier ones stay until closePanes.
  ChatPane* open(Id channel, QSize size = QSize(900, 640));
  QWidget* window() const { return windows_.empty() ? nullptr : windows_.back().get(); }
  void closePanes();
  ImageCache& images() { return *images_; }
  // Runs the event loop until the pane's log is loaded and its rows laid out.
  bool waitLoaded(ChatPane* pane, int ms = 10000);
  // Another app logged in to the same stand-in (its own stores and controller, the same clock).
  class Client {
   public:
    Client(ChatSession& session, const QString& user);
    ~Client();
    controller::AppController& controller() { return *controller_; }
    const state::ChannelLog* log(Id channel) const;

   private:
    ChatSession& session_;
    QTemporaryDir tmp_;
    diag::DetailedLogsIo io_;
    std::unique_ptr<settings::SettingsStore> settings_;
    settings::MemorySecureStore secrets_;
    std::unique_ptr<settings::SessionStore> sessions_;
    std::unique_ptr<controller::AppController> controller_;
  };
  std::unique_ptr<Client> client(const QString& user);
  // Runs a controller's shutdown to its end (a fake clock is moved along).
  void shutdown(controller::AppController& controller);

  // A scripted user's frame through the stand-in's test control.
  proto::Json act(const std::string& user, proto::Json frame);
  // Messages as if a user sent them (count of them, "{n}" numbered).
  proto::Json post(Id channel, const std::string& user, const std::string& content, int count = 1);

 private:
  QTemporaryDir tmp_;
  std::unique_ptr<net::testing::StandIn> server_;
  QNetworkAccessManager http_;
  diag::DetailedLogsIo io_;
  std::unique_ptr<settings::SettingsStore> settings_;
  settings::MemorySecureStore secrets_;
  std::unique_ptr<settings::SessionStore> sessions_;
  std::unique_ptr<platform::Clock> clock_;
  platform::FakeClock* fake_ = nullptr;
  std::unique_ptr<controller::AppController> controller_;
  std::unique_ptr<ImageCache> images_;
  std::vector<std::unique_ptr<QWidget>> windows_;
};

}  // namespace orvel::ui::chat::testing
