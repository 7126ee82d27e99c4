#pragma once

// The app's hub: settings, the login session with its server link, the world and the smaller
// models, the voice and stream sessions of the session, and the login page's state. It routes
// the app between starting, login and home, and hands every server frame of a session to that
// session's frame dispatcher. The pages call the small controllers it holds (settings, calls,
// administration, books, notices) rather than the hub itself.

#include <qcoro/qcorotask.h>

#include <QMetaObject>
#include <QNetworkAccessManager>
#include <QObject>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/net/orvel_connection.hpp"
#include "app/platform/capabilities.hpp"
#include "app/platform/clock.hpp"
#include "app/platform/phone_services.hpp"
#include "app/state/typing_model.hpp"
#include "app/state/unread_model.hpp"
#include "app/state/world_model.hpp"
// moc trips over the wire-record templates; it needs none of them.
#ifndef Q_MOC_RUN
#include "app/controller/admin_controller.hpp"
#include "app/controller/call_operations.hpp"
#include "app/controller/frame_dispatcher.hpp"
#include "app/controller/history_loads.hpp"
#include "app/controller/neighbours.hpp"
#include "app/controller/settings_controller.hpp"
#include "app/net/orvel_api.hpp"
#include "app/settings/app_settings.hpp"
#include "app/settings/session_store.hpp"
#include "app/settings/settings_store.hpp"
#include "app/state/chat_drafts.hpp"
#include "app/state/mentions.hpp"
#include "app/state/pending_image.hpp"
#include "proto/http_bodies.hpp"
#include "proto/server_frames.hpp"
// Notices, presence, the books and reports.
#include "app/controller/controller_reports.hpp"
#include "app/controller/feedback_book.hpp"
#include "app/controller/invite_book.hpp"
#include "app/controller/notice_center.hpp"
#include "app/controller/presence.hpp"
#include "app/controller/profile_editor.hpp"
#include "app/platform/idle_source.hpp"
#include "app/platform/notifier.hpp"
#include "app/sound/voice_player.hpp"
#include "app/stream/in_app_watch.hpp"
#include "app/voice/rejoin.hpp"
#endif

namespace orvel::controller {

enum class AppRoute { starting, login, home };
// "AppRoute.home"
std::string toString(AppRoute route);

class AppController : public QObject {
  Q_OBJECT

 public:
  static constexpr const char* kClientVersion = "0.188.0";
  static constexpr platform::Millis kShutdownLimit{3000};

  AppController(platform::Capabilities capabilities, DetailedLogsIo& detailedLogsIo,
                QNetworkAccessManager& http, std::string osVersion,
                settings::SessionStore& sessionStore, settings::SettingsStore& settingsStore,
                std::shared_ptr<HelperLauncher> helperLauncher, std::shared_ptr<VoiceKit> voiceKit,
                platform::Clock& clock, QObject* parent = nullptr);
  ~AppController() override;

  // --- lifecycle and login ---
  QCoro::Task<> start();
  QCoro::Task<> login(QString server, QString username, QString password, bool registering,
                      QString invite);
  void clearLoginMessage();
  static std::optional<QUrl> normalizeServer(const QString& text);
  QCoro::Task<> logout() { return dropSession(std::nullopt); }
  void sessionRejected();
  // Once-only; every call waits for the one run.
  QCoro::Task<> shutdown();

  // --- accessors ---
  AppRoute route() const { return route_; }
  const QString& serverText() const { return serverText_; }
  const QString& username() const { return username_; }
  const std::optional<QString>& loginNotice() const { return loginNotice_; }
  const std::optional<QString>& loginError() const { return loginError_; }
  bool loggingIn() const { return loggingIn_; }
  const std::optional<settings::Session>& session() const { return session_; }
  net::OrvelConnection* connection() const { return connection_.get(); }
  VoiceSession* voice() const { return voice_.get(); }
  StreamSession* streams() const { return streams_.get(); }
  // The one in-app viewer, on builds that watch inside the app; none elsewhere.
  stream::InAppWatchHost* inAppWatchHost() const { return inAppHost_.get(); }
  // Makes the in-app watch's rooms; start-up sets it before the first watch.
  using StreamRoomMaker = std::function<std::shared_ptr<stream::StreamRoom>(
      std::int64_t streamer, std::shared_ptr<stream::PhoneAudioHold> hold)>;
  void setStreamRooms(StreamRoomMaker maker) { streamRooms_ = std::move(maker); }
  const std::shared_ptr<stream::PhoneAudioHold>& audioHold() const { return audioHold_; }
  const platform::PhoneServices& phoneServices() const { return phoneServices_; }
  void setPhoneServices(platform::PhoneServices services) { phoneServices_ = std::move(services); }
  std::optional<net::OrvelApi> api() const;
  // `api`, or ApiException(0, "network", "Logged out.") without a session.
  net::OrvelApi apiOrOffline() const;
  std::optional<std::string> livekitUrl() const;
  bool inCall() const;
  std::int64_t sessionEpoch() const { return sessionEpoch_; }
  const platform::Capabilities& capabilities() const { return capabilities_; }
  // The app's clock and HTTP client, for the views' timers and file loads.
  platform::Clock& clock() const { return clock_; }
  QNetworkAccessManager& http() const { return http_; }
  std::string osLine() const;

  state::WorldModel& worldModel() { return worldModel_; }
  state::UnreadModel& unread() { return unread_; }
  state::TypingModel& typing() { return typing_; }
  state::TypingSender& typingSender() { return typingSender_; }

  // True when the frame went out: the link was ready and took it. Without a link, or while the
  // link is not ready, the frame is dropped and the caller keeps what it meant to send.
  bool send(const proto::ClientMsg& message);

  // --- chat ---
  using ChatDrafts = state::ChatDrafts<state::PendingImage>;
  // The composer drafts of the current login session; none while logged out. A new login gets
  // an empty store.
  std::shared_ptr<ChatDrafts> chatDrafts();
  // The history fetches in flight, shared by every chat pane; emptied at log-out.
  controller::HistoryLoads& historyLoads() { return historyLoads_; }
  // The composer text changed in the channel: a typing frame when the server relays typing,
  // a link exists and none went out for the channel in the last 3 s.
  void typingIn(std::int64_t channelId);
  // Display names of the people typing in the channel now.
  std::vector<std::string> typersIn(std::int64_t channelId) const;

  // --- settings ---
  const settings::AppSettings& settings() const { return settings_; }
  // Makes the record current (no notification) and queues its save.
  void updateSettings(settings::AppSettings settings);
  // Makes the record current and re-derives the per-server parts (muted channels, nicknames).
  void setSettings(settings::AppSettings settings);
  // Makes the settings current and waits until they are on disk.
  QCoro::Task<> saveSettingsNow(settings::AppSettings settings);
  // Tells the listeners; the small controllers call it after a change the views show.
  void notifyChanged() { emit changed(); }
  const std::shared_ptr<VoiceKit>& voiceKit() const { return voiceKit_; }

  // --- the small controllers the pages call ---
  controller::SettingsController& settingsOps() { return *settingsOps_; }
  controller::CallOperations& calls() { return *calls_; }
  controller::AdminController& admin() { return *admin_; }

  // --- voice messages, filled in by start-up ---
  void setVoiceNotes(std::shared_ptr<VoiceNotes> notes) { voiceNotes_ = std::move(notes); }
  const std::shared_ptr<VoiceNotes>& voiceNotes() const { return voiceNotes_; }
  // The microphone voice notes record from: the voice session's chosen input, none for the
  // system default (also without a voice session).
  std::optional<std::string> voiceNoteInput() const;
  // The player outlives the controller; stopped at log-out.
  void setVoicePlayer(sound::VoicePlayer* player) { voicePlayer_ = player; }
  sound::VoicePlayer* voicePlayer() const { return voicePlayer_; }

  // --- probe, window ---
  const std::optional<proto::Probe>& streamProbe() const { return streamProbe_; }
  void setStreamProbe(std::optional<proto::Probe> probe);
  void setWindowFocused(bool focused) { unread_.setFocused(focused); }
  void setProbeLoader(std::shared_ptr<ProbeLoader> loader) { probeLoader_ = std::move(loader); }
  // Whether the host lets a helper's window come to the front (the watch view's show).
  void setForegroundAsk(stream::ForegroundAsk ask) { foreground_ = std::move(ask); }
  void setUpdates(std::shared_ptr<UpdateController> updates) { updates_ = std::move(updates); }
  std::shared_ptr<UpdateController> updates() const { return updates_; }
  // The detailed-log window, made on first use; its uploads go to the open session's server.
  DetailedLogs& detailedLogs();

  // Set by the window while it is open: the taskbar flash.
  std::function<void()> onAlert;

  // --- notices, presence, books and reports ---
  // Set by the window while it is open: shows the window and brings it forward.
  std::function<void()> onNotificationClick;
  // The desktop notifications (none: the platform has none set up).
  void setNotifier(platform::Notifier* notifier) { notifier_ = notifier; }
  // Where the user's idle time comes from; with the app-input source the views report input.
  void setIdleSource(std::shared_ptr<platform::IdleSource> idle) { idleSource_ = std::move(idle); }
  // The running game; throws when the sample fails. None: no activity source.
  void setActivitySource(std::function<QCoro::Task<std::optional<std::string>>()> sample) {
    activitySource_ = std::move(sample);
  }
  void noteInput();
  void offScreen(bool hidden);
  void openChannel(std::int64_t channelId);
  void setDnd(bool dnd);
  proto::UserStatus myStatus() { return presence().myStatus(); }
  std::optional<std::string> myActivityShown() { return presence().myActivityShown(); }
  bool dndElsewhere() { return presence().dndElsewhere(); }
  controller::NoticeCenter& notices();
  controller::Presence& presence();
  controller::ProfileEditor& profileEditor();
  controller::FeedbackBook& feedbackBook();
  controller::InviteBook& inviteBook();
  controller::ControllerReports& reports();
  // The voice channel I am in, or none.
  std::optional<std::int64_t> myVoiceChannel() const;

  // --- frames ---
  // Through the session's dispatcher: every frame of the session's link, in arrival order.
  // Without a session the frame reaches the models alone.
  void onServer(const proto::ServerMsg& frame);
  // A page of history the chat pane fetched.
  void onHistory(std::int64_t channel, const proto::HistoryResponse& page, bool older);
  bool known(const proto::Message& message) const;

 signals:
  void changed();
  // The server's error frames, as the dispatcher saw them.
  void serverError(const orvel::proto::ServerError& error);
  void shutdownFinished();
  // A channel to open (a click on a mention notice).
  void openRequest(qint64 channelId);

 private:
  QCoro::Task<> startInner();
  QCoro::Task<> doLogin(QUrl url, QString server, QString username, QString password,
                        std::string code);
  void open(settings::Session session);
  void closeLink();
  QCoro::Task<> dropSession(std::optional<QString> notice);
  void onLink(net::OrvelConnection* link);
  QCoro::Task<> shutdownNow();
  std::shared_ptr<StreamSession> makeStreamSession(const std::shared_ptr<VoiceSession>& voice);
  std::shared_ptr<controller::FrameDispatcher> makeDispatcher(
      std::shared_ptr<VoiceSession> voice, std::shared_ptr<StreamSession> streams);
  net::OrvelApi makeApi(const QUrl& server, std::optional<QString> token) const;

  platform::Capabilities capabilities_;
  DetailedLogsIo& detailedLogsIo_;
  QNetworkAccessManager& http_;
  std::string osVersion_;
  settings::SessionStore& sessionStore_;
  settings::SettingsStore& settingsStore_;
  std::shared_ptr<HelperLauncher> helperLauncher_;
  std::shared_ptr<VoiceKit> voiceKit_;
  platform::Clock& clock_;

  state::WorldModel worldModel_;
  state::UnreadModel unread_;
  state::TypingModel typing_;
  state::TypingSender typingSender_;
  state::TypingTimer typingTimer_;
  std::unique_ptr<DetailedLogs> detailedLogs_;
  std::shared_ptr<ProbeLoader> probeLoader_;
  // X11 lets any program raise its own window.
  stream::ForegroundAsk foreground_ = [](std::int64_t) { return std::optional<bool>(true); };
  std::shared_ptr<UpdateController> updates_;
  std::shared_ptr<stream::PhoneAudioHold> audioHold_;
  std::shared_ptr<stream::InAppWatchHost> inAppHost_;
  StreamRoomMaker streamRooms_;
  platform::PhoneServices phoneServices_;

  settings::AppSettings settings_;
  AppRoute route_ = AppRoute::starting;
  QString serverText_;
  QString username_;
  std::optional<QString> loginNotice_;
  std::optional<QString> loginError_;
  bool loggingIn_ = false;
  std::optional<settings::Session> session_;
  std::shared_ptr<net::OrvelConnection> connection_;
  std::shared_ptr<VoiceSession> voice_;
  std::shared_ptr<StreamSession> streams_;
  std::shared_ptr<controller::FrameDispatcher> dispatcher_;
  std::shared_ptr<VoiceNotes> voiceNotes_;
  sound::VoicePlayer* voicePlayer_ = nullptr;
  std::optional<proto::Probe> streamProbe_;
  std::shared_ptr<ChatDrafts> chatDrafts_;
  controller::HistoryLoads historyLoads_;
  QMetaObject::Connection messagesSub_;
  QMetaObject::Connection readyAgainSub_;
  std::int64_t sessionEpoch_ = 0;
  bool shutdownStarted_ = false;
  bool shutdownDone_ = false;

  // Notices, presence, books and reports: made on first use.
  platform::Notifier* notifier_ = nullptr;
  std::shared_ptr<platform::IdleSource> idleSource_;
  std::function<QCoro::Task<std::optional<std::string>>()> activitySource_;
  std::unique_ptr<controller::NoticeCenter> notices_;
  std::unique_ptr<controller::Presence> presence_;
  std::unique_ptr<controller::ProfileEditor> profileEditor_;
  std::unique_ptr<controller::FeedbackBook> feedbackBook_;
  std::unique_ptr<controller::InviteBook> inviteBook_;
  std::unique_ptr<controller::ControllerReports> reports_;

  std::unique_ptr<controller::SettingsController> settingsOps_;
  std::unique_ptr<controller::CallOperations> calls_;
  std::unique_ptr<controller::AdminController> admin_;
};

}  // namespace orvel::controller
