/*
 * The controller holds the app's signed-in state and carries it between the server link, the voice
 * and stream sessions, the settings and the interface. start() loads the settings and the stored
 * login and ends either on the login page or in open(), which builds one connection with its voice
 * and stream sessions. Frames from the link run through onServer() into the world model first and
 * then on to the notices, unread counts, voice and streams, while outgoing frames leave through
 * send(). dropSession() takes all of that down again and returns to the login page; shutdown()
 * does an awaited version for quitting. Settings changes pass through setSettings(), which also
 * refreshes the muted channels and nicknames of the current server, and changed() tells listeners
 * to read the state again.
 */
#include "boot/app_controller.hpp"

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorosignal.h>

#include <QDateTime>
#include <QTimer>
#include <cmath>
#include <map>
#include <set>

#include "boot/logging.hpp"
#include "proto/invite_link.hpp"

namespace orvel {

namespace {

const Logger& appLog() {
  static const Logger log("app");
  return log;
}

QString q(const std::string& text) {
  return QString::fromStdString(text);
}

// Gives the mode as text for the start-up log line. The switch has no default, so a compiler can
// warn when a mode is added; a value outside the enumerators falls through to "open".
std::string pttModeWire(PttMode mode) {
  switch (mode) {
    case PttMode::open:
      return "open";
    case PttMode::pushToTalk:
      return "push_to_talk";
    case PttMode::voiceActivity:
      return "voice_activity";
    case PttMode::pushToMute:
      return "push_to_mute";
  }
  return "open";
}

// The login page's sentence for a refused login.
QString apiErrorText(const net::ApiException& error, const QUrl& url) {
  // Known codes get fixed sentences; any other code shows the server's own message, or a plain
  // "Login failed." when that message is missing or empty.
  const QString& code = error.code();
  if (code == u"invalid_credentials" || code == u"unauthorized")
    return QStringLiteral("Wrong username or password.");
  if (code == u"network") {
    QString authority = url.host();
    // QUrl answers -1 when the address names no port, so the port appears only if it was typed or
    // stored.
    if (url.port() != -1) authority += QLatin1Char(':') + QString::number(url.port());
    return QStringLiteral("Cannot reach ") + authority + QLatin1Char('.');
  }
  if (code == u"invalid_invite")
    return QStringLiteral("That invite code is not valid or was already used.");
  if (code == u"username_taken") return QStringLiteral("That username is taken. Pick another one.");
  const QString message = error.message().value_or(QString());
  if (message.isEmpty()) return QStringLiteral("Login failed.");
  // The full stop is added blindly and doubled ones are folded afterwards: "name too long" becomes
  // "Name too long.", and "name too long." first becomes "Name too long.." and then the same
  // sentence.
  QString text = message.left(1).toUpper() + message.mid(1) + QLatin1Char('.');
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

double stepScale(int direction, double scale) {
  if (direction == 0) return 1.0;
  const double current = std::isfinite(scale) ? scale : 1.0;
  long steps = std::lround(current * 20);
  steps += direction < 0 ? -1 : 1;
  steps = std::clamp(steps, 16L, 30L);
  return static_cast<double>(steps) / 20;
}

// The settings still hold their defaults here, as nothing is read from disk before start().
// serverText_ is initialised from settings_, so settings_ has to be declared ahead of it in the
// class.
AppController::AppController(Capabilities capabilities, DetailedLogsIo& detailedLogsIo,
                             QNetworkAccessManager& http, std::string osVersion,
                             SessionStore& sessionStore, SettingsStore& settingsStore,
                             std::shared_ptr<HelperLauncher> helperLauncher,
                             std::shared_ptr<VoiceKit> voiceKit, Clock& clock, QObject* parent)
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
      serverText_(q(settings_.server)) {}

// A closing link is kept alive by its own coroutine and can outlive the controller. Cutting the
// signals here, before the members are destroyed, keeps a late one from running a handler on
// half-destroyed state.
AppController::~AppController() {
  if (connection_) QObject::disconnect(connection_.get(), nullptr, this, nullptr);
}

std::string AppController::osLine() const {
  std::string line = capabilities_.platform;
  if (!osVersion_.empty()) line += " " + osVersion_;
  if (capabilities_.headsetLive) line += " (Meta headset)";
  return line;
}

DetailedLogs& AppController::detailedLogs() {
  if (!detailedLogs_) detailedLogs_ = std::make_unique<DetailedLogs>(detailedLogsIo_);
  return *detailedLogs_;
}

// --- start ---------------------------------------------------------------------------------------

QCoro::Task<> AppController::start() {
  // Desktop builds always have the notification permission; nothing to read here.
  try {
    // A standard exception that gets past the inner steps is logged and leads to the login page,
    // so a failed start still leaves the user somewhere to act.
    co_await startInner();
  } catch (const std::exception& error) {
    appLog().severe("start failed, showing login: " + errorTypeName(error));
    route_ = AppRoute::login;
    emit changed();
  }
}

// The order matters: the settings come first because the autostart entry and the server text
// depend on them, and the stored session comes last because open() builds the voice session over
// settings that are already loaded.
QCoro::Task<> AppController::startInner() {
  bool loaded = false;
  try {
    auto loading = settingsStore_.load();
    setSettings(co_await std::move(loading));
    loaded = true;
  } catch (const std::exception& error) {
    appLog().warning("settings unreadable, using defaults: " + errorTypeName(error));
  }
  // Migration saves its result, so it is left out when the file could not be read; otherwise this
  // step would write migrated defaults over what is on the disk.
  if (loaded) {
    AppSettings next = settings_;
    if (voiceKit_ && voiceKit_->nativeHealth) next = next.withSetupCheckDecided();
    next = next.migrated(capabilities_.voiceChains);
    // Compared as a whole, so an ordinary start with nothing to migrate writes no settings file.
    if (!(next == settings_)) {
      appLog().info("voice defaults " + std::to_string(next.voiceDefaults) + ": " +
                    pttModeWire(next.pttMode));
      updateSettings(next);
    }
  }
  serverText_ = q(settings_.server);
  // Not awaited: the entry may take up to two seconds to answer, and the session must not wait for
  // it.
  healAutostart();
  detailedLogs().start();

  std::optional<Session> stored;
  try {
    auto loading = sessionStore_.load();
    stored = co_await std::move(loading);
  } catch (const SecureStoreError& error) {
    // Unreadable secret storage counts as having no stored login, so the user is asked to log in
    // instead of the start failing.
    appLog().warning("secret storage unreadable: " + error.code());
  }
  if (stored) {
    serverText_ = stored->server.toString();
    username_ = q(stored->username);
    // An empty token is what dropSession() stores on logout. The server and username still fill
    // the login page, but no link is opened.
    if (!stored->token.empty()) {
      open(*stored);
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
  // An address without a scheme gets https, then trailing slashes go: "host:8443/" ends up as
  // https on host, port 8443. Input that is only a scheme loses its slashes as well and fails the
  // host check below.
  if (!s.contains(QStringLiteral("://"))) s = QStringLiteral("https://") + s;
  while (s.endsWith(QLatin1Char('/'))) s.chop(1);
  const QUrl url(s, QUrl::StrictMode);
  if (!url.isValid() || url.host().isEmpty()) return std::nullopt;
  const QString scheme = url.scheme().toLower();
  if (scheme != u"http" && scheme != u"https") return std::nullopt;
  return url;
}

void AppController::clearLoginMessage() {
  // Listeners are told only when a message was really removed, so this can be called on each
  // keystroke without causing needless redraws.
  if (!loginError_ && !loginNotice_) return;
  loginError_.reset();
  loginNotice_.reset();
  emit changed();
}

// Checks the input locally and answers each mistake with its own sentence before any request is
// made. The text parameters are taken by value because the coroutine still needs them after its
// first suspension, when the caller's strings may be gone.
QCoro::Task<> AppController::login(QString server, QString username, QString password,
                                   bool registering, QString invite) {
  // A second press while an attempt is running is ignored. From here on every early exit emits
  // changed(), so the notice removed below disappears from the page too.
  if (loggingIn_) co_return;
  const auto url = normalizeServer(server);
  loginNotice_.reset();
  if (!url) {
    loginError_ = QStringLiteral("That is not a server address.");
    emit changed();
    co_return;
  }
  // Accepts a bare code or a whole invite link and keeps only the code.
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
  loggingIn_ = true;
  loginError_.reset();
  serverText_ = server;
  username_ = username;
  emit changed();
  auto trying = doLogin(*url, server, username, password, code);
  co_await std::move(trying);
  loggingIn_ = false;
}

// The steps run from essential to optional: the server's answer, the session in secure storage,
// the server address in the settings, and then the link. A failure in the first two ends the
// attempt with a message on the login page, while unsaved settings are only logged and the login
// goes on.
QCoro::Task<> AppController::doLogin(QUrl url, QString, QString username, QString password,
                                     std::string code) {
  try {
    const net::OrvelApi api = makeApi(url, std::nullopt);
    // Plain locals, and the call apart from the wait: this compiler mishandles temporaries of
    // a co_await expression.
    std::string user = username.toStdString();
    std::string secret = password.toStdString();
    proto::AuthResponse answer;
    // A non-empty invite code selects registration. Both requests answer with the same type, so
    // the rest of the path is shared.
    auto asking = code.empty() ? api.login(user, secret) : api.registerUser(code, user, secret);
    answer = co_await std::move(asking);
    Session session{url, answer.user.username, answer.token};
    auto saving = sessionStore_.save(session);
    co_await std::move(saving);
    AppSettings::With with;
    // Muted channels and nicknames are looked up by the server in the settings. It has to be the
    // new server before the link opens, or the first frames would meet the previous server's
    // entries.
    with.server = url.toString().toStdString();
    setSettings(settings_.copyWith(with));
    try {
      QFuture<void> saved = settingsStore_.save(settings_);
      co_await saved;
      // The future has finished by now, so this does not block; it is there to rethrow an
      // exception stored by the save, which the handler below then logs.
      saved.waitForFinished();
    } catch (const std::exception& error) {
      appLog().warning("settings not saved: " + errorTypeName(error));
    }
    // Cleared before open(), because open() emits changed() and listeners must not see a login
    // still in progress on the home route.
    loggingIn_ = false;
    open(std::move(session));
    co_return;
  } catch (const net::ApiException& error) {
    loginError_ = apiErrorText(error, url);
  } catch (const SecureStoreError& error) {
    appLog().warning("session not saved: " + error.code());
    loginError_ = QStringLiteral("Could not save the login on this computer.");
  } catch (const std::exception& error) {
    appLog().warning("login failed: " + errorTypeName(error));
    loginError_ = QStringLiteral("Login failed: ") + q(errorTypeName(error));
  }
  loggingIn_ = false;
  emit changed();
}

net::OrvelApi AppController::makeApi(const QUrl& server, std::optional<QString> token) const {
  return net::OrvelApi(server, http_, clock_, std::move(token));
}

std::optional<net::OrvelApi> AppController::api() const {
  if (!session_) return std::nullopt;
  return makeApi(session_->server, q(session_->token));
}

// Being logged out is reported as a network failure with status 0, so callers that already handle
// an unreachable server need no separate case for a missing session.
net::OrvelApi AppController::apiOrOffline() const {
  if (auto a = api()) return *a;
  throw net::ApiException(0, QStringLiteral("network"), QStringLiteral("Logged out."));
}

// Empty until the server has named its voice backend, and also when that backend is of another
// kind than LiveKit.
std::optional<std::string> AppController::livekitUrl() const {
  const auto& backend = worldModel_.world()->voiceBackend;
  if (!backend) return std::nullopt;
  if (const auto* livekit = std::get_if<proto::VoiceBackendLivekit>(&*backend)) return livekit->url;
  return std::nullopt;
}

bool AppController::inCall() const {
  return voice_ && voice_->call().phase() != CallPhase::idle;
}

// --- the session ---------------------------------------------------------------------------------

void AppController::open(Session session) {
  // Any earlier link and its sessions are let go first, so two never feed the same world model.
  // The new objects are then built and connected completely before the link starts on the last
  // line; starting it sooner could lose the first frames.
  closeLink();
  session_ = session;
  detailedLogs().setServer(true);
  detailedLogs().poll();
  serverText_ = session.server.toString();
  username_ = q(session.username);

  connection_ = std::make_shared<net::OrvelConnection>(session.server, q(session.token), clock_);
  // Sessions send through the controller and not straight to the link. A frame sent after the link
  // is gone is then dropped with a log line, and no session needs to hold the connection.
  const FrameSender sender = [this](const proto::ClientMsg& m) { send(m); };
  voice_ = std::make_shared<VoiceSession>(
      VoiceSession::Deps{
          .channelName = [this](std::int64_t id) -> std::string {
            // A channel the world does not know, for example one deleted meanwhile, is called
            // "voice" so the name is never empty.
            for (const auto& channel : worldModel_.world()->channels)
              if (channel.id == id) return channel.name;
            return "voice";
          },
          .kit = voiceKit_,
          .livekitUrl = [this] { return livekitUrl(); },
          .myVoiceChannel = [this] { return myVoiceChannel(); },
          .userName = [this](std::int64_t id) { return worldModel_.world()->nameOf(id); },
          .writeSettings = [this](AppSettings s) { updateSettings(std::move(s)); },
          .send = sender,
          .settings = [this] { return settings_; },
          .wallNow = {},
      },
      clock_);
  voice_->onRestartAndRejoin = [this](std::optional<std::string> game) {
    return restartAndRejoinCall(std::move(game));
  };
  // Taken weakly so the stream session does not keep the loader alive, and taken now: a loader set
  // after this point is not seen by this session. The start-up sets it before the controller
  // starts for that reason.
  std::weak_ptr<ProbeLoader> loader = probeLoader_;
  streams_ = std::make_shared<StreamSession>(
      StreamSession::Deps{helperLauncher_, [this] { return streamProbe_; }, sender,
                          [loader] {
                            if (auto l = loader.lock()) l->voiceJoined();
                          }});

  net::OrvelConnection* link = connection_.get();
  messagesSub_ = connect(link, &net::OrvelConnection::message, this, &AppController::onServer);
  // The weak pointer lets the voice session end in closeLink() even if the signal's lambda still
  // exists; a signal arriving later then does nothing.
  const std::weak_ptr<VoiceSession> voice = voice_;
  readyAgainSub_ = connect(link, &net::OrvelConnection::readyAgain, this, [voice] {
    if (auto v = voice.lock()) v->onReadyAgain();
  });
  // This connection is not stored for a later disconnect like the two above. The captured pointer
  // identifies the sender instead, and onLink() ignores a link that is no longer the current one.
  connect(link, &net::OrvelConnection::changed, this, [this, link] { onLink(link); });

  route_ = AppRoute::home;
  emit changed();
  if (updates_) updates_->start();
  link->start();
}

// A refused login goes to sessionRejected(), which emits changed() through dropSession(), hence
// the early return. In any other state but ready, presence is told that the link is lost before
// listeners are.
void AppController::onLink(net::OrvelConnection* link) {
  if (link != connection_.get()) return;
  const net::LinkState state = link->state();
  if (state == net::LinkState::loggedOut) {
    sessionRejected();
    return;
  }
  if (state != net::LinkState::ready) presence().onLinkLost();
  emit changed();
}

void AppController::closeLink() {
  // Each member is emptied before its object is closed, so code called back during the close finds
  // no session. The closes are started, not awaited. connection_ is still set while streams and
  // voice begin theirs, so a frame they send before first suspending can still leave.
  if (auto streams = std::exchange(streams_, nullptr)) {
    // The object is passed as a parameter, not captured: a parameter is copied into the coroutine
    // and keeps the object alive until the close ends, while the captures of this temporary lambda
    // would vanish with the statement.
    [](std::shared_ptr<StreamSession> s) -> QCoro::Task<> { co_await s->close(); }(streams);
  }
  if (auto voice = std::exchange(voice_, nullptr)) {
    [](std::shared_ptr<VoiceSession> v) -> QCoro::Task<> { co_await v->close(); }(voice);
  }
  auto link = std::exchange(connection_, nullptr);
  // Uses the member and not presence(), which would create the object just to tell it about a lost
  // link.
  if (presence_) presence_->onLinkLost();
  QObject::disconnect(std::exchange(messagesSub_, {}));
  QObject::disconnect(std::exchange(readyAgainSub_, {}));
  if (link) {
    // The link lives on until its close completed; its state changes are ignored by identity.
    [](std::shared_ptr<net::OrvelConnection> c) -> QCoro::Task<> { co_await c->close(); }(link);
  }
}

void AppController::sessionRejected() {
  // Without a session there is nothing to drop, so a repeated refusal does not overwrite the login
  // page's message.
  if (!session_) return;
  dropSession(QStringLiteral("Please log in again."));
}

// Clears everything tied to the session and shows the login page, with the notice if there is one.
// The epoch goes up first: the notices and the profile editor can read it, so work begun in the
// old session can be told from work of the next.
QCoro::Task<> AppController::dropSession(std::optional<QString> notice) {
  ++sessionEpoch_;
  const std::optional<Session> was = session_;
  // Must come before session_ is reset below, as api() answers nothing without a session and the
  // logs would lose their way to the server.
  detailedLogs().setServer(api().has_value());
  detailedLogs().loggedOut();
  closeLink();
  session_.reset();
  worldModel_.reset();
  unread_.reset();
  typingTimer_.cancel();
  typing_.reset();
  typingSender_.reset();
  // The notices' cooldowns start afresh; the books forget the session.
  if (notices_) notices_->loggedOut();
  if (profileEditor_) profileEditor_->reset();
  if (feedbackBook_) feedbackBook_->clear();
  if (inviteBook_) inviteBook_->clear();
  loginError_.reset();
  loginNotice_ = std::move(notice);
  route_ = AppRoute::login;
  emit changed();
  // The login page is already shown when this write starts, so slow secret storage does not hold
  // it back. The stored entry keeps the server and name, which fill the page at the next start,
  // and loses only the token.
  if (was) {
    try {
      // The call and the wait apart: this compiler mishandles temporaries of a co_await
      // expression.
      auto saving = sessionStore_.save(Session{was->server, was->username, ""});
      co_await std::move(saving);
    } catch (const SecureStoreError& error) {
      appLog().warning("session not cleared: " + error.code());
    }
  }
}

// Runs the work once however often it is called. A call during the shutdown waits for the
// finishing signal, and a call after it returns at once, so every caller resumes only when the
// work is done.
QCoro::Task<> AppController::shutdown() {
  if (shutdownDone_) co_return;
  if (shutdownStarted_) {
    co_await qCoro(this, &AppController::shutdownFinished);
    co_return;
  }
  shutdownStarted_ = true;
  co_await shutdownNow();
  shutdownDone_ = true;
  emit shutdownFinished();
}

// Voice and streams close first, while the link is still there for their last frames. The detailed
// log has its turn next, and the link goes last. Each part catches its own failures so that one of
// them cannot keep the others from closing.
QCoro::Task<> AppController::shutdownNow() {
  auto streams = std::exchange(streams_, nullptr);
  auto voice = std::exchange(voice_, nullptr);
  if (streams || voice) {
    int open = 0;
    auto closeOne = [&open](auto session, std::string what) -> QCoro::Task<> {
      // A QCoro task runs at once up to its first suspension, so the count is already raised when
      // the calls below return and the waiting loop sees it.
      ++open;
      try {
        co_await session->close();
      } catch (const std::exception& error) {
        appLog().warning(what + " close failed: " + errorTypeName(error));
      }
      --open;
    };
    if (streams) closeOne(streams, "streams");
    if (voice) closeOne(voice, "voice");
    const Millis until = clock_.now() + kShutdownLimit;
    while (open > 0 && clock_.now() < until) co_await clock_.sleep(Millis(10));
    if (open > 0)
      appLog().warning("voice and streams did not close within 3000 ms; quitting anyway");
  }
  try {
    co_await detailedLogs().atExit();
  } catch (const std::exception& error) {
    appLog().warning("detailed log not sent at exit: " + errorTypeName(error));
  }
  QObject::disconnect(std::exchange(messagesSub_, {}));
  QObject::disconnect(std::exchange(readyAgainSub_, {}));
  if (auto link = std::exchange(connection_, nullptr)) {
    QObject::disconnect(link.get(), nullptr, this, nullptr);
    try {
      co_await link->close();
    } catch (const std::exception& error) {
      appLog().warning("link close failed: " + errorTypeName(error));
    }
  }
}

void AppController::send(const proto::ClientMsg& message) {
  // The typing state is updated before the link check, so a sent message ends the typing notice of
  // its channel even when the frame itself is dropped.
  if (const auto* m = std::get_if<proto::ClientMsgSend>(&message)) typingSender_.sent(m->channelId);
  if (!connection_) {
    appLog().fine("send dropped: no link");
    return;
  }
  connection_->send(message);
}

// The probe is kept as well as announced: a stream session reads it through its callback, so one
// opened later finds it without a new probe.
void AppController::setStreamProbe(std::optional<proto::Probe> probe) {
  streamProbe_ = std::move(probe);
  if (streams_) streams_->probeChanged();
  emit changed();
}

// --- frames --------------------------------------------------------------------------------------

bool AppController::known(const proto::Message& message) const {
  const state::ChannelLog* log = worldModel_.world()->logs.find(message.channelId);
  return log && log->messages.find(message.id) != nullptr;
}

void AppController::onServer(const proto::ServerMsg& frame) {
  // Hold this session's sessions: a frame handler may drop the session midway.
  const auto voice = voice_;
  const auto streams = streams_;

  // known() is asked before the world model takes the frame in. A message delivered twice is found
  // in its channel log the second time and so raises neither the unread count nor an alert again.
  std::optional<proto::Message> fresh;
  if (const auto* m = std::get_if<proto::ServerMsgNew>(&frame); m && !known(m->message))
    fresh = m->message;

  // Voice notices come from comparing the rooms before and after the frame, so this copy has to be
  // taken ahead of the update.
  const auto before = state::roomsOf(*worldModel_.world());
  worldModel_.onMessage(frame);
  const bool isReady = std::holds_alternative<proto::ServerReady>(frame);

  // A failure in the notices is contained here; the unread counts and the voice and stream
  // sessions below must still receive the frame.
  try {
    const auto after = state::roomsOf(*worldModel_.world());
    // A ready frame is passed on even with equal rooms, flagged as such, so the notice centre can
    // tell a fresh start or reconnection from people moving about.
    if (isReady || !state::sameRooms(before, after)) notices().voiceNotices(before, after, isReady);
  } catch (const std::exception& error) {
    appLog().log(LogLevel::warning,
                 "voice notices failed: " + errorTypeName(error) + " " + error.what(),
                 error.what());
  }

  if (isReady) {
    const auto& world = *worldModel_.world();
    presence().onReady(world.activitiesSupported, world.statusesSupported);
  }

  const auto& me = worldModel_.world()->me;
  // Empty until the server has said who we are. Comparing a user id with an empty optional gives
  // unequal, so until then each typing frame counts as someone else's.
  const std::optional<std::int64_t> myId = me ? std::optional(me->id) : std::nullopt;
  if (const auto* t = std::get_if<proto::ServerTyping>(&frame); t && t->user != myId) {
    typing_.onTyping(t->channelId, t->user, typingTimer_.now());
    typingTimer_.follow();
  } else if (const auto* p = std::get_if<proto::ServerPresence>(&frame); p && !p->online) {
    typing_.onOffline(p->user.id);
  }

  if (fresh) {
    // A message ends its author's typing line at once instead of leaving it to time out.
    typing_.onMessage(fresh->channelId, fresh->authorId);
    const auto kind = state::mentionOf(*fresh, me);
    // A mention breaks through a mute. In a muted channel a plain message causes nothing, while a
    // mention causes both the alert and the mention notice. If that channel is open in a focused
    // window, the mention notice is left out, since the user is looking at it.
    if (unread_.onNew(*fresh, myId, kind.has_value())) {
      if (kind || !unread_.isMuted(fresh->channelId)) alert(*fresh);
      if (kind && !(unread_.focused() && unread_.openChannel() == fresh->channelId))
        mentioned(*fresh, *kind);
    }
  }

  if (voice) voice->onServer(frame);
  if (streams) streams->onServer(frame);
  if (const auto* e = std::get_if<proto::ServerError>(&frame)) {
    emit serverError(*e);
    if (const auto problem = state::adminProblemOf(*e)) emit adminProblem(q(*problem));
  }
  if (isReady) {
    // Runs after the voice session has handled the same ready frame, because its rejoin offer is
    // asked for. The set-up check comes second: it does not open during a call, so a call already
    // rejoined takes precedence.
    autoRejoin(voice.get());
    maybeSetupCheck();
  }
}

void AppController::alert(const proto::Message&) {
  notices().alert();
}

void AppController::mentioned(const proto::Message& message, state::MentionKind kind) {
  notices().mentioned(message, kind);
}

// --- notices, presence, books and reports --------------------------------------------------------

state::NoticeCenter& AppController::notices() {
  // Made at first use. Apart from the capabilities, which are copied, the host hands over
  // functions that read the controller when called, so later changes to settings, notifier or
  // callbacks take effect without rebuilding it.
  if (!notices_) {
    state::NoticeHost host;
    host.capabilities = capabilities_;
    host.notifier = [this] { return notifier_; };
    host.switches = [this] {
      return state::NoticeSwitches{settings_.statusDnd, settings_.mentionNotify,
                                   settings_.flashTaskbar, settings_.voiceNotify,
                                   settings_.voiceNotifySound};
    };
    host.world = [this] { return worldModel_.world(); };
    host.focused = [this] { return unread_.focused(); };
    host.deafened = [this] { return voice_ && voice_->call().deafened(); };
    host.inCall = [this] { return inCall(); };
    host.playCue = [this](state::NoticeCue cue) {
      // Cues are played by the voice session, so without one the notice stays silent.
      if (!voice_) return;
      voice_->playCue(cue == state::NoticeCue::message ? sound::Cue::message
                                                       : sound::Cue::voiceActivity);
    };
    host.sessionEpoch = [this] { return sessionEpoch_; };
    host.openChannel = [this](std::int64_t id) { openChannel(id); };
    host.changed = [this] { emit changed(); };
    host.onAlert = [this] { return onAlert; };
    host.onNotificationClick = [this] { return onNotificationClick; };
    notices_ = std::make_unique<state::NoticeCenter>(std::move(host), clock_);
  }
  return *notices_;
}

// Made at first use. The world, link and do-not-disturb state are read live, but the activity
// sampler, the idle source and the sharing switch are taken once.
state::Presence& AppController::presence() {
  if (!presence_) {
    state::PresenceHost host;
    host.world = [this] { return worldModel_.world(); };
    host.linkReady = [this] {
      return connection_ && connection_->state() == net::LinkState::ready;
    };
    host.send = [this](const proto::ClientMsg& m) { send(m); };
    host.inCall = [this] { return inCall(); };
    host.dnd = [this] { return settings_.statusDnd; };
    host.changed = [this] { emit changed(); };
    // These two sources must be set before the first call of presence(), as the start-up does. The
    // idle source is passed as a plain pointer and stays owned by the controller.
    host.sample = activitySource_;
    host.idle = idleSource_.get();
    presence_ = std::make_unique<state::Presence>(std::move(host), clock_, settings_.shareActivity);
  }
  return *presence_;
}

state::ProfileEditor& AppController::profileEditor() {
  if (!profileEditor_) {
    profileEditor_ = std::make_unique<state::ProfileEditor>(
        state::ProfileEditorDeps{.current = [this] { return worldModel_.world()->myProfile(); },
                                 .api = [this] { return apiOrOffline(); },
                                 .apply =
                                     [this](const proto::Profile& profile) {
                                       // The saved profile is fed in as if the server had
                                       // announced it, so the world has one path for profile
                                       // changes whoever made them.
                                       worldModel_.onMessage(proto::ServerProfileUpdated{profile});
                                     },
                                 .sessionEpoch = [this] { return sessionEpoch_; }},
        clock_);
  }
  return *profileEditor_;
}

state::FeedbackBook& AppController::feedbackBook() {
  if (!feedbackBook_)
    feedbackBook_ = std::make_unique<state::FeedbackBook>([this] { return apiOrOffline(); });
  return *feedbackBook_;
}

state::InviteBook& AppController::inviteBook() {
  if (!inviteBook_) {
    inviteBook_ = std::make_unique<state::InviteBook>(
        [this] { return apiOrOffline(); }, [] { return QDateTime::currentMSecsSinceEpoch(); });
  }
  return *inviteBook_;
}

state::ControllerReports& AppController::reports() {
  // Reports get the optional api() where the books and the profile editor get the throwing one, so
  // being logged out reaches them as an empty value and not as an exception.
  if (!reports_) {
    reports_ = std::make_unique<state::ControllerReports>(
        state::ReportHost{.api = [this] { return api(); },
                          .settings = [this] { return settings_; },
                          .updateSettings = [this](AppSettings s) { updateSettings(std::move(s)); },
                          .osLine = [this] { return osLine(); },
                          .now = [] { return std::chrono::system_clock::now(); }});
  }
  return *reports_;
}

void AppController::openChannel(std::int64_t channelId) {
  emit openRequest(channelId);
}

std::optional<std::int64_t> AppController::myVoiceChannel() const {
  const auto& world = *worldModel_.world();
  if (!world.me) return std::nullopt;
  return world.voiceChannelOf(world.me->id);
}

// --- call operations -----------------------------------------------------------------------------

QCoro::Task<> AppController::saveSettingsNow(AppSettings settings) {
  // Unlike updateSettings(), this waits for the file and lets a failed save reach the caller. A
  // restart needs that: the next process can only read what is already on the disk.
  setSettings(std::move(settings));
  QFuture<void> saved = settingsStore_.save(settings_);
  co_await saved;
  saved.waitForFinished();
}

QCoro::Task<> AppController::restartAndRejoinCall(std::optional<std::string> game) {
  if (!restart_) co_return;
  appLog().info("restart: Orvel restarts to rejoin the call");
  auto restarting = voice::restartAndRejoin(
      std::move(game), restart_, [this](AppSettings s) { return saveSettingsNow(std::move(s)); },
      settings_);
  co_await std::move(restarting);
}

// Acts on the first ready frame of the process only; later reconnections return at once. The
// changed settings are saved even when no rejoin follows, so a request left by a restart is not
// kept for another start.
void AppController::autoRejoin(VoiceSession* voice) {
  if (autoRejoinDone_) return;
  autoRejoinDone_ = true;
  const bool offered = voice && voice->rejoinOffer().has_value();
  const voice::AutoRejoinStep step = voice::autoRejoinStep(settings_, offered);
  if (!(step.settings == settings_)) updateSettings(step.settings);
  if (!step.rejoin) return;
  appLog().info("restart: joining the voice channel again");
  // The health record is marked before the rejoin so that the new call can already see that it
  // follows a restart, and for which game.
  if (auto* health = voice->health()) {
    health->afterRestart = true;
    health->restartGame = step.game;
  }
  voice->rejoin();
}

void AppController::maybeSetupCheck() {
  // Zero means the check has not been completed yet; finishSetupCheck() stores 1, which keeps it
  // from opening by itself again.
  if (capabilities_.audioHealth && settings_.setupCheck == 0) openSetupCheck();
}

void AppController::openSetupCheck() {
  // At most one check exists at a time, and none starts during a call or without access to the
  // audio health.
  if (!voiceKit_ || !voiceKit_->healthAccess || setupCheck_ || inCall()) return;
  // The check's probing is not part of this build without its factory.
  if (!setupCheckFactory_) return;
  voice::SetupCheck::Deps deps{
      .done = [this] { finishSetupCheck(); },
      .healthAccess = voiceKit_->healthAccess,
      .recordChange =
          [this](WindowsChange change) {
            // Read from the settings when the change happens, not when the check opened, so
            // changes recorded one after another add up. undoWindowsChange() later works from this
            // list.
            auto changes = settings_.windowsChanges;
            changes.push_back(std::move(change));
            AppSettings::With with;
            with.windowsChanges = std::move(changes);
            updateSettings(settings_.copyWith(with));
          },
      .report =
          [this](std::string kind, std::string text, std::vector<std::string> lines) {
            reports().sendSetupReport(kind, text, lines);
          },
      .chooseInput =
          [this](std::optional<std::string> deviceId) {
            // With a session the choice goes through it so that a device change reaches the voice
            // side; without one only the setting is stored.
            if (voice_) {
              voice_->setInputDevice(std::move(deviceId));
              return;
            }
            AppSettings::With with;
            with.inputDevice = std::move(deviceId);
            updateSettings(settings_.copyWith(with));
          },
  };
  // The check is stored before it starts, because it may call its done callback at any time and
  // finishSetupCheck() expects to find it there.
  setupCheck_ = setupCheckFactory_(std::move(deps));
  if (!setupCheck_) return;
  emit changed();
  setupCheck_->start();
}

// The admin actions only send a request and change nothing locally. A refusal comes back as an
// error frame, which onServer() turns into adminProblem() when it has a sentence for it.
void AppController::adminKick(std::int64_t user) {
  send(proto::ClientVoiceKick{user});
}
void AppController::adminMute(std::int64_t user) {
  send(proto::ClientVoiceMute{user});
}
void AppController::setAdmin(std::int64_t user, bool on) {
  send(proto::ClientSetAdmin{user, on});
}

void AppController::noteInput() {
  // Only the idle source fed by the app's own input needs this. With the desktop-wide source the
  // cast gives null and the call does nothing.
  if (auto* idle = dynamic_cast<AppInputIdle*>(idleSource_.get())) {
    idle->noteInput();
    presence().inputSeen();
  }
}

void AppController::offScreen(bool hidden) {
  auto* idle = dynamic_cast<AppInputIdle*>(idleSource_.get());
  // Repeated reports of the same state are dropped, so presence hears of a return only on a real
  // change from hidden to shown.
  if (!idle || idle->hidden() == hidden) return;
  idle->offScreen(hidden);
  if (!hidden) presence().backOnScreen();
}

// The setting is changed before presence checks the status, since presence reads the switch from
// the settings. The check runs even when the value is unchanged.
void AppController::setDnd(bool dnd) {
  if (settings_.statusDnd != dnd) {
    AppSettings::With changes;
    changes.statusDnd = dnd;
    updateSettings(settings_.copyWith(changes));
  }
  presence().checkStatus();
  emit changed();
}

// Fetching the newest page again after a gap can bring messages that never came as frames; these
// are counted as unread here. In a page of 50 with 45 already in the log and 2 of our own, 3 are
// new. Older pages and a channel's first load count as zero, because scrolling back is not news.
void AppController::onHistory(std::int64_t channel, const proto::HistoryResponse& page,
                              bool older) {
  std::int64_t fresh = 0;
  std::int64_t mentions = 0;
  const auto& world = *worldModel_.world();
  if (const state::ChannelLog* log = world.logs.find(channel); !older && log && log->loaded) {
    for (const auto& message : page.messages) {
      if (world.me && message.authorId == world.me->id) continue;
      if (log->messages.find(message.id)) continue;
      ++fresh;
      if (state::mentionOf(message, world.me)) ++mentions;
    }
  }
  // The counting above must be finished by now: once the page is merged, each of its messages
  // would be found in the log.
  worldModel_.onHistory(channel, page, older);
  unread_.onRefetched(channel, fresh, mentions);
}

// --- settings ------------------------------------------------------------------------------------

void AppController::setSettings(AppSettings settings) {
  // Changes the settings in memory only and refreshes what is derived from them for the current
  // server. Saving is left to the caller or to updateSettings().
  settings_ = std::move(settings);
  const auto muted = settings_.mutedIn(settings_.server);
  unread_.setMuted(state::IdSet(std::vector<std::int64_t>(muted.begin(), muted.end())));
  std::vector<std::pair<std::int64_t, std::string>> names;
  for (const auto& [user, name] : settings_.nicknamesIn(settings_.server))
    names.emplace_back(user, name);
  worldModel_.setNicknames(state::IdMap<std::string>(std::move(names)));
}

// The new settings are in force at once and the file follows in the background. A failed save is
// logged and not undone. Callers emit changed() themselves, so several steps can share one signal.
void AppController::updateSettings(AppSettings settings) {
  setSettings(std::move(settings));
  [](QFuture<void> saved) -> QCoro::Task<> {
    try {
      co_await saved;
      saved.waitForFinished();
    } catch (const std::exception& error) {
      appLog().warning("settings not saved: " + errorTypeName(error));
    }
  }(settingsStore_.save(settings_));
}

void AppController::setUiScale(double scale) {
  // Compared after snapping, so a slider moving within one step neither saves nor redraws.
  const double snapped = snapScale(scale);
  if (snapped == settings_.uiScale) return;
  AppSettings::With with;
  with.uiScale = snapped;
  updateSettings(settings_.copyWith(with));
  emit changed();
}

void AppController::stepUiScale(int direction) {
  setUiScale(stepScale(direction, settings_.uiScale));
}

bool AppController::channelMuted(std::int64_t channel) const {
  return settings_.mutedIn(settings_.server).contains(channel);
}

void AppController::setChannelMuted(std::int64_t channel, bool muted) {
  auto set = settings_.mutedIn(settings_.server);
  if (set.contains(channel) == muted) return;
  if (muted)
    set.insert(channel);
  else
    set.erase(channel);
  updateSettings(settings_.withMuted(settings_.server, set));
  appLog().info("channel " + std::to_string(channel) + " " + (muted ? "muted" : "unmuted"));
  emit changed();
}

void AppController::setNickname(std::int64_t user, std::optional<std::string> nickname) {
  const AppSettings next = settings_.withNickname(settings_.server, user, nickname);
  // The resulting name tables are compared and not the raw input, so removing a nickname that was
  // never set causes no save.
  if (next.nicknamesIn(settings_.server) == settings_.nicknamesIn(settings_.server)) return;
  updateSettings(next);
  appLog().info("nickname " + std::to_string(user) + " " + (nickname ? "set" : "removed"));
  emit changed();
}

void AppController::setStreamSettings(const StreamSettings& streaming) {
  if (&streaming == &settings_.streaming) return;
  AppSettings::With with;
  with.streaming = streaming;
  // The stream session saves through updateSettings once it passes settings to running streams.
  updateSettings(settings_.copyWith(with));
  emit changed();
}

// The two member pointers must name the same setting: the first reads the present value, the
// second fills the matching field of the change. An unchanged value is neither saved nor
// announced.
void AppController::setFlag(bool AppSettings::*field, bool value,
                            std::optional<bool> AppSettings::With::*with) {
  if (settings_.*field == value) return;
  AppSettings::With changes;
  changes.*with = value;
  updateSettings(settings_.copyWith(changes));
  emit changed();
}

void AppController::setShowActivity(bool v) {
  setFlag(&AppSettings::showActivity, v, &AppSettings::With::showActivity);
}
void AppController::setShareActivity(bool v) {
  // Does not use setFlag(), because presence has to hear the value even when the stored setting
  // already matches.
  if (settings_.shareActivity != v) {
    AppSettings::With changes;
    changes.shareActivity = v;
    updateSettings(settings_.copyWith(changes));
  }
  presence().setShareActivity(v);
  emit changed();
}
void AppController::setFlashTaskbar(bool v) {
  setFlag(&AppSettings::flashTaskbar, v, &AppSettings::With::flashTaskbar);
}
void AppController::setMentionNotify(bool v) {
  setFlag(&AppSettings::mentionNotify, v, &AppSettings::With::mentionNotify);
}
void AppController::setVoiceNotify(bool v) {
  setFlag(&AppSettings::voiceNotify, v, &AppSettings::With::voiceNotify);
}
void AppController::setVoiceNotifySound(bool v) {
  setFlag(&AppSettings::voiceNotifySound, v, &AppSettings::With::voiceNotifySound);
}
void AppController::setMuteOnLock(bool v) {
  setFlag(&AppSettings::muteOnLock, v, &AppSettings::With::muteOnLock);
}

void AppController::finishSetupCheck() {
  // The member is emptied first, so listeners of changed() no longer see a running check while the
  // object lives on for its own return.
  auto check = std::exchange(setupCheck_, nullptr);
  if (settings_.setupCheck != 1) {
    AppSettings::With with;
    with.setupCheck = std::int64_t{1};
    updateSettings(settings_.copyWith(with));
  }
  emit changed();
  // The check calls this from inside itself: it is disposed once it has returned.
  if (check) QTimer::singleShot(0, [check] { check->dispose(); });
}

// Remembers whether the lock did the muting, so unlocking reverses only that. A live microphone is
// muted on lock and opened again on unlock; one the user had muted before is left muted. A
// deafened user is not touched either way.
void AppController::onScreenLock(bool locked) {
  if (locked) {
    mutedByLock_ = false;
    if (settings_.muteOnLock && voice_ && voice_->call().phase() != CallPhase::idle &&
        !voice_->call().muted() && !voice_->call().deafened()) {
      voice_->call().setMuted(true);
      mutedByLock_ = true;
      appLog().info("screen locked: microphone muted");
    }
    return;
  }
  if (!mutedByLock_) return;
  mutedByLock_ = false;
  if (voice_ && voice_->call().muted() && !voice_->call().deafened()) {
    voice_->call().setMuted(false);
    appLog().info("screen unlocked: microphone unmuted");
  }
}

QCoro::Task<UndoResult> AppController::undoWindowsChange(WindowsChange change) {
  if (!voiceKit_ || !voiceKit_->healthAccess) co_return UndoResult::failed;
  // The copy keeps the access object alive while the coroutine waits.
  const auto access = voiceKit_->healthAccess;
  auto undoing = undoChange(change, *access);
  const UndoResult result = co_await std::move(undoing);
  if (result != UndoResult::failed) {
    auto left = withoutChange(settings_.windowsChanges, change);
    // The list is read again after the wait, so changes recorded meanwhile are kept, and it is
    // saved only when an entry was really removed. A failed undo keeps its entry and can be tried
    // again.
    if (left.size() < settings_.windowsChanges.size()) {
      AppSettings::With with;
      with.windowsChanges = std::move(left);
      updateSettings(settings_.copyWith(with));
      emit changed();
    }
  }
  co_return result;
}

// --- autostart -----------------------------------------------------------------------------------

QCoro::Task<> AppController::writeAutostart(std::function<QCoro::Task<>(Autostart&)> step) {
  if (!autostart_) co_return;
  // Tickets make the steps run one at a time in the order of the calls, so quick toggling ends
  // with the last choice. With none running, the first caller gets ticket 0 and goes ahead; a
  // second gets 1 and waits until the done count reaches 1.
  const int ticket = autostartQueued_++;
  while (autostartDone_ != ticket) co_await qCoro(this, &AppController::autostartStepDone);
  try {
    auto writing = step(*autostart_);
    co_await std::move(writing);
    // The state shown is read back from the system after each step and not assumed from the value
    // written. A failure leaves it unknown.
    auto reading = autostart_->enabled();
    autostartState_ = co_await std::move(reading);
  } catch (const std::exception& error) {
    autostartState_.reset();
    if (!autostartWarned_) {
      autostartWarned_ = true;
      appLog().warning("autostart not written: " + errorTypeName(error) + " " + error.what());
    }
  }
  // Must be reached after a failed step too, which is why exceptions are caught above; otherwise
  // every later ticket would wait forever.
  ++autostartDone_;
  emit changed();
  emit autostartStepDone();
}

QCoro::Task<> AppController::setRunAtStartup(bool value) {
  if (settings_.runAtStartup != value) {
    AppSettings::With with;
    with.runAtStartup = value;
    updateSettings(settings_.copyWith(with));
    emit changed();
  }
  // Taken before the step is queued, so the entry is written with the tray choice in force at this
  // call.
  const bool inTray = settings_.startInTray;
  auto step = writeAutostart([value, inTray](Autostart& a) { return a.set(value, inTray); });
  co_await std::move(step);
}

QCoro::Task<> AppController::setStartInTray(bool value) {
  if (settings_.startInTray != value) {
    AppSettings::With with;
    with.startInTray = value;
    updateSettings(settings_.copyWith(with));
    emit changed();
  }
  // Without run at start-up there is no entry to adjust; the stored choice is used when one is
  // next written.
  if (!settings_.runAtStartup) co_return;
  auto step = writeAutostart([value](Autostart& a) -> QCoro::Task<> {
    auto healing = a.heal(value);
    co_await std::move(healing);
  });
  co_await std::move(step);
}

QCoro::Task<> AppController::refreshAutostart() {
  // An empty step is enough, since writeAutostart() reads the entry's state after each step;
  // queueing it keeps the reading from landing in the middle of a write.
  auto step = writeAutostart([](Autostart&) -> QCoro::Task<> { co_return; });
  co_await std::move(step);
}

QCoro::Task<> AppController::healAutostart() {
  if (!autostart_) co_return;
  // Shared with the step: past the time limit the step is left to finish on its own.
  struct Heal {
    bool finished = false;
    std::optional<std::string> failure;
    std::optional<bool> enabled;
  };
  const auto heal = std::make_shared<Heal>();
  [](std::shared_ptr<Autostart> a, bool run, bool inTray,
     std::shared_ptr<Heal> out) -> QCoro::Task<> {
    try {
      // The entry is rewritten only when the user wants it, while its state is read in either
      // case.
      if (run) {
        auto healing = a->heal(inTray);
        if (co_await std::move(healing)) appLog().info("autostart command rewritten for this exe");
      }
      auto reading = a->enabled();
      out->enabled = co_await std::move(reading);
    } catch (const std::exception& error) {
      out->failure = errorTypeName(error) + " " + error.what();
    }
    out->finished = true;
  }(autostart_, settings_.runAtStartup, settings_.startInTray, heal);
  const Millis until = clock_.now() + Millis(2000);
  while (!heal->finished && clock_.now() < until) co_await clock_.sleep(Millis(10));
  if (!heal->finished) heal->failure = "TimeoutException the entry did not answer within 2000 ms";
  // A step that ends after the limit writes only into the shared record, so the state stays
  // unknown until a later step or refresh reads it again.
  autostartState_ = heal->failure ? std::nullopt : heal->enabled;
  if (heal->failure && !autostartWarned_) {
    autostartWarned_ = true;
    appLog().warning("autostart not healed: " + *heal->failure);
  }
  emit changed();
}

}  // namespace orvel
