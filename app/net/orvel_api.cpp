/*
 * Talks to the server over HTTP: an endpoint method builds a Request and hands it to call, which
 * sends it through exchange and reads the reply as the wanted proto type. exchange turns a timeout
 * or connection failure into an ApiException with status 0, while call throws one with the HTTP
 * status for a refusal or an unreadable reply. Both take the OrvelApi by value, so a running
 * request has its own copy of address and token; the network manager and the clock are held by
 * pointer and must outlive it.
 */
#include "app/net/orvel_api.hpp"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <coroutine>

#include "proto/json_text.hpp"

namespace orvel::net {

// what_ is built from the other three members, so it has to be declared after them in the class:
// members are initialised in declaration order, whatever the order here.
ApiException::ApiException(int status, QString code, std::optional<QString> message)
    : status_(status),
      code_(std::move(code)),
      message_(std::move(message)),
      what_(toString().toStdString()) {}

// Code and message go into one arg call, which fills both places in a single pass, so a "%3"
// inside the code is not taken for a placeholder. Without a message the text reads
// "ApiException(0, network, null)".
QString ApiException::toString() const {
  return QStringLiteral("ApiException(%1, %2, %3)")
      .arg(status_)
      .arg(code_, message_.value_or(QStringLiteral("null")));
}

namespace {

const QString kTimeout = QStringLiteral("The server did not answer in time.");
const QString kBadResponse = QStringLiteral("The server sent a reply the app cannot read.");

bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Works byte by byte on the UTF-8 text: "é" is C3 A9 and becomes "%C3%A9". The bytes must be
// unsigned, or those above 127 would give a negative index into hex.
QByteArray percentEncode(const std::string& text, std::string_view keep, bool blankAsPlus) {
  static constexpr char hex[] = "0123456789ABCDEF";
  QByteArray out;
  out.reserve(static_cast<qsizetype>(text.size()));
  for (const unsigned char c : text) {
    if (isAlnum(c) || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else if (c == ' ' && blankAsPlus) {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Waits for a reply to finish or the time limit to pass, whichever comes first.
class ReplyWait {
 public:
  ReplyWait(QNetworkReply* reply, platform::Clock& clock, platform::Millis limit)
      : reply_(reply), clock_(clock), limit_(limit) {}

  // A reply that is already finished needs neither timer nor signal, and counts as in time.
  bool await_ready() const { return reply_->isFinished(); }
  void await_suspend(std::coroutine_handle<> waiting) {
    // Whichever callback runs first switches the other off, so the coroutine is resumed only once.
    // The resume comes last in both because this awaiter is a temporary of the waiting coroutine
    // and may be gone when resume returns.
    finished_ = QObject::connect(reply_, &QNetworkReply::finished, reply_, [this, waiting] {
      timer_.cancel();
      QObject::disconnect(finished_);
      waiting.resume();
    });
    timer_ = clock_.start(limit_, [this, waiting] {
      timedOut_ = true;
      QObject::disconnect(finished_);
      waiting.resume();
    });
  }
  // True when the reply finished in time.
  bool await_resume() const noexcept { return !timedOut_; }

 private:
  QNetworkReply* reply_;
  platform::Clock& clock_;
  platform::Millis limit_;
  QMetaObject::Connection finished_;
  platform::Timer timer_;
  bool timedOut_ = false;
};

// The coroutine may go on inside the reply's own finished signal, where Qt forbids deleting the
// sender directly; deleteLater leaves that to the event loop.
struct LaterDeleter {
  void operator()(QNetworkReply* reply) const { reply->deleteLater(); }
};

proto::Json parseObject(const QByteArray& body) {
  auto json =
      proto::parseJson(std::string_view(body.constData(), static_cast<std::size_t>(body.size())));
  // Valid JSON such as an array is refused too, so fromJson is handed nothing but objects. Both
  // uses sit in a try block that takes this as an unreadable body.
  if (!json.is_object()) throw std::runtime_error("not an object");
  return json;
}

}  // namespace

// For one piece of a path: a slash is escaped as well, so "a/b c" becomes "a%2Fb%20c" and stays a
// single segment.
QByteArray encodeComponent(const std::string& text) {
  return percentEncode(text, "-_.!~*'()", false);
}

// Keeps the order of the pairs and any repeated keys. A blank becomes "+" and a real plus "%2B",
// so the two stay apart. An empty value drops the equals sign: q with "a b" and x with "" give
// "q=a+b&x".
QByteArray encodeQuery(const OrvelApi::Query& query) {
  QByteArray out;
  for (const auto& [key, value] : query) {
    if (!out.isEmpty()) out += '&';
    out += percentEncode(key, "-._~", true);
    if (!value.empty()) {
      out += '=';
      out += percentEncode(value, "-._~", true);
    }
  }
  return out;
}

OrvelApi::Query queryFrom(const proto::Json& object) {
  OrvelApi::Query query;
  for (const auto& [key, value] : object.items()) {
    // Strings are taken as they are because dump would put quotes around them; the number 42
    // becomes "42", and a null would become the text "null".
    query.emplace_back(key, value.is_string() ? value.get<std::string>() : value.dump());
  }
  return query;
}

OrvelApi::OrvelApi(QUrl server, QNetworkAccessManager& http, platform::Clock& clock,
                   std::optional<QString> token)
    : server_(std::move(server)), http_(&http), clock_(&clock), token_(std::move(token)) {}

QUrl OrvelApi::requestUrl(const QString& path, const Query& query) const {
  QUrl url = server_;
  QString base = server_.path(QUrl::FullyEncoded);
  // Paths here begin with a slash, so a server path of "/api/" loses its own: with "/login" it
  // gives "/api/login".
  if (base.endsWith(QLatin1Char('/'))) base.chop(1);
  // The path must come percent-encoded already. Tolerant mode leaves a "%2F" alone, where decoded
  // mode would escape its percent sign again.
  url.setPath(base + path, QUrl::TolerantMode);
  if (!query.empty()) url.setQuery(QString::fromLatin1(encodeQuery(query)), QUrl::TolerantMode);
  return url;
}

QUrl OrvelApi::fileUri(const std::string& attachmentId) const {
  return requestUrl(QStringLiteral("/files/") + QString::fromLatin1(encodeComponent(attachmentId)));
}

QCoro::Task<OrvelApi::Reply> OrvelApi::exchange(OrvelApi api, Request request) {
  QNetworkRequest req(api.requestUrl(request.path, request.query));
  // Redirects stay on the server's origin, so the bearer token never travels elsewhere.
  req.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                   QNetworkRequest::SameOriginRedirectPolicy);
  req.setRawHeader("x-orvel-version", kClientVersion);
  // login and registerUser switch auth off, so they go out without a token even when one is set.
  if (request.auth && api.token_)
    req.setRawHeader("Authorization", "Bearer " + api.token_->toUtf8());
  if (!request.contentType.isEmpty()) req.setRawHeader("content-type", request.contentType);

  // An absent body differs from an empty one: voteFeedback and createInvite give none and take the
  // second form.
  QNetworkReply* raw = request.body
                           ? api.http_->sendCustomRequest(req, request.method, *request.body)
                           : api.http_->sendCustomRequest(req, request.method);
  const bool inTime = co_await ReplyWait(raw, *api.clock_, request.limit);
  if (!inTime) {
    // Abandoned: whatever comes later goes nowhere.
    raw->disconnect();
    // abort emits finished itself, which is why the signals are cut first.
    raw->abort();
    raw->deleteLater();
    throw ApiException(0, QStringLiteral("network"), kTimeout);
  }
  // From here on each way out, by throw or by return, hands the reply to deleteLater.
  std::unique_ptr<QNetworkReply, LaterDeleter> reply(raw);
  // For example, a 404 comes as ContentNotFoundError, 203, which is not below ContentAccessDenied,
  // 201, and goes on to call with its status. ConnectionRefusedError, 1, ends here as "network",
  // as does a reply that has no HTTP status.
  const auto error = reply->error();
  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  // Codes below 200 are failures of the connection itself (refused, reset, lookup, TLS, redirect
  // policy); from 200 on Qt only restates the HTTP status.
  if ((error != QNetworkReply::NoError && error < QNetworkReply::ContentAccessDenied) ||
      !status.isValid()) {
    throw ApiException(0, QStringLiteral("network"), reply->errorString());
  }
  Reply out;
  out.status = status.toInt();
  const QString reason = reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
  // HTTP/2 has no reason phrase, so reason may stay unset.
  if (!reason.isEmpty()) out.reason = reason;
  out.body = reply->readAll();
  co_return out;
}

template <class R>
QCoro::Task<R> OrvelApi::call(OrvelApi api, Request request) {
  const Reply reply = co_await exchange(std::move(api), std::move(request));
  if (reply.status >= 200 && reply.status <= 299) {
    try {
      co_return R::fromJson(parseObject(reply.body));
    } catch (const std::exception&) {
      // Keeps the server's status, say 200: the request may have taken effect although its answer
      // could not be read.
      throw ApiException(reply.status, QStringLiteral("bad_response"), kBadResponse);
    }
  }
  // Stays empty when the error reply is not the server's own JSON, such as a proxy's HTML page;
  // the parse failure is dropped so that the HTTP status is still reported.
  std::optional<proto::ErrorBody> body;
  try {
    body = proto::ErrorBody::fromJson(parseObject(reply.body));
  } catch (const std::exception&) {
  }
  // Comes before the general case so that a 401 has the code "unauthorized" whatever the body's
  // error field says; just the message is taken from the body.
  if (reply.status == 401) {
    throw ApiException(401, QStringLiteral("unauthorized"),
                       body ? std::optional(QString::fromStdString(body->message)) : reply.reason);
  }
  if (body) {
    throw ApiException(reply.status, QString::fromStdString(body->error),
                       QString::fromStdString(body->message));
  }
  // A 502 with an unreadable body ends here as "http_502", with the reason phrase, if any, as its
  // message.
  throw ApiException(reply.status, QStringLiteral("http_%1").arg(reply.status), reply.reason);
}

namespace {

QByteArray jsonBytes(const proto::Json& json) {
  return QByteArray::fromStdString(json.dump());
}

const QByteArray kJson = "application/json";

}  // namespace

// Not a coroutine itself, like the other endpoint methods: the body is built and *this copied
// before call starts, so this object may go away while the request runs.
QCoro::Task<proto::AuthResponse> OrvelApi::login(std::string username, std::string password) const {
  const auto body = jsonBytes(
      proto::LoginRequest{.username = std::move(username), .password = std::move(password)}
          .toJson());
  return call<proto::AuthResponse>(
      *this,
      {.method = "POST", .path = "/login", .auth = false, .body = body, .contentType = kJson});
}

QCoro::Task<proto::AuthResponse> OrvelApi::registerUser(std::string inviteCode,
                                                        std::string username,
                                                        std::string password) const {
  const auto body = jsonBytes(proto::RegisterRequest{.inviteCode = std::move(inviteCode),
                                                     .username = std::move(username),
                                                     .password = std::move(password)}
                                  .toJson());
  return call<proto::AuthResponse>(
      *this,
      {.method = "POST", .path = "/register", .auth = false, .body = body, .contentType = kJson});
}

QCoro::Task<proto::Diagnostics> OrvelApi::diagnostics() const {
  return call<proto::Diagnostics>(*this, {.method = "GET", .path = "/diagnostics"});
}

QCoro::Task<proto::HistoryResponse> OrvelApi::history(std::int64_t channelId,
                                                      std::optional<std::int64_t> before) const {
  return call<proto::HistoryResponse>(
      *this, {.method = "GET",
              .path = QStringLiteral("/channels/%1/messages").arg(channelId),
              .query = queryFrom(proto::HistoryQuery{.before = before}.toJson())});
}

QCoro::Task<proto::HistoryResponse> OrvelApi::search(std::int64_t channelId,
                                                     std::string query) const {
  return call<proto::HistoryResponse>(*this,
                                      {.method = "GET",
                                       .path = QStringLiteral("/channels/%1/search").arg(channelId),
                                       .query = {{"q", std::move(query)}}});
}

QCoro::Task<proto::HistoryResponse> OrvelApi::pins(std::int64_t channelId) const {
  return call<proto::HistoryResponse>(
      *this, {.method = "GET", .path = QStringLiteral("/channels/%1/pins").arg(channelId)});
}

// As this is no coroutine, an exception from toJson leaves directly to the caller and not through
// the returned task.
QCoro::Task<proto::Channel> OrvelApi::createChannel(std::string name,
                                                    proto::ChannelKind kind) const {
  // A kind that can never be sent fails here, before any request.
  const auto body = jsonBytes(proto::NewChannel{.name = std::move(name), .kind = kind}.toJson());
  return call<proto::Channel>(
      *this, {.method = "POST", .path = "/channels", .body = body, .contentType = kJson});
}

QCoro::Task<proto::Channel> OrvelApi::renameChannel(std::int64_t channelId,
                                                    std::string name) const {
  const auto body = jsonBytes(proto::RenameChannel{.name = std::move(name)}.toJson());
  return call<proto::Channel>(*this, {.method = "PATCH",
                                      .path = QStringLiteral("/channels/%1").arg(channelId),
                                      .body = body,
                                      .contentType = kJson});
}

// The bytes are the whole body, with mediaType as their content type, so the name has to travel in
// the query. ReplyWait starts its timer as soon as the request is handed over, so kUploadLimit has
// to cover the sending as well as the answer.
QCoro::Task<proto::Attachment> OrvelApi::upload(QByteArray bytes, QByteArray mediaType,
                                                std::optional<std::string> name) const {
  return call<proto::Attachment>(
      *this, {.method = "POST",
              .path = "/upload",
              .query = queryFrom(proto::UploadQuery{.name = std::move(name)}.toJson()),
              .body = std::move(bytes),
              .contentType = std::move(mediaType),
              .limit = kUploadLimit});
}

QCoro::Task<proto::FeedbackListResponse> OrvelApi::feedback() const {
  return call<proto::FeedbackListResponse>(*this, {.method = "GET", .path = "/feedback"});
}

QCoro::Task<proto::Feedback> OrvelApi::postFeedback(proto::NewFeedback entry) const {
  const auto body = jsonBytes(entry.toJson());
  return call<proto::Feedback>(
      *this, {.method = "POST", .path = "/feedback", .body = body, .contentType = kJson});
}

QCoro::Task<proto::Feedback> OrvelApi::voteFeedback(std::int64_t feedbackId) const {
  return call<proto::Feedback>(
      *this, {.method = "POST", .path = QStringLiteral("/feedback/%1/vote").arg(feedbackId)});
}

QCoro::Task<proto::InviteCode> OrvelApi::createInvite() const {
  return call<proto::InviteCode>(*this, {.method = "POST", .path = "/invites"});
}

QCoro::Task<proto::InvitesResponse> OrvelApi::invites() const {
  return call<proto::InvitesResponse>(*this, {.method = "GET", .path = "/invites"});
}

QCoro::Task<proto::Profile> OrvelApi::putProfile(proto::ProfileUpdate update) const {
  const auto body = jsonBytes(update.toJson());
  return call<proto::Profile>(
      *this, {.method = "PUT", .path = "/profile", .body = body, .contentType = kJson});
}

// Has a time limit of its own, kLogLimit, which again covers sending and answer together.
QCoro::Task<proto::LogUploadCreated> OrvelApi::postLogs(proto::NewLogUpload upload) const {
  const auto body = jsonBytes(upload.toJson());
  return call<proto::LogUploadCreated>(
      *this,
      {.method = "POST", .path = "/logs", .body = body, .contentType = kJson, .limit = kLogLimit});
}

// Names no limit, so unlike postLogs it runs under the default one of Request.
QCoro::Task<proto::ReportCreated> OrvelApi::postReport(proto::NewReport report) const {
  const auto body = jsonBytes(report.toJson());
  return call<proto::ReportCreated>(
      *this, {.method = "POST", .path = "/reports", .body = body, .contentType = kJson});
}

}  // namespace orvel::net
