#pragma once

// The client of the Orvel server's HTTP API. A plain value made per use from the server address,
// the app's one shared QNetworkAccessManager, the clock and the session token.

#include <qcoro/qcorotask.h>

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QString>
#include <QUrl>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/platform/clock.hpp"
#include "proto/chat_records.hpp"
#include "proto/http_bodies.hpp"

namespace orvel::net {

// Every failure of an API call: the HTTP status (0 without a reply), a machine code and a text.
class ApiException : public std::exception {
 public:
  ApiException(int status, QString code, std::optional<QString> message);

  int status() const noexcept { return status_; }
  const QString& code() const noexcept { return code_; }
  const std::optional<QString>& message() const noexcept { return message_; }

  // "ApiException(<status>, <code>, <message or null>)"
  QString toString() const;
  const char* what() const noexcept override { return what_.c_str(); }

  friend bool operator==(const ApiException& a, const ApiException& b) {
    return a.status_ == b.status_ && a.code_ == b.code_ && a.message_ == b.message_;
  }

 private:
  int status_;
  QString code_;
  std::optional<QString> message_;
  std::string what_;
};

class OrvelApi {
 public:
  static constexpr const char* kClientVersion = "0.188.0";
  static constexpr platform::Millis kLimit{15000};
  static constexpr platform::Millis kLogLimit{60000};
  static constexpr platform::Millis kUploadLimit{120000};

  // A query parameter: its value as text (integers already in decimal).
  using Query = std::vector<std::pair<std::string, std::string>>;

  OrvelApi(QUrl server, QNetworkAccessManager& http, platform::Clock& clock,
           std::optional<QString> token = std::nullopt);

  QCoro::Task<proto::AuthResponse> login(std::string username, std::string password) const;
  QCoro::Task<proto::AuthResponse> registerUser(std::string inviteCode, std::string username,
                                                std::string password) const;
  QCoro::Task<proto::Diagnostics> diagnostics() const;
  QCoro::Task<proto::HistoryResponse> history(
      std::int64_t channelId, std::optional<std::int64_t> before = std::nullopt) const;
  QCoro::Task<proto::HistoryResponse> search(std::int64_t channelId, std::string query) const;
  QCoro::Task<proto::HistoryResponse> pins(std::int64_t channelId) const;
  QCoro::Task<proto::Channel> createChannel(std::string name, proto::ChannelKind kind) const;
  QCoro::Task<proto::Channel> renameChannel(std::int64_t channelId, std::string name) const;
  QCoro::Task<proto::Attachment> upload(QByteArray bytes, QByteArray mediaType,
                                        std::optional<std::string> name = std::nullopt) const;
  QCoro::Task<proto::FeedbackListResponse> feedback() const;
  QCoro::Task<proto::Feedback> postFeedback(proto::NewFeedback entry) const;
  QCoro::Task<proto::Feedback> voteFeedback(std::int64_t feedbackId) const;
  QCoro::Task<proto::InviteCode> createInvite() const;
  QCoro::Task<proto::InvitesResponse> invites() const;
  QCoro::Task<proto::Profile> putProfile(proto::ProfileUpdate update) const;
  QCoro::Task<proto::LogUploadCreated> postLogs(proto::NewLogUpload upload) const;
  QCoro::Task<proto::ReportCreated> postReport(proto::NewReport report) const;

  // The address of an uploaded file; no request.
  QUrl fileUri(const std::string& attachmentId) const;

  // The address of a request: the server's path without one trailing "/", then `path`; the
  // query in form style when there is one, else the server's own.
  QUrl requestUrl(const QString& path, const Query& query = {}) const;

  const QUrl& server() const noexcept { return server_; }
  const std::optional<QString>& token() const noexcept { return token_; }

 private:
  struct Request {
    QByteArray method;
    QString path;
    Query query;
    bool auth = true;
    std::optional<QByteArray> body;  // none: no body at all
    QByteArray contentType;          // empty: no content type
    platform::Millis limit = kLimit;
  };
  struct Reply {
    int status = 0;
    std::optional<QString> reason;
    QByteArray body;
  };

  // Each call keeps its own copy of the client: it runs on after the caller's value is gone.
  static QCoro::Task<Reply> exchange(OrvelApi api, Request request);
  template <class R>
  static QCoro::Task<R> call(OrvelApi api, Request request);

  QUrl server_;
  QNetworkAccessManager* http_;
  platform::Clock* clock_;
  std::optional<QString> token_;
};

// One path component with everything but letters, digits and - _ . ! ~ * ' ( ) escaped.
QByteArray encodeComponent(const std::string& text);
// Form-style query text: key=value pairs joined by "&", blanks as "+", an empty value as the key
// alone.
QByteArray encodeQuery(const OrvelApi::Query& query);
// Query parameters from a query record's JSON object (texts as they are, integers in decimal).
OrvelApi::Query queryFrom(const proto::Json& object);

}  // namespace orvel::net
