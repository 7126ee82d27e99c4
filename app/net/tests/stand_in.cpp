/*
 * Starts the Node development server as a child process, learns its port from its output and
 * steers it with HTTP posts. app() comes first: it moves the process into its own network and then
 * creates the Qt application, so the child starts inside the same network. Waiting goes through
 * waitUntil(), which runs the event loop on the calling thread, so a test's own callbacks can fire
 * during a control() call.
 */
#include "app/net/tests/stand_in.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QThread>
#include <csignal>
#include <cstdio>

namespace orvel::net::testing {

namespace {

// Writes everything in one call, as the kernel requires for the id map files, and reports a short
// write as failure. The file must already exist.
bool writeFile(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// Moves this process (and the stand-in it starts) into a network namespace of its own whose
// only interface is loopback, so the tests reach nothing else. Root gets a plain network
// namespace; others a user namespace with one, where the kernel allows it.
void enterLoopbackOnlyNetwork() {
  // Only the presence of the variable counts, so an empty value also turns the isolation off.
  if (qEnvironmentVariableIsSet("ORVEL_SHARED_NETWORK")) return;
  if (::unshare(CLONE_NEWNET) != 0) {
    // Read before the new user namespace exists, because inside it the ids have no mapping yet and
    // would read as the overflow id.
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
      std::fprintf(stderr, "no private network namespace here; using the host's loopback\n");
      return;
    }
    // Must come before gid_map: without privileges the kernel refuses that map until setgroups is
    // denied.
    writeFile("/proc/self/setgroups", "deny");
    // For uid 1000 this writes "0 1000 1": id 0 inside stands for 1000 outside, for one id.
    writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
    writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq request{};
  std::snprintf(request.ifr_name, IFNAMSIZ, "lo");
  if (fd < 0 || ::ioctl(fd, SIOCGIFFLAGS, &request) != 0)
    throw std::runtime_error("loopback not found");
  // Adds the up flag to those just read, so the interface keeps its others.
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0)
    throw std::runtime_error("loopback did not come up");
  ::close(fd);
}

}  // namespace

QCoreApplication& app() {
  // Runs once, and before the application object is created, since a process with several threads
  // cannot enter a new user namespace.
  static const bool isolated = (enterLoopbackOnlyNetwork(), true);
  (void)isolated;
  // QCoreApplication keeps references to argc and argv, so they must live as long as it does.
  static int argc = 1;
  static char name[] = "orvel-net-tests";
  static char* argv[] = {name, nullptr};
  static auto* instance = QCoreApplication::instance() ? QCoreApplication::instance()
                                                       : new QCoreApplication(argc, argv);
  return *instance;
}

bool waitUntil(const std::function<bool()>& done, int ms) {
  app();
  QElapsedTimer elapsed;
  elapsed.start();
  // The condition is tested before the time, so it runs at least once even with a limit of 0, and
  // a condition that already holds succeeds without running events.
  while (!done()) {
    if (elapsed.elapsed() >= ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
  }
  return true;
}

StandIn::StandIn(QStringList extraArgs) : process_(std::make_unique<QProcess>()) {
  app();
  // Errors go straight to the test's own output; standard output stays readable here for the port
  // line.
  process_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
  // A test that is killed takes its stand-in with it.
  process_->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
  process_->start(QStringLiteral(ORVEL_NODE),
                  QStringList{QStringLiteral(ORVEL_DEVSERVER), QStringLiteral("--demo"),
                              QStringLiteral("--test-control")} +
                      extraArgs);
  if (!process_->waitForStarted(10000)) throw std::runtime_error("the stand-in did not start");
  static const QRegularExpression listening(
      QStringLiteral("listening on http://127\\.0\\.0\\.1:(\\d+)"));
  // Collects the output across reads, since the line with the port may arrive in pieces.
  QByteArray out;
  const bool found = waitUntil(
      [&] {
        out += process_->readAllStandardOutput();
        const auto m = listening.match(QString::fromUtf8(out));
        if (m.hasMatch()) port_ = m.captured(1).toInt();
        // Also stops when the process has ended, so a failed start is reported at once and not
        // after 15 s; the port is then still 0.
        return port_ != 0 || process_->state() == QProcess::NotRunning;
      },
      15000);
  if (!found || port_ == 0) throw std::runtime_error("the stand-in printed no port");
}

StandIn::~StandIn() {
  // Asks first and kills only after five seconds without an exit.
  process_->terminate();
  if (!process_->waitForFinished(5000)) {
    process_->kill();
    process_->waitForFinished(5000);
  }
}

QUrl StandIn::url() const {
  return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port_));
}

proto::Json StandIn::control(const QString& op, const proto::Json& body) {
  static QNetworkAccessManager* http = new QNetworkAccessManager(&app());
  QNetworkRequest request(QUrl(url().toString() + QStringLiteral("/_test/") + op));
  request.setRawHeader("content-type", "application/json");
  QNetworkReply* reply = http->post(request, QByteArray::fromStdString(body.dump()));
  const bool done = waitUntil([&] { return reply->isFinished(); }, 15000);
  // Deletion waits for the event loop, which does not run again in this function, so the reply can
  // still be read below.
  reply->deleteLater();
  if (!done) throw std::runtime_error("the stand-in's control did not answer");
  const QByteArray text = reply->readAll();
  // An HTTP error status ends up here too, and the exception carries the server's answer as its
  // text.
  if (reply->error() != QNetworkReply::NoError) {
    throw std::runtime_error("control " + op.toStdString() + " failed: " + text.toStdString());
  }
  return proto::Json::parse(text.toStdString());
}

QString StandIn::token(const QString& username) {
  // Asks the server for this user's token on each call, so the process must be running.
  return QString::fromStdString(
      control(QStringLiteral("user"), {{"username", username.toStdString()}})["token"]
          .get<std::string>());
}

}  // namespace orvel::net::testing
