/*
 * Runs a local HTTPS update server for tests. The constructor makes a certificate authority and a
 * server certificate in a temporary folder, builds the network access object around that
 * authority, then starts the server under Node and learns its port from what it prints. From then
 * on url() is usable, and setup(), serve() and requests() all pass through call(), which posts
 * JSON to the child's control paths and waits for the answer. A failure on the way is thrown as
 * std::runtime_error, so a test stops there.
 */
#include "app/update/tests/https_stand_in.hpp"

#include <sys/prctl.h>

#include <QNetworkReply>
#include <QRegularExpression>
#include <QSslCertificate>
#include <csignal>
#include <stdexcept>

#include "app/net/tests/stand_in.hpp"
#include "proto/json_text.hpp"

namespace orvel::update::testing {

namespace {

void runOpenssl(const QString& folder, const QStringList& args) {
  QProcess openssl;
  openssl.setWorkingDirectory(folder);
  // Merged, so that the exception below also carries what openssl wrote to its error stream.
  openssl.setProcessChannelMode(QProcess::MergedChannels);
  openssl.start(QStringLiteral("openssl"), args);
  if (!openssl.waitForFinished(30000) || openssl.exitCode() != 0)
    throw std::runtime_error("openssl failed: " + openssl.readAll().toStdString());
}

}  // namespace

// The hook that get(), post() and the like pass through, so callers need no TLS setup of their
// own. The request arrives const, hence the copy; a TLS configuration the caller had put on it is
// replaced.
QNetworkReply* TrustingAccess::createRequest(Operation op, const QNetworkRequest& request,
                                             QIODevice* body) {
  QNetworkRequest trusted(request);
  trusted.setSslConfiguration(tls_);
  return QNetworkAccessManager::createRequest(op, trusted, body);
}

HttpsStandIn::HttpsStandIn() {
  net::testing::app();
  const QString folder = dir_.path();
  // Shared by both key requests. Without -nodes openssl would ask for a passphrase to encrypt the
  // key, and nobody is there to type one.
  const QStringList ec{QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                       QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
  runOpenssl(folder, QStringList{"req", "-x509"} + ec +
                         QStringList{"-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj",
                                     "/CN=Orvel test authority"});
  // Without -x509 this gives only a signing request; the last openssl run turns it into a
  // certificate with the authority's key, so ca.key and ca.pem must exist by then.
  runOpenssl(folder, QStringList{"req"} + ec +
                         QStringList{"-keyout", "server.key", "-out", "server.csr", "-subj",
                                     "/CN=127.0.0.1"});
  {
    // The inner scope closes the file, and so flushes it, before openssl reads it. The address has
    // to be in subjectAltName because clients connect by IP and check the certificate against it.
    QFile ext(folder + "/server.ext");
    if (!ext.open(QIODevice::WriteOnly)) throw std::runtime_error("no extension file");
    ext.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n");
  }
  runOpenssl(folder, {"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                      "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile",
                      "server.ext"});

  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  tls.setCaCertificates(QSslCertificate::fromPath(folder + "/ca.pem"));
  access_ = std::make_unique<TrustingAccess>(tls);

  process_ = std::make_unique<QProcess>();
  // Errors of the server show up in the test's own output, while standard output stays readable
  // here for the port.
  process_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
  // Runs in the child before Node is loaded. If the test process dies without reaching the
  // destructor, the kernel sends the server SIGTERM, so it doesn't linger.
  process_->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
  process_->start(QStringLiteral(ORVEL_NODE),
                  {QStringLiteral(ORVEL_UPDATE_SERVER), "--cert", folder + "/server.pem", "--key",
                   folder + "/server.key"});
  if (!process_->waitForStarted(10000)) throw std::runtime_error("the update stand-in did not start");
  static const QRegularExpression listening(QStringLiteral("listening on https://127\\.0\\.0\\.1:(\\d+)"));
  QByteArray out;
  // Output is gathered over the polls because the address may come after other text or in a later
  // read. A server that exits early ends the wait at once instead of using up the 15 seconds;
  // port_ is then still 0.
  net::testing::waitUntil(
      [&] {
        out += process_->readAllStandardOutput();
        const auto m = listening.match(QString::fromUtf8(out));
        if (m.hasMatch()) port_ = m.captured(1).toInt();
        return port_ != 0 || process_->state() == QProcess::NotRunning;
      },
      15000);
  if (port_ == 0) throw std::runtime_error("the update stand-in printed no port");
}

HttpsStandIn::~HttpsStandIn() {
  // Asks politely first and kills after 5 seconds. dir_ is declared before process_, so the folder
  // with the key files is removed only after the process object is gone.
  process_->terminate();
  if (!process_->waitForFinished(5000)) {
    process_->kill();
    process_->waitForFinished(5000);
  }
}

QUrl HttpsStandIn::url() const { return QUrl(QStringLiteral("https://127.0.0.1:%1").arg(port_)); }

proto::Json HttpsStandIn::call(const QString& path, const proto::Json& body) {
  QNetworkRequest request(QUrl(url().toString() + path));
  request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
  QNetworkReply* reply = access_->post(request, QByteArray::fromStdString(body.dump()));
  const bool done = net::testing::waitUntil([reply] { return reply->isFinished(); }, 10000);
  // The body and the error are taken before the reply is handed over for deletion. A reply still
  // unfinished after 10 seconds is a failure too, even if it has no error yet.
  const QByteArray answer = reply->readAll();
  const auto error = reply->error();
  reply->deleteLater();
  if (!done || error != QNetworkReply::NoError)
    throw std::runtime_error("update stand-in control failed: " + path.toStdString());
  return proto::parseJson(answer.toStdString());
}

void HttpsStandIn::setup(const proto::Json& body) { call(QStringLiteral("/_test/setup"), body); }

void HttpsStandIn::serve(const std::string& mode, const std::string& file,
                         const std::string& version, std::vector<std::string> notes) {
  proto::Json body = proto::Json::object();
  body["mode"] = mode;
  body["version"] = version;
  body["notes"] = notes;
  // The file may hold arbitrary bytes, which a JSON string can't carry, so it travels as base64.
  body["file_base64"] = QByteArray::fromStdString(file).toBase64().toStdString();
  setup(body);
}

std::vector<std::string> HttpsStandIn::requests() {
  std::vector<std::string> out;
  const proto::Json answer = call(QStringLiteral("/_test/requests"), proto::Json::object());
  for (const auto& r : answer["requests"]) out.push_back(r.get<std::string>());
  return out;
}

}  // namespace orvel::update::testing
