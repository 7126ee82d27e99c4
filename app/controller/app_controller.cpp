/*
 * Carries one login from program start to quit. startInner loads settings and the stored session;
 * a stored token or a successful doLogin leads to open, which builds the connection, then the
 * voice session, the stream session that follows its call, and the dispatcher that holds both.
 * Incoming frames run from the connection through the dispatcher, which gets the shared world,
 * unread and typing models and calls back through hooks; outgoing frames leave through send.
 * closeLink and dropSession take the session down again, while shutdown does so with waits.
 * Notices, presence, books and reports are built on first use and read shared state through
 * callbacks.
 */
#include "app/controller/app_controller.hpp"

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorosignal.h>

#include <QCoreApplication>
#include <QDateTime>

#include "app/log/logging.hpp"
#include "app/native/native_bridge.hpp"
#include "app/stream/helper_process.hpp"
#include "proto/invite_link.hpp"

namespace orvel::controller {

namespace {

// The logger is built on the first call, so it does not depend on the order in which static
// objects are initialised.
const log::Logger& appLog() {
  static const log::Logger log("app");
  return log;
}

// Both parameters are taken by value because they then live in the coroutine's own frame: the hook
// that called this may be replaced while the upload is still waiting.
QCoro::Task<std::int64_t> postLogsVia(net::OrvelApi api, proto::NewLogUpload upload) {
  auto posting = api.postLogs(std::move(upload));
  const proto::LogUploadCreated created = co_await std::move(posting);
  co_return created.id;
}

QString q(const std::string& text) {
  return QString::fromStdString(text);
}

std::string pttModeWire(settings::PttMode mode) {
  switch (mode) {
    case settings::PttMode::open:
      return "open";
    case settings::PttMode::pushToTalk:
      return "push_to_talk";
    case settings::PttMode::voiceActivity:
      return "voice_activity";
    case settings::PttMode::pushToMute:
      return "push_to_mute";
  }
  // The switch names the modes without a default, so this line serves only a value outside them
  // and reads it as open.
  return "open";
}

// The login page's sentence for a refused login.
QString apiErrorText(const net::ApiException& error, const QUrl& url) {
  // Known codes get fixed sentences first; any other code falls back to the server's own message,
  // and an empty message to a general sentence.
  const QString& code = error.code();
  if (code == u"invalid_credentials" || code == u"unauthorized")
    return QStringLiteral("Wrong username or password.");
  if (code == u"network") {
    QString authority = url.host();
    // QUrl gives -1 when the address names no port, so a bare host is shown alone and a host with
    // port 8080 as host:8080.
    if (url.port() != -1) authority += QLatin1Char(':') + QString::number(url.port());
    return QStringLiteral("Cannot reach ") + authority + QLatin1Char('.');
  }
  if (code == u"invalid_invite")
    return QStringLiteral("That invite code is not valid or was already used.");
  if (code == u"username_taken") return QStringLiteral("That username is taken. Pick another one.");
  const QString message = error.message().value_or(QString());
  if (message.isEmpty()) return QStringLiteral("Login failed.");
  QString text = message.left(1).toUpper() + message.mid(1) + QLatin1Char('.');
  // The added full stop may double one already there: "wait..." becomes four dots, the first pass
  // leaves two and the second leaves one. A single replace would not do, since it does not look
  // again at its own result.
  while (text.contains(QStringLiteral("..")))
    text.replace(QStringLiteral(".."), QStringLiteral("."));
  return text;
}

}  // namespace

std::string toString(AppRoute route) {
  switch (route) {
    case AppRoute::starting:
      return "AppRoute.starting";
    case AppRoute::login:
      return "AppRoute.login";
    case AppRoute::home:
      return "AppRoute.home";
  }
  return "AppRoute.starting";
}

// Members are initialised in the order the class declares them, not in the order of this list.
// serverText_ reads settings_, so settings_ has to be declared before it. The network manager is
// held by reference and must outlive this object.
AppController::AppController(platform::Capabilities capabilities, DetailedLogsIo& detailedLogsIo,
                             QNetworkAccessManager& http, std::string osVersion,
                             settings::SessionStore& sessionStore,
                             settings::SettingsStore& settingsStore,
                             std::shared_ptr<HelperLauncher> helperLauncher,
                             std::shared_ptr<VoiceKit> voiceKit, platform::Clock& clock,
                             QObject* parent)
    : QObject(parent),
      capabilities_(std::move(capabilities)),
      detailedLogsIo_(detailedLogsIo),
      http_(http),
      osVersion_(std::move(osVersion)),
      sessionStore_(sessionStore),
      settingsStore_(settingsStore),
      helperLauncher_(std::move(helperLauncher)),
      voiceKit_(std::move(voiceKit)),
      clock_(clock),
      typingTimer_(clock, typing_),
      serverText_(q(settings_.server)),
      settingsOps_(std::make_unique<controller::SettingsController>(*this, clock)),
      calls_(std::make_unique<controller::CallOperations>(*this)),
      admin_(std::make_unique<controller::AdminController>(*this)) {
  // Phones and headsets watch inside the app; a counted hold on the audio session keeps the
  // calls' own handling of it out of the way while a stream plays.
  if (capabilities_.phoneAudio) {
    // Without phoneAudio audioHold_ stays empty, and the room factory below is then called with an
    // empty pointer.
    audioHold_ = std::make_shared<stream::PhoneAudioHold>(
        std::make_shared<stream::DesktopAudioSession>(), [this] { return inCall(); });
  }
  if (capabilities_.inAppWatch) {
    inAppHost_ = std::make_shared<stream::InAppWatchHost>(
        [this](std::int64_t streamer) -> std::shared_ptr<stream::StreamRoom> {
          // streamRooms_ is looked up when a stream is opened, not when the host is built, so it
          // can be set after construction; until then the viewer gets a room that carries this
          // reason.
          if (!streamRooms_) return stream::unavailableStreamRoom("no room client in this program");
          return streamRooms_(streamer, audioHold_);
        },
        clock_);
  }
}

AppController::~AppController() {
  // QObject's own destructor would cut these connections only after the members of this class are
  // gone. Cutting them first keeps a late signal of the link from running handlers on destroyed
  // members.
  if (connection_) QObject::disconnect(connection_.get(), nullptr, this, nullptr);
}

// Platform "linux" with version "6.1" gives "linux 6.1"; an empty version adds nothing, not even
// the space.
std::string AppController::osLine() const {
  std::string line = capabilities_.platform;
  if (!osVersion_.empty()) line += " " + osVersion_;
  if (capabilities_.headsetLive) line += " (Meta headset)";
  return line;
}

// Built on the first call. The settings and the system line are handed over as callbacks, so the
// log reads their current values each time instead of a copy from this moment.
DetailedLogs& AppController::detailedLogs() {
  if (!detailedLogs_) {
    DetailedLogs::Deps deps;
    deps.io = detailedLogsIo_;
    deps.clientVersion = kClientVersion;
    deps.osLine = [this] { return osLine(); };
    deps.settings = [this] { return settings_; };
    deps.updateSettings = [this](settings::AppSettings s) { updateSettings(std::move(s)); };
    deps.clock = &clock_;
    deps.wallNow = [] { return std::chrono::system_clock::now(); };
    detailedLogs_ = std::make_unique<DetailedLogs>(std::move(deps));
  }
  return *detailedLogs_;
}

// --- start ---------------------------------------------------------------------------------------

QCoro::Task<> AppController::start() {
  // Desktop builds always have the notification permission; nothing to read here.
  try {
    // Whatever startInner throws ends on the login page, with the settings it had already taken
    // over still in force. The log gets the type of the error, not its text.
    co_await startInner();
  } catch (const std::exception& error) {
    appLog().severe("start failed, showing login: " + log::errorTypeName(error));
    route_ = AppRoute::login;
    emit changed();
  }
}

QCoro::Task<> AppController::startInner() {
  bool loaded = false;
  try {
    auto loading = settingsStore_.load();
    setSettings(co_await std::move(loading));
    loaded = true;
  } catch (const std::exception& error) {
    appLog().warning("settings unreadable, using defaults: " + log::errorTypeName(error));
  }
  // After a failed load the defaults are in use but are not migrated or saved here, so they do not
  // replace the stored settings that could not be read.
  if (loaded) {
    settings::AppSettings next = settings_;
    if (voiceKit_ && voiceKit_->nativeHealth) next = next.withSetupCheckDecided();
    next = next.migrated(capabilities_.voiceChains);
    // Settings that are already up to date come out of the steps above unchanged, and then nothing
    // is logged or written.
    if (!(next == settings_)) {
      appLog().info("voice defaults " + std::to_string(next.voiceDefaults) + ": " +
                    pttModeWire(next.pttMode));
      updateSettings(next);
    }
  }
  serverText_ = q(settings_.server);
  settingsOps_->healAutostart();
  detailedLogs().start();

  // An unreadable secret store counts as having no session and leads to the login page. Other
  // exceptions are not caught here and go up to start, which shows the same page.
  std::optional<settings::Session> stored;
  try {
    auto loading = sessionStore_.load();
    stored = co_await std::move(loading);
  } catch (const settings::SecureStoreError& error) {
    appLog().warning("secret storage unreadable: " + error.code());
  }
  if (stored) {
    serverText_ = stored->server.toString();
    username_ = q(stored->username);
    // An empty token is what dropSession leaves behind: server and name are filled in for the
    // user, but the login has to be done again.
    if (!stored->token.empty()) {
      open(*stored);
      // open has already set the home route and raised changed, so the login route below must not
      // be reached.
      co_return;
    }
  }
  route_ = AppRoute::login;
  emit changed();
}

// --- login ---------------------------------------------------------------------------------------

std::optional<QUrl> AppController::normalizeServer(const QString& text) {
  QString s = text.trimmed();
  if (s.isEmpty()) return std::nullopt;
  // The scheme is added before parsing because QUrl would read the host in "host:8080" as a
  // scheme. The input "host:8080/" thus ends up as https with host and port, without the slash.
  if (!s.contains(QStringLiteral("://"))) s = QStringLiteral("https://") + s;
  while (s.endsWith(QLatin1Char('/'))) s.chop(1);
  const QUrl url(s, QUrl::StrictMode);
  if (!url.isValid() || url.host().isEmpty()) return std::nullopt;
  const QString scheme = url.scheme().toLower();
  if (scheme != u"http" && scheme != u"https") return std::nullopt;
  return url;
}

void AppController::clearLoginMessage() {
  // With neither text set nothing is raised, so callers may call this as often as they like
  // without causing updates.
  if (!loginError_ && !loginNotice_) return;
  loginError_.reset();
  loginNotice_.reset();
  emit changed();
}

// Checks the form, then hands over to doLogin. The strings are taken by value because the
// coroutine still uses them after the caller has gone on.
QCoro::Task<> AppController::login(QString server, QString username, QString password,
                                   bool registering, QString invite) {
  // A second call while a login is under way returns without touching the texts or the flag of the
  // first.
  if (loggingIn_) co_return;
  const auto url = normalizeServer(server);
  loginNotice_.reset();
  if (!url) {
    loginError_ = QStringLiteral("That is not a server address.");
    emit changed();
    co_return;
  }
  const std::string code = proto::parseInviteInput(invite.toStdString()).code;
  if (registering && code.empty()) {
    loginError_ = QStringLiteral("Enter the invite code or link a friend sent you.");
    emit changed();
    co_return;
  }
  if (username.isEmpty() || password.isEmpty()) {
    loginError_ = registering ? QStringLiteral("Choose a username and a password.")
                              : QStringLiteral("Enter your username and password.");
    emit changed();
    co_return;
  }
  // Set before the first wait, as other calls can come in from the event loop while the request is
  // out.
  loggingIn_ = true;
  loginError_.reset();
  serverText_ = server;
  username_ = username;
  emit changed();
  auto trying = doLogin(*url, server, username, password, code);
  co_await std::move(trying);
  loggingIn_ = false;
}

// The order matters: the server answers, the session is stored, the settings are updated, and only
// then is the session opened. A failure before open leaves the user on the login page with a text
// in loginError_.
QCoro::Task<> AppController::doLogin(QUrl url, QString, QString username, QString password,
                                     std::string code) {
  try {
    const net::OrvelApi api = makeApi(url, std::nullopt);
    // Plain locals, and the call apart from the wait: this compiler mishandles temporaries of
    // a co_await expression.
    std::string user = username.toStdString();
    std::string secret = password.toStdString();
    proto::AuthResponse answer;
    // login has turned away a registration without a code, so an empty code here means a plain
    // login.
    auto asking = code.empty() ? api.login(user, secret) : api.registerUser(code, user, secret);
    answer = co_await std::move(asking);
    // The name is the one the server answered with, which may differ from what was typed; open
    // then shows this one.
    settings::Session session{url, answer.user.username, answer.token};
    // If the store refuses, the exception skips open, so a login that could not be saved is
    // reported as failed even though the server accepted it.
    auto saving = sessionStore_.save(session);
    co_await std::move(saving);
    settings::AppSettings::With with;
    with.server = url.toString().toStdString();
    // Besides recording the server, this switches the muted channels and nicknames to those kept
    // for it, before the first frames arrive.
    setSettings(settings_.copyWith(with));
    try {
      QFuture<void> saved = settingsStore_.save(settings_);
      co_await saved;
      // The future has finished by now, so this does not block; it rethrows an exception held in
      // the future, which brings a failed save to the catch below. That failure is only logged,
      // because the session itself is already stored.
      saved.waitForFinished();
    } catch (const std::exception& error) {
      appLog().warning("settings not saved: " + log::errorTypeName(error));
    }
    // Cleared before open raises changed, so listeners to that signal do not still see a login
    // under way.
    loggingIn_ = false;
    open(std::move(session));
    co_return;
  } catch (const net::ApiException& error) {
    loginError_ = apiErrorText(error, url);
  } catch (const settings::SecureStoreError& error) {
    appLog().warning("session not saved: " + error.code());
    loginError_ = QStringLiteral("Could not save the login on this computer.");
  } catch (const std::exception& error) {
    appLog().warning("login failed: " + log::errorTypeName(error));
    loginError_ = QStringLiteral("Login failed: ") + q(log::errorTypeName(error));
  }
  loggingIn_ = false;
  emit changed();
}

net::OrvelApi AppController::makeApi(const QUrl& server, std::optional<QString> token) const {
  return net::OrvelApi(server, http_, clock_, std::move(token));
}

// Builds a fresh client from the current session on each call, and gives nothing when logged out.
std::optional<net::OrvelApi> AppController::api() const {
  if (!session_) return std::nullopt;
  return makeApi(session_->server, q(session_->token));
}

net::OrvelApi AppController::apiOrOffline() const {
  // For callers that expect an exception rather than an empty value: being logged out is thrown
  // with status 0 and the code "network", the one apiErrorText treats as a server out of reach.
  if (auto a = api()) return *a;
  throw net::ApiException(0, QStringLiteral("network"), QStringLiteral("Logged out."));
}

std::optional<std::string> AppController::livekitUrl() const {
  // Read from the world model on each call, since the backend is known only once the server has
  // told it. No backend yet and a backend of another kind both give nothing.
  const auto& backend = worldModel_.world()->voiceBackend;
  if (!backend) return std::nullopt;
  if (const auto* livekit = std::get_if<proto::VoiceBackendLivekit>(&*backend)) return livekit->url;
  return std::nullopt;
}

bool AppController::inCall() const {
  return voice_ && voice_->call().phase() != CallPhase::idle;
}

// --- the session ---------------------------------------------------------------------------------

void AppController::open(settings::Session session) {
  // The old session's streams, voice and link must be let go before the members are filled again.
  // session_ is set right after, because api() below depends on it.
  closeLink();
  session_ = session;
  chatDrafts_.reset();
  // The hooks keep this session's server: a backlog sent at logout still reaches it.
  {
    // A copy of the client is captured, with this session's address and token, so the hooks do not
    // look at session_ later. The dereference relies on session_ having been set above.
    const net::OrvelApi sessionApi = *api();
    detailedLogs().setUploadHook([sessionApi](proto::NewLogUpload upload) {
      return postLogsVia(sessionApi, std::move(upload));
    });
    detailedLogs().setDiagnosticsHook([sessionApi] { return sessionApi.diagnostics(); });
  }
  detailedLogs().poll();
  serverText_ = session.server.toString();
  username_ = q(session.username);

  connection_ = std::make_shared<net::OrvelConnection>(session.server, q(session.token), clock_);
  // Sessions send through this object instead of holding the connection, so a frame sent after the
  // link is gone is dropped by send.
  const FrameSender sender = [this](const proto::ClientMsg& m) { send(m); };
  // The voice session reads channels, names and settings through these callbacks whenever it needs
  // them, so it sees later changes. They hold a bare this, and the controller has to outlive their
  // use.
  voice_ = std::make_shared<VoiceSession>(
      VoiceSession::Deps{
          .channelName = [this](std::int64_t id) -> std::string {
            for (const auto& channel : worldModel_.world()->channels)
              if (channel.id == id) return channel.name;
            return "voice";
          },
          .kit = voiceKit_,
          .livekitUrl = [this] { return livekitUrl(); },
          .myVoiceChannel = [this] { return myVoiceChannel(); },
          .userName = [this](std::int64_t id) { return worldModel_.world()->nameOf(id); },
          .writeSettings = [this](settings::AppSettings s) { updateSettings(std::move(s)); },
          .send = sender,
          .settings = [this] { return settings_; },
          .wallNow = {},
      },
      clock_);
  voice_->onRestartAndRejoin = [this](std::optional<std::string> game) {
    return calls_->restartAndRejoinCall(std::move(game));
  };
  voice_->onHealthReport = [this](const diag::HealthOutcome& outcome, const std::string& context) {
    reports().sendHealthReport(outcome, context);
  };
  // Needs voice_ to exist, as the stream session is connected to the changed signal of its call;
  // the dispatcher after it takes both.
  streams_ = makeStreamSession(voice_);

  dispatcher_ = makeDispatcher(voice_, streams_);
  net::OrvelConnection* link = connection_.get();
  // The handlers hold the dispatcher through a frame: a frame may drop the session.
  const std::weak_ptr<controller::FrameDispatcher> dispatcher = dispatcher_;
  messagesSub_ =
      connect(link, &net::OrvelConnection::message, this, [dispatcher](const proto::ServerMsg& m) {
        if (auto d = dispatcher.lock()) d->onFrame(m);
      });
  readyAgainSub_ = connect(link, &net::OrvelConnection::readyAgain, this, [dispatcher] {
    if (auto d = dispatcher.lock()) d->onReadyAgain();
  });
  connect(link, &net::OrvelConnection::changed, this, [this, link] { onLink(link); });

  route_ = AppRoute::home;
  emit changed();
  if (updates_) updates_->start();
  // Started last, when handlers, sessions and route are in place, so that no frame or state change
  // comes before there is someone to take it.
  link->start();
}

void AppController::onLink(net::OrvelConnection* link) {
  // closeLink empties or replaces connection_ before the old link has finished closing. Without
  // this check a late loggedOut from the old link would throw out the session opened after it.
  if (link != connection_.get()) return;
  const net::LinkState state = link->state();
  if (state == net::LinkState::loggedOut) {
    sessionRejected();
    return;
  }
  // Every state short of ready counts as a lost link for presence, so it may be told more than
  // once in a row.
  if (state != net::LinkState::ready) presence().onLinkLost();
  emit changed();
}

void AppController::closeLink() {
  // Each member is emptied before its close begins, so callbacks meanwhile find no session. QCoro
  // tasks start running at once, and connection_ is still set here: frames the two closes send
  // before their first wait can still go out. The lambdas capture nothing and take the pointer as
  // a parameter, which keeps the object alive in the coroutine's frame until its close is done.
  if (auto streams = std::exchange(streams_, nullptr)) {
    [](std::shared_ptr<StreamSession> s) -> QCoro::Task<> { co_await s->close(); }(streams);
  }
  if (auto voice = std::exchange(voice_, nullptr)) {
    [](std::shared_ptr<VoiceSession> v) -> QCoro::Task<> { co_await v->close(); }(voice);
  }
  auto link = std::exchange(connection_, nullptr);
  dispatcher_.reset();
  if (presence_) presence_->onLinkLost();
  QObject::disconnect(std::exchange(messagesSub_, {}));
  QObject::disconnect(std::exchange(readyAgainSub_, {}));
  if (link) {
    // The link lives on until its close completed; its state changes are ignored by identity.
    [](std::shared_ptr<net::OrvelConnection> c) -> QCoro::Task<> { co_await c->close(); }(link);
  }
}

std::optional<std::string> AppController::voiceNoteInput() const {
  // The recorder here opens a capture device by its id, which is what the session saves.
  if (!voice_) return std::nullopt;
  return settings_.inputDevice;
}

void AppController::sessionRejected() {
  // Once the session is gone, a repeated rejection changes nothing.
  if (!session_) return;
  // The task is not awaited: it runs at once up to the write to the session store, so the whole
  // teardown and the changed signal are done when this call returns.
  dropSession(QStringLiteral("Please log in again."));
}

QCoro::Task<> AppController::dropSession(std::optional<QString> notice) {
  // Notices and the profile editor read this number through their callbacks. Raising it before the
  // teardown lets work begun in this session be told apart from work of the next.
  ++sessionEpoch_;
  // The copy is needed at the end, when session_ has long been reset.
  const std::optional<settings::Session> was = session_;
  detailedLogs().loggedOut();
  closeLink();
  session_.reset();
  // A new login starts with no drafts; fetches of this session finish into nobody's pane.
  chatDrafts_.reset();
  historyLoads_.clear();
  worldModel_.reset();
  unread_.reset();
  typingTimer_.cancel();
  typing_.reset();
  typingSender_.reset();
  // The notices' cooldowns start afresh; the books forget the session.
  if (notices_) notices_->loggedOut();
  // The pointers are tested instead of calling the accessors, which would build each helper just
  // to clear it.
  if (profileEditor_) profileEditor_->reset();
  if (feedbackBook_) feedbackBook_->clear();
  if (inviteBook_) inviteBook_->clear();
  if (voicePlayer_) voicePlayer_->stop();
  loginError_.reset();
  loginNotice_ = std::move(notice);
  route_ = AppRoute::login;
  // Raised before the store is written, so the login page does not wait for the secret storage.
  emit changed();
  if (was) {
    try {
      // The call and the wait apart: this compiler mishandles temporaries of a co_await
      // expression.
      auto saving = sessionStore_.save(settings::Session{was->server, was->username, ""});
      co_await std::move(saving);
    } catch (const settings::SecureStoreError& error) {
      appLog().warning("session not cleared: " + error.code());
    }
  }
}

// May be called more than once: the first call does the work, calls during it wait for
// shutdownFinished, and later ones return at once.
QCoro::Task<> AppController::shutdown() {
  if (shutdownDone_) co_return;
  if (shutdownStarted_) {
    co_await qCoro(this, &AppController::shutdownFinished);
    co_return;
  }
  shutdownStarted_ = true;
  co_await shutdownNow();
  // Set before the signal, so that a call made from one of its slots returns instead of waiting
  // for a signal that has already passed.
  shutdownDone_ = true;
  emit shutdownFinished();
}

// Each stage sets its own deadline when it begins, so the limits add up. With the 3 s named in the
// messages here, the stages take at most about 3 + 4 + 3 + 3 + 3 = 16 s before the link's own
// close.
QCoro::Task<> AppController::shutdownNow() {
  // Voice and streams leave the members first, so inCall is false from here on. connection_ stays
  // until the last step, which lets frames sent while closing still go out.
  auto streams = std::exchange(streams_, nullptr);
  auto voice = std::exchange(voice_, nullptr);
  if (streams || voice) {
    int open = 0;
    auto closeOne = [&open](auto session, std::string what) -> QCoro::Task<> {
      ++open;
      try {
        co_await session->close();
      } catch (const std::exception& error) {
        appLog().warning(what + " close failed: " + log::errorTypeName(error));
      }
      --open;
    };
    if (streams) closeOne(streams, "streams");
    if (voice) closeOne(voice, "voice");
    // Both closes run side by side under this one deadline. The loop waits with co_await in 10 ms
    // steps, which leaves the event loop free to carry them forward.
    const platform::Millis until = clock_.now() + kShutdownLimit;
    while (open > 0 && clock_.now() < until) co_await clock_.sleep(platform::Millis(10));
    if (open > 0)
      appLog().warning("voice and streams did not close within 3000 ms; quitting anyway");
  }
  if (probeLoader_) {
    // A probe still under way ends now; its helper gets its end of input and, past the grace,
    // the kill, so nothing of it outlives the quit.
    probeLoader_->stop();
    // One second longer than the other stages, 4 s with a limit of 3 s. The wait ends early only
    // when the probe has stopped and runningHelpers is down to zero.
    const platform::Millis until = clock_.now() + kShutdownLimit + platform::Millis(1000);
    while ((probeLoader_->running() || stream::runningHelpers() > 0) && clock_.now() < until)
      co_await clock_.sleep(platform::Millis(10));
  }
  {
    // At most 3 s for the detailed log's last upload.
    auto sent = std::make_shared<bool>(false);
    // The flag is shared because the upload may outlast the wait, and the coroutine then still
    // needs somewhere to write. It is set after a failure too, so a failed upload ends the wait at
    // once instead of using up the limit.
    [](DetailedLogs& logs, std::shared_ptr<bool> done) -> QCoro::Task<> {
      try {
        co_await logs.atExit();
      } catch (const std::exception& error) {
        appLog().warning("detailed log not sent at exit: " + log::errorTypeName(error));
      }
      *done = true;
    }(detailedLogs(), sent);
    const platform::Millis until = clock_.now() + kShutdownLimit;
    while (!*sent && clock_.now() < until) co_await clock_.sleep(platform::Millis(10));
  }
  calls().disposeSetupCheck();
  {
    // Calls into the native library still on their way (a setup check's probing) are answered
    // before the quit goes on: the steps that wait for them end with them.
    const auto library = native::NativeLibrary::current();
    const platform::Millis until = clock_.now() + kShutdownLimit;
    while (library && library->pending() > 0 && clock_.now() < until)
      co_await clock_.sleep(platform::Millis(10));
  }
  {
    // Reports sent just before the quit (a setup check's, a health finding's) are not dropped
    // half way: at most 3 s more for them.
    const platform::Millis until = clock_.now() + kShutdownLimit;
    // Tests the pointer instead of calling reports(), so a quit without any report does not build
    // the sender.
    while (reports_ && reports_->inFlight() > 0 && clock_.now() < until)
      co_await clock_.sleep(platform::Millis(10));
  }
  QObject::disconnect(std::exchange(messagesSub_, {}));
  QObject::disconnect(std::exchange(readyAgainSub_, {}));
  dispatcher_.reset();
  if (auto link = std::exchange(connection_, nullptr)) {
    // Unlike closeLink, this cuts every connection to the link and awaits its close, so onLink
    // hears nothing of it and shutdownFinished comes only afterwards. A failed close is logged and
    // the quit goes on.
    QObject::disconnect(link.get(), nullptr, this, nullptr);
    try {
      co_await link->close();
    } catch (const std::exception& error) {
      appLog().warning("link close failed: " + log::errorTypeName(error));
    }
  }
}

bool AppController::send(const proto::ClientMsg& message) {
  // Noted before the link check, so a chat message that is then dropped for want of a link counts
  // for the typing sender as well.
  if (const auto* m = std::get_if<proto::ClientMsgSend>(&message)) typingSender_.sent(m->channelId);
  if (!connection_) {
    appLog().fine("send dropped: no link");
    return false;
  }
  // False, here or above, tells the caller that the frame was not taken; nothing in this method
  // keeps it for a later try.
  return connection_->send(message);
}

// Gives null when logged out. The drafts are shared, so a pane may keep the old object after a
// logout, while the next login starts with a new one.
std::shared_ptr<AppController::ChatDrafts> AppController::chatDrafts() {
  if (!session_) return nullptr;
  if (!chatDrafts_) chatDrafts_ = std::make_shared<ChatDrafts>();
  return chatDrafts_;
}

void AppController::typingIn(std::int64_t channelId) {
  // The relay is off until the world model says otherwise. admit is asked last, so typing that
  // could not be sent anyway does not reach it.
  if (!worldModel_.world()->typingRelay || !connection_) return;
  if (!typingSender_.admit(channelId, typingTimer_.now())) return;
  send(proto::ClientTyping{channelId});
}

std::vector<std::string> AppController::typersIn(std::int64_t channelId) const {
  return state::typerNames(*worldModel_.world(), typing_.typers(channelId, typingTimer_.now()));
}

void AppController::setStreamProbe(std::optional<proto::Probe> probe) {
  streamProbe_ = std::move(probe);
  // The new probe must be stored first, because the stream session reads it back through its probe
  // callback. An empty probe means that the decoders are not known.
  if (streams_) streams_->probeChanged();
  emit changed();
}

// --- the stream session --------------------------------------------------------------------------

std::shared_ptr<StreamSession> AppController::makeStreamSession(
    const std::shared_ptr<VoiceSession>& voice) {
  // The callbacks hold the voice session and the probe loader weakly, so the stream session does
  // not keep a closed call alive. Once the voice session is gone, the call reads as a default
  // CallView and cues are dropped.
  const std::weak_ptr<VoiceSession> weakVoice = voice;
  const std::weak_ptr<ProbeLoader> loader = probeLoader_;
  StreamSession::Deps deps;
  deps.call = [weakVoice] {
    const auto v = weakVoice.lock();
    if (!v) return stream::CallView{};
    return stream::CallView{v->call().phase(), v->call().channel()};
  };
  deps.playCue = [weakVoice](sound::Cue cue) {
    if (const auto v = weakVoice.lock()) v->playCue(cue);
  };
  deps.inAppLive = capabilities_.headsetLive;
  deps.launcher = helperLauncher_;
  deps.livekitUrl = [this] { return livekitUrl(); };
  if (capabilities_.inAppWatch) deps.maxOpen = 1;
  deps.probeRetry = [loader] {
    if (const auto l = loader.lock()) l->voiceJoined();
  };
  deps.probe = [this] { return streamProbe_; };
  deps.writeSettings = [this](settings::AppSettings s) { updateSettings(std::move(s)); };
  deps.send = [this](const proto::ClientMsg& m) { send(m); };
  deps.settings = [this] { return settings_; };
  // Watching inside the app offers H.264 alone and does not ask the probe. Otherwise the probe's
  // list is used, and nothing is returned while there is no probe, which differs from an empty
  // list.
  deps.decoders = [this]() -> std::optional<std::vector<proto::VideoCodec>> {
    if (capabilities_.inAppWatch) return std::vector<proto::VideoCodec>{proto::VideoCodec::h264};
    if (!streamProbe_) return std::nullopt;
    return streamProbe_->decoders;
  };
  // The in-app host goes before the helper process. With neither, the opener is left as
  // StreamSession's dependencies set it by default.
  if (inAppHost_) {
    deps.opener = inAppHost_->opener();
  } else if (helperLauncher_) {
    deps.opener = stream::helperWatchOpener(helperLauncher_, QCoreApplication::applicationPid(),
                                            clock_, foreground_);
  }
  deps.sendWatchReport = [this](const stream::WatchReport& report) {
    reports().sendWatchReport(report.message, report.lines, report.gpu);
  };
  deps.world = [this] { return worldModel_.world(); };
  deps.appPid = QCoreApplication::applicationPid();
  auto session = std::make_shared<StreamSession>(std::move(deps), clock_);
  // The session follows the call of the same login.
  const std::weak_ptr<StreamSession> weakSession = session;
  connect(&voice->call(), &CallController::changed, this, [weakSession] {
    if (const auto s = weakSession.lock()) s->callChanged();
  });
  return session;
}

// --- frames --------------------------------------------------------------------------------------

bool AppController::known(const proto::Message& message) const {
  return controller::FrameDispatcher::known(*worldModel_.world(), message);
}

std::shared_ptr<controller::FrameDispatcher> AppController::makeDispatcher(
    std::shared_ptr<VoiceSession> voice, std::shared_ptr<StreamSession> streams) {
  // notices and presence are reached through their accessors, so the first frame that needs them
  // builds them. The serverError hook raises this object's signal, which is how AdminController
  // learns of a refusal.
  controller::FrameHooks hooks{
      .voiceNotices = [this](const controller::RoomsView& before, const controller::RoomsView& after,
                             bool ready) { notices().voiceNotices(before, after, ready); },
      .connected = [this](bool activities,
                          bool statuses) { presence().onReady(activities, statuses); },
      .alert = [this](const proto::Message&) { notices().alert(); },
      .mentioned = [this](const proto::Message& message,
                          state::MentionKind kind) { notices().mentioned(message, kind); },
      .serverError = [this](const proto::ServerError& error) { emit serverError(error); },
      .autoRejoin = [this](VoiceSession* v) { calls_->autoRejoin(v); },
      .maybeSetupCheck = [this] { calls_->maybeSetupCheck(); },
  };
  return std::make_shared<controller::FrameDispatcher>(
      controller::FrameModels{worldModel_, unread_, typing_, typingTimer_}, std::move(hooks),
      std::move(voice), std::move(streams));
}

void AppController::onServer(const proto::ServerMsg& frame) {
  // The local pointer keeps the dispatcher alive if the frame itself ends the session. Without a
  // session a temporary one, with no voice or streams, handles the frame against the same models.
  auto dispatcher = dispatcher_;
  if (!dispatcher) dispatcher = makeDispatcher(nullptr, nullptr);
  dispatcher->onFrame(frame);
}

// --- notices, presence, books and reports --------------------------------------------------------

controller::NoticeCenter& AppController::notices() {
  if (!notices_) {
    controller::NoticeHost host;
    host.capabilities = capabilities_;
    host.notifier = [this] { return notifier_; };
    // Switches, world and focus are asked for at the time of each notice, so changed settings
    // apply without building the center again; only the capabilities are copied.
    host.switches = [this] {
      return controller::NoticeSwitches{settings_.statusDnd, settings_.mentionNotify,
                                   settings_.flashTaskbar, settings_.voiceNotify,
                                   settings_.voiceNotifySound};
    };
    host.world = [this] { return worldModel_.world(); };
    host.focused = [this] { return unread_.focused(); };
    host.deafened = [this] { return voice_ && voice_->call().deafened(); };
    host.inCall = [this] { return inCall(); };
    host.playCue = [this](controller::NoticeCue cue) {
      // Cues are played by the voice session, so without one a notice makes no sound here.
      if (!voice_) return;
      voice_->playCue(cue == controller::NoticeCue::message ? sound::Cue::message
                                                       : sound::Cue::voiceActivity);
    };
    host.sessionEpoch = [this] { return sessionEpoch_; };
    host.openChannel = [this](std::int64_t id) { openChannel(id); };
    host.changed = [this] { emit changed(); };
    // Returned on each request, so these handlers may be set or changed after the center is built.
    host.onAlert = [this] { return onAlert; };
    host.onNotificationClick = [this] { return onNotificationClick; };
    notices_ = std::make_unique<controller::NoticeCenter>(std::move(host), clock_);
  }
  return *notices_;
}

controller::Presence& AppController::presence() {
  if (!presence_) {
    controller::PresenceHost host;
    host.world = [this] { return worldModel_.world(); };
    host.linkReady = [this] {
      return connection_ && connection_->state() == net::LinkState::ready;
    };
    host.send = [this](const proto::ClientMsg& m) { send(m); };
    host.inCall = [this] { return inCall(); };
    host.dnd = [this] { return settings_.statusDnd; };
    host.changed = [this] { emit changed(); };
    // The two sources are read once, when presence is built, so they have to be set before the
    // first use. idle is a bare pointer owned by idleSource_, which must not be replaced while
    // presence_ still uses it.
    host.sample = activitySource_;
    host.idle = idleSource_.get();
    presence_ = std::make_unique<controller::Presence>(std::move(host), clock_, settings_.shareActivity);
  }
  return *presence_;
}

controller::ProfileEditor& AppController::profileEditor() {
  if (!profileEditor_) {
    profileEditor_ = std::make_unique<controller::ProfileEditor>(
        controller::ProfileEditorDeps{.current = [this] { return worldModel_.world()->myProfile(); },
                                 .api = [this] { return apiOrOffline(); },
                                 .apply =
                                     [this](const proto::Profile& profile) {
                                       // The saved profile goes into the world model as if the
                                       // server had sent a profile update, so both ways of
                                       // changing it share one path.
                                       worldModel_.onMessage(proto::ServerProfileUpdated{profile});
                                     },
                                 .sessionEpoch = [this] { return sessionEpoch_; }},
        clock_);
  }
  return *profileEditor_;
}

// The client is made anew for each request, so the book uses the token of the session in force
// then and gets an exception when there is none.
controller::FeedbackBook& AppController::feedbackBook() {
  if (!feedbackBook_)
    feedbackBook_ = std::make_unique<controller::FeedbackBook>([this] { return apiOrOffline(); });
  return *feedbackBook_;
}

controller::InviteBook& AppController::inviteBook() {
  if (!inviteBook_) {
    inviteBook_ = std::make_unique<controller::InviteBook>(
        [this] { return apiOrOffline(); }, [] { return QDateTime::currentMSecsSinceEpoch(); });
  }
  return *inviteBook_;
}

// Uses api() rather than apiOrOffline(), so being logged out shows up here as an empty value and
// not as an exception.
controller::ControllerReports& AppController::reports() {
  if (!reports_) {
    reports_ = std::make_unique<controller::ControllerReports>(controller::ReportHost{
        .api = [this] { return api(); },
        .settings = [this] { return settings_; },
        .updateSettings = [this](settings::AppSettings s) { updateSettings(std::move(s)); },
        .osLine = [this] { return osLine(); },
        .now = [] { return std::chrono::system_clock::now(); }});
  }
  return *reports_;
}

void AppController::openChannel(std::int64_t channelId) {
  emit openRequest(channelId);
}

// Answers from the world model, not from the local call. It gives nothing while the server has not
// yet said who the user is.
std::optional<std::int64_t> AppController::myVoiceChannel() const {
  const auto& world = *worldModel_.world();
  if (!world.me) return std::nullopt;
  return world.voiceChannelOf(world.me->id);
}

// For callers that must know the outcome: a failed save is thrown to them, where updateSettings
// only logs it. The new settings are in force before the write and stay so if it fails.
QCoro::Task<> AppController::saveSettingsNow(settings::AppSettings settings) {
  setSettings(std::move(settings));
  QFuture<void> saved = settingsStore_.save(settings_);
  co_await saved;
  saved.waitForFinished();
}

void AppController::noteInput() {
  // Only an idle source that depends on the app to report input is told; with another source, or
  // none, the cast gives null and nothing happens.
  if (auto* idle = dynamic_cast<platform::AppInputIdle*>(idleSource_.get())) {
    idle->noteInput();
    presence().inputSeen();
  }
}

void AppController::offScreen(bool hidden) {
  auto* idle = dynamic_cast<platform::AppInputIdle*>(idleSource_.get());
  // A repeated report of the same state is ignored, so presence hears of a return only after the
  // app was really hidden.
  if (!idle || idle->hidden() == hidden) return;
  idle->offScreen(hidden);
  if (!hidden) presence().backOnScreen();
}

void AppController::setDnd(bool dnd) {
  if (settings_.statusDnd != dnd) {
    settings::AppSettings::With changes;
    changes.statusDnd = dnd;
    updateSettings(settings_.copyWith(changes));
  }
  // Presence reads the switch back from settings_, so it is asked only after the update above. The
  // check and the signal come even when the value did not change.
  presence().checkStatus();
  emit changed();
}

void AppController::onHistory(std::int64_t channel, const proto::HistoryResponse& page,
                              bool older) {
  controller::applyHistory(worldModel_, unread_, channel, page, older);
}

// --- settings ------------------------------------------------------------------------------------

void AppController::setSettings(settings::AppSettings settings) {
  // Muted channels and nicknames are kept per server, so both are picked anew for settings_.server
  // and replace the old sets whole; a channel no longer muted simply drops out. Assigning
  // settings_ directly would leave the two models behind. This neither saves nor raises changed.
  settings_ = std::move(settings);
  const auto muted = settings_.mutedIn(settings_.server);
  unread_.setMuted(state::IdSet(std::vector<std::int64_t>(muted.begin(), muted.end())));
  std::vector<std::pair<std::int64_t, std::string>> names;
  for (const auto& [user, name] : settings_.nicknamesIn(settings_.server))
    names.emplace_back(user, name);
  worldModel_.setNicknames(state::IdMap<std::string>(std::move(names)));
}

// The settings apply at once and are saved in the background. If the save fails, that is logged
// and the values in memory stay.
void AppController::updateSettings(settings::AppSettings settings) {
  setSettings(std::move(settings));
  // The future is a parameter and not a capture, because the coroutine outlives the lambda object,
  // and captures would be gone with it after the first wait.
  [](QFuture<void> saved) -> QCoro::Task<> {
    try {
      co_await saved;
      saved.waitForFinished();
    } catch (const std::exception& error) {
      appLog().warning("settings not saved: " + log::errorTypeName(error));
    }
  }(settingsStore_.save(settings_));
}

}  // namespace orvel::controller
