#pragma once

// The app's one hub: settings, the login session with its server link, the world and the smaller
// models, the voice and stream sessions of the session, and the login page's state. It routes
// the app between starting, login and home, and every server frame passes its dispatcher.

#include <qcoro/qcorotask.h>

#include <QMetaObject>
#include <QNetworkAccessManager>
#include <QObject>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "net/orvel_connection.hpp"
#include "platform/capabilities.hpp"
#include "platform/clock.hpp"
#include "state/typing_model.hpp"
#include "state/unread_model.hpp"
#include "state/world_model.hpp"
// moc trips over the wire-record templates; it needs none of them.
#ifndef Q_MOC_RUN
#include "boot/neighbours.hpp"
#include "net/orvel_api.hpp"
#include "proto/http_bodies.hpp"
#include "proto/server_frames.hpp"
#include "settings/app_settings.hpp"
#include "settings/session_store.hpp"
#include "settings/settings_store.hpp"
#include "state/mentions.hpp"
// Notices, presence, the books and reports.
#include "platform/idle_source.hpp"
#include "platform/notifier.hpp"
#include "state/controller_reports.hpp"
#include "state/feedback_book.hpp"
#include "state/invite_book.hpp"
#include "state/notice_center.hpp"
#include "state/presence.hpp"
#include "state/profile_editor.hpp"
#include "voice/rejoin.hpp"
#endif

namespace orvel {

enum class AppRoute { starting, login, home };
// "AppRoute.home"
std::string toString(AppRoute route);

// The next UI scale one step down (negative), up (positive) or back to 1.0 (zero).
double stepScale(int direction, double scale);

class AppController : public QObject {
  Q_OBJECT

 public:
  static constexpr const char* kClientVersion = "0.188.0";
  static constexpr Millis kShutdownLimit{3000};

  AppController(Capabilities capabilities, DetailedLogsIo& detailedLogsIo,
                QNetworkAccessManager& http, std::string osVersion, SessionStore& sessionStore,
                SettingsStore& settingsStore, std::shared_ptr<HelperLauncher> helperLauncher,
                std::shared_ptr<VoiceKit> voiceKit, Clock& clock, QObject* parent = nullptr);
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
  const std::optional<Session>& session() const { return session_; }
  net::OrvelConnection* connection() const { return connection_.get(); }
  VoiceSession* voice() const { return voice_.get(); }
  StreamSession* streams() const { return streams_.get(); }
  std::optional<net::OrvelApi> api() const;
  // `api`, or ApiException(0, "network", "Logged out.") without a session.
  net::OrvelApi apiOrOffline() const;
  std::optional<std::string> livekitUrl() const;
  bool inCall() const;
  std::int64_t sessionEpoch() const { return sessionEpoch_; }
  const Capabilities& capabilities() const { return capabilities_; }
  std::string osLine() const;

  state::WorldModel& worldModel() { return worldModel_; }
  state::UnreadModel& unread() { return unread_; }
  state::TypingModel& typing() { return typing_; }
  state::TypingSender& typingSender() { return typingSender_; }

  void send(const proto::ClientMsg& message);

  // --- settings ---
  const AppSettings& settings() const { return settings_; }
  // Makes the record current (no notification) and queues its save.
  void updateSettings(AppSettings settings);
  void setSettings(AppSettings settings);
  void setUiScale(double scale);
  void stepUiScale(int direction);
  void setChannelMuted(std::int64_t channel, bool muted);
  bool channelMuted(std::int64_t channel) const;
  void setNickname(std::int64_t user, std::optional<std::string> nickname);
  void setStreamSettings(const StreamSettings& streaming);
  void setShowActivity(bool value);
  void setShareActivity(bool value);
  void setFlashTaskbar(bool value);
  void setMentionNotify(bool value);
  void setVoiceNotify(bool value);
  void setVoiceNotifySound(bool value);
  void setMuteOnLock(bool value);
  void finishSetupCheck();
  // Undoes a microphone change the setup check made in the system settings; the change leaves
  // the list unless the undo failed.
  QCoro::Task<UndoResult> undoWindowsChange(WindowsChange change);
  // Start with the desktop: each write waits for the one before it; the state is read again
  // after every step.
  QCoro::Task<> setRunAtStartup(bool value);
  QCoro::Task<> setStartInTray(bool value);
  QCoro::Task<> refreshAutostart();
  QCoro::Task<> healAutostart();
  bool autostartOn() const { return autostartState_.value_or(settings_.runAtStartup); }
  void setAutostart(std::shared_ptr<Autostart> autostart) { autostart_ = std::move(autostart); }
  void onScreenLock(bool locked);

  // --- probe, window ---
  const std::optional<proto::Probe>& streamProbe() const { return streamProbe_; }
  void setStreamProbe(std::optional<proto::Probe> probe);
  void setWindowFocused(bool focused) { unread_.setFocused(focused); }
  void setProbeLoader(std::shared_ptr<ProbeLoader> loader) { probeLoader_ = std::move(loader); }
  void setUpdates(std::shared_ptr<UpdateController> updates) { updates_ = std::move(updates); }
  std::shared_ptr<UpdateController> updates() const { return updates_; }

  // Set by the window while it is open: the taskbar flash.
  std::function<void()> onAlert;

  // --- notices, presence, books and reports ---
  // Set by the window while it is open: shows the window and brings it forward.
  std::function<void()> onNotificationClick;
  // The desktop notifications (none: the platform has none set up).
  void setNotifier(Notifier* notifier) { notifier_ = notifier; }
  // Where the user's idle time comes from; with the app-input source the views report input.
  void setIdleSource(std::shared_ptr<IdleSource> idle) { idleSource_ = std::move(idle); }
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
  state::NoticeCenter& notices();
  state::Presence& presence();
  state::ProfileEditor& profileEditor();
  state::FeedbackBook& feedbackBook();
  state::InviteBook& inviteBook();
  state::ControllerReports& reports();
  // The voice channel I am in, or none.
  std::optional<std::int64_t> myVoiceChannel() const;
  // --- call operations ---
  // The updater's restart; none on builds without a self-updater.
  void setRestart(voice::RestartOperation restart) { restart_ = std::move(restart); }
  // Restarts the app with the mark to rejoin the call (and the game to look for); a failed
  // restart is thrown on with the mark cleared. Nothing without a restart operation.
  QCoro::Task<> restartAndRejoinCall(std::optional<std::string> game = std::nullopt);
  // At the first ready of the app run: uses up the rejoin mark and rejoins the offered call.
  void autoRejoin(VoiceSession* voice);
  // At every ready: opens the setup check while it is still due.
  void maybeSetupCheck();
  // Nothing without the native audio-health access, while a check is open or during a call.
  void openSetupCheck();
  voice::SetupCheck* setupCheck() const { return setupCheck_.get(); }
  // Makes the setup check; without one no check opens.
  void setSetupCheckFactory(voice::SetupCheckFactory factory) {
    setupCheckFactory_ = std::move(factory);
  }
  // Voice-channel administration; a refusal comes back as adminProblem.
  void adminKick(std::int64_t user);
  void adminMute(std::int64_t user);
  void setAdmin(std::int64_t user, bool on);

  // --- frames ---
  // The dispatcher: every frame of the session's link, in arrival order.
  void onServer(const proto::ServerMsg& frame);
  void onHistory(std::int64_t channel, const proto::HistoryResponse& page, bool older);
  bool known(const proto::Message& message) const;

 signals:
  void changed();
  // The server's error frames, as the dispatcher saw them.
  void serverError(const orvel::proto::ServerError& error);
  void shutdownFinished();
  void autostartStepDone();
  // A channel to open (a click on a mention notice).
  void openRequest(qint64 channelId);
  // The server's sentence for a refused administration action.
  void adminProblem(const QString& text);

 private:
  QCoro::Task<> startInner();
  QCoro::Task<> doLogin(QUrl url, QString server, QString username, QString password,
                        std::string code);
  void open(Session session);
  void closeLink();
  QCoro::Task<> dropSession(std::optional<QString> notice);
  void onLink(net::OrvelConnection* link);
  QCoro::Task<> shutdownNow();
  void alert(const proto::Message& message);
  void mentioned(const proto::Message& message, state::MentionKind kind);
  net::OrvelApi makeApi(const QUrl& server, std::optional<QString> token) const;
  void setFlag(bool AppSettings::*field, bool value, std::optional<bool> AppSettings::With::*with);
  DetailedLogs& detailedLogs();
  QCoro::Task<> writeAutostart(std::function<QCoro::Task<>(Autostart&)> step);
  // Makes the settings current and waits until they are on disk.
  QCoro::Task<> saveSettingsNow(AppSettings settings);

  Capabilities capabilities_;
  DetailedLogsIo& detailedLogsIo_;
  QNetworkAccessManager& http_;
  std::string osVersion_;
  SessionStore& sessionStore_;
  SettingsStore& settingsStore_;
  std::shared_ptr<HelperLauncher> helperLauncher_;
  std::shared_ptr<VoiceKit> voiceKit_;
  Clock& clock_;

  state::WorldModel worldModel_;
  state::UnreadModel unread_;
  state::TypingModel typing_;
  state::TypingSender typingSender_;
  state::TypingTimer typingTimer_;
  std::unique_ptr<DetailedLogs> detailedLogs_;
  std::shared_ptr<ProbeLoader> probeLoader_;
  std::shared_ptr<UpdateController> updates_;

  AppSettings settings_;
  AppRoute route_ = AppRoute::starting;
  QString serverText_;
  QString username_;
  std::optional<QString> loginNotice_;
  std::optional<QString> loginError_;
  bool loggingIn_ = false;
  std::optional<Session> session_;
  std::shared_ptr<net::OrvelConnection> connection_;
  std::shared_ptr<VoiceSession> voice_;
  std::shared_ptr<StreamSession> streams_;
  std::optional<proto::Probe> streamProbe_;
  QMetaObject::Connection messagesSub_;
  QMetaObject::Connection readyAgainSub_;
  std::int64_t sessionEpoch_ = 0;
  bool mutedByLock_ = false;
  std::shared_ptr<Autostart> autostart_;
  std::optional<bool> autostartState_;
  bool autostartWarned_ = false;
  int autostartQueued_ = 0;
  int autostartDone_ = 0;
  bool shutdownStarted_ = false;
  bool shutdownDone_ = false;

  // Notices, presence, books and reports: made on first use.
  Notifier* notifier_ = nullptr;
  std::shared_ptr<IdleSource> idleSource_;
  std::function<QCoro::Task<std::optional<std::string>>()> activitySource_;
  std::unique_ptr<state::NoticeCenter> notices_;
  std::unique_ptr<state::Presence> presence_;
  std::unique_ptr<state::ProfileEditor> profileEditor_;
  std::unique_ptr<state::FeedbackBook> feedbackBook_;
  std::unique_ptr<state::InviteBook> inviteBook_;
  std::unique_ptr<state::ControllerReports> reports_;

  // Call operations.
  voice::RestartOperation restart_;
  bool autoRejoinDone_ = false;
  voice::SetupCheckFactory setupCheckFactory_;
  std::shared_ptr<voice::SetupCheck> setupCheck_;
};

}  // namespace orvel
