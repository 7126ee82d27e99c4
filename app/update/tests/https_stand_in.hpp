#pragma once

// The HTTPS stand-in for update files (devserver/update_server.js) as a child process, with a
// throwaway certificate authority made by openssl for this run only, and the one network access
// object that trusts it.

#include <QNetworkAccessManager>
#include <QProcess>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QUrl>
#include <memory>
#include <string>
#include <vector>

#include "proto/wire_error.hpp"

namespace orvel::update::testing {

// Sends every request with the test's certificate authority as the only one trusted.
class TrustingAccess : public QNetworkAccessManager {
 public:
  explicit TrustingAccess(QSslConfiguration tls) : tls_(std::move(tls)) {}

 protected:
  QNetworkReply* createRequest(Operation op, const QNetworkRequest& request,
                               QIODevice* body) override;

 private:
  QSslConfiguration tls_;
};

class HttpsStandIn {
 public:
  HttpsStandIn();
  ~HttpsStandIn();
  HttpsStandIn(const HttpsStandIn&) = delete;
  HttpsStandIn& operator=(const HttpsStandIn&) = delete;

  QUrl url() const;
  int port() const { return port_; }
  // The network access object that trusts this stand-in's certificate.
  QNetworkAccessManager& access() { return *access_; }

  // Sets mode, version, notes, date and the file's bytes (any of them).
  void setup(const proto::Json& body);
  void serve(const std::string& mode, const std::string& file, const std::string& version = "0.189.0",
             std::vector<std::string> notes = {});
  // The manifest and file requests seen since the last setup ("GET /dl/app/version.json").
  std::vector<std::string> requests();

 private:
  proto::Json call(const QString& path, const proto::Json& body);

  QTemporaryDir dir_;
  std::unique_ptr<QProcess> process_;
  std::unique_ptr<TrustingAccess> access_;
  int port_ = 0;
};

}  // namespace orvel::update::testing
