#pragma once

// The real `Orvel` executable as a child process: offscreen, with its data folder and the
// file-seeded test secret store in `dir`, driven through its test hooks (a state line on standard
// output for every change, commands on standard input). Each line keeps the time it arrived.

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <algorithm>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "app/net/tests/stand_in.hpp"

namespace orvel::testing {

// The daily log files of the data folder in a test's folder, line by line.
inline QStringList logLinesIn(const QString& dir) {
  QDir logs(dir + "/data/logs");
  QStringList out;
  for (const auto& name : logs.entryList({"orvel-app-*.log"}, QDir::Files, QDir::Name)) {
    QFile f(logs.filePath(name));
    if (f.open(QIODevice::ReadOnly))
      out << QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
  }
  return out;
}

class AppProcess {
 public:
  AppProcess(const QString& binary, const QString& dir, QStringList args = {},
             std::vector<std::pair<QString, QString>> env = {}) {
    net::testing::app();
    auto e = QProcessEnvironment::systemEnvironment();
    e.insert("QT_QPA_PLATFORM", "offscreen");
    e.insert("ORVEL_APP_DATA", dir + "/data");
    e.insert("ORVEL_TEST_SECRETS", dir + "/secrets.json");
    e.insert("ORVEL_TEST_HOOKS", "1");
    e.insert("HOME", dir);
    e.remove("XDG_CONFIG_HOME");  // the autostart entry stays in the test's home
    e.remove("APPDATA");
    for (const auto& [k, v] : env) e.insert(k, v);
    process_.setProcessEnvironment(e);
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    started_.start();
    process_.start(binary, args);
    if (!process_.waitForStarted(10000)) throw std::runtime_error("Orvel did not start");
  }
  ~AppProcess() { stop(); }
  AppProcess(const AppProcess&) = delete;
  AppProcess& operator=(const AppProcess&) = delete;

  // Waits for a state line that holds every one of `parts`; answers the milliseconds from the
  // process's start to that line, or none.
  std::optional<double> waitFor(const QStringList& parts, int ms = 15000) {
    std::optional<double> at;
    net::testing::waitUntil(
        [&] {
          read();
          for (const auto& [line, time] : lines_) {
            if (std::all_of(parts.begin(), parts.end(),
                            [&](const QString& p) { return line.contains(p); })) {
              at = time;
              return true;
            }
          }
          return process_.state() == QProcess::NotRunning;
        },
        ms);
    return at;
  }
  // The number of lines read so far: a mark for the waits that look only at later lines.
  std::size_t mark() {
    read();
    return lines_.size();
  }
  // Waits for a line after `from` that holds every one of `parts`; answers its index, or none.
  std::optional<std::size_t> waitAfter(std::size_t from, const QStringList& parts, int ms = 15000) {
    std::optional<std::size_t> at;
    net::testing::waitUntil(
        [&] {
          read();
          for (std::size_t i = from; i < lines_.size(); ++i) {
            const QString& line = lines_[i].first;
            if (std::all_of(parts.begin(), parts.end(),
                            [&](const QString& p) { return line.contains(p); })) {
              at = i;
              return true;
            }
          }
          return process_.state() == QProcess::NotRunning;
        },
        ms);
    return at;
  }
  // The lines from `from` on that start with `prefix`.
  QStringList linesAfter(std::size_t from, const QString& prefix = {}) {
    read();
    QStringList out;
    for (std::size_t i = from; i < lines_.size(); ++i)
      if (lines_[i].first.startsWith(prefix)) out << lines_[i].first;
    return out;
  }
  void command(const QString& line) {
    process_.write((line + "\n").toUtf8());
    process_.waitForBytesWritten(2000);
  }
  void stop() {
    if (process_.state() == QProcess::NotRunning) return;
    process_.terminate();
    if (!net::testing::waitUntil([&] { return process_.state() == QProcess::NotRunning; }, 10000)) {
      process_.kill();
      process_.waitForFinished(5000);
    }
  }
  // Asks the app to quit the way a closed terminal does; answers whether it ended with status 0.
  bool quitsCleanly(int ms = 15000) {
    if (process_.state() == QProcess::NotRunning) return false;
    process_.terminate();
    return exitedCleanly(ms);
  }
  qint64 pid() const { return process_.processId(); }
  // Waits for the process to end by itself; answers whether it exited normally with status 0.
  bool exitedCleanly(int ms = 15000) {
    net::testing::waitUntil([&] { return process_.state() == QProcess::NotRunning; }, ms);
    return process_.state() == QProcess::NotRunning &&
           process_.exitStatus() == QProcess::NormalExit && process_.exitCode() == 0;
  }
  // Resident memory now, in MiB (-1 when unknown).
  double residentMb() const {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid()));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const auto& line : status.readAll().split('\n'))
      if (line.startsWith("VmRSS:"))
        return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024;
    return -1;
  }
  QString text() {
    read();
    QStringList out;
    for (const auto& entry : lines_) out << entry.first;
    return out.join('\n');
  }
  QStringList lines() {
    read();
    QStringList out;
    for (const auto& entry : lines_) out << entry.first;
    return out;
  }

 private:
  void read() {
    buffer_ += process_.readAllStandardOutput();
    const double now = static_cast<double>(started_.nsecsElapsed()) / 1e6;
    for (auto end = buffer_.indexOf('\n'); end >= 0; end = buffer_.indexOf('\n')) {
      lines_.emplace_back(QString::fromUtf8(buffer_.left(end)), now);
      buffer_.remove(0, end + 1);
    }
  }

  QProcess process_;
  QElapsedTimer started_;
  QByteArray buffer_;
  std::vector<std::pair<QString, double>> lines_;
};

}  // namespace orvel::testing
