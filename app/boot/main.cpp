// The executable `Orvel`.

#include <fcntl.h>
#include <qcoro/qcorotimer.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QSocketNotifier>
#include <cstdio>
#include <iostream>

#include "boot/app_boot.hpp"
#include "boot/logging.hpp"
#include "ui/root_window.hpp"

namespace {

// Written at [1] by the signal handler and read at [0] by the notifier in main; it has to be a
// global because a signal handler is handed no context of its own.
int quitPipe[2] = {-1, -1};

// A signal can interrupt the program anywhere, even inside an allocation, so nothing of Qt may be
// called here. write() is async-signal-safe; the byte wakes the event loop, and the quit itself
// happens there.
void onQuitSignal(int) {
  const char byte = 1;
  [[maybe_unused]] const auto n = ::write(quitPipe[1], &byte, 1);
}

// With ORVEL_TEST_HOOKS=1 the app prints a line for every change of what it shows and takes
// commands on standard input, so tests and the start-up benchmark can drive the real program.
class TestHooks : public QObject {
 public:
  TestHooks(orvel::AppBoot& boot) : boot_(boot), input_(0, QSocketNotifier::Read) {
    connect(&input_, &QSocketNotifier::activated, this, [this] { readInput(); });
  }

  // Needs an existing controller, since it is used without a check; main waits for one before
  // calling this. The report at the end gives the state already reached, which no later signal
  // would announce.
  void follow() {
    auto* controller = boot_.controller();
    connect(controller, &orvel::AppController::changed, this, [this] { report(); });
    connect(&controller->worldModel(), &orvel::state::WorldModel::changed, this,
            [this] { report(); });
    report();
  }

  void report() {
    auto* c = boot_.controller();
    if (!c) return;
    // section('.', 1) keeps what follows the first dot, so a text "a.b" is printed as "b".
    QString line = QStringLiteral("state route=") +
                   QString::fromStdString(orvel::toString(c->route())).section('.', 1);
    line += QStringLiteral(" link=") + (c->connection()
                                            ? orvel::net::linkStateName(c->connection()->state())
                                            : QStringLiteral("none"));
    line += QStringLiteral(" user=") + c->username();
    const auto world = c->worldModel().world();
    QStringList channels;
    for (const auto& ch : world->channels) channels << QString::fromStdString(ch.name);
    QStringList users;
    for (const auto& u : world->userList()) users << QString::fromStdString(u.username);
    line += QStringLiteral(" channels=") + channels.join(',');
    line += QStringLiteral(" users=") + users.join(',');
    line += QStringLiteral(" shown=") +
            QString::number(boot_.window() && boot_.window()->isVisible() ? 1 : 0);
    line += QStringLiteral(" notice=") + c->loginNotice().value_or(QString());
    line += QStringLiteral(" error=") + c->loginError().value_or(QString());
    // Several signals can arrive for one visible change, or for none; comparing the whole line
    // with the last one printed drops the repeats.
    if (line == last_) return;
    last_ = line;
    std::fputs((line.toStdString() + "\n").c_str(), stdout);
    // Standard output into a pipe is buffered in blocks, so without the flush a waiting test would
    // not see the line.
    std::fflush(stdout);
  }

 private:
  void readInput() {
    char buf[4096];
    const auto n = ::read(0, buf, sizeof buf);
    if (n <= 0) {
      // At the end of input the descriptor stays readable, and an enabled notifier would fire
      // without pause.
      input_.setEnabled(false);
      return;
    }
    // A read may end in the middle of a command. After "login s u p\nqu" the login runs and "qu"
    // waits here until "it\n" arrives.
    pending_.append(buf, n);
    for (auto end = pending_.indexOf('\n'); end >= 0; end = pending_.indexOf('\n')) {
      const QStringList words = QString::fromUtf8(pending_.left(end)).split(' ');
      pending_.remove(0, end + 1);
      if (words.value(0) == u"login" && boot_.window()) {
        // Through the form, as a user would.
        auto* w = boot_.window();
        w->findChild<QLineEdit*>(QStringLiteral("login-server"))->setText(words.value(1));
        w->findChild<QLineEdit*>(QStringLiteral("login-username"))->setText(words.value(2));
        w->findChild<QLineEdit*>(QStringLiteral("login-password"))->setText(words.value(3));
        w->findChild<QPushButton*>(QStringLiteral("login-button"))->click();
      } else if (words.value(0) == u"quit") {
        QCoreApplication::quit();
      }
    }
  }

  orvel::AppBoot& boot_;
  QSocketNotifier input_;
  QByteArray pending_;
  QString last_;
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  app.setApplicationName(QStringLiteral("Orvel"));
  app.setQuitOnLastWindowClosed(true);

  // The handlers go in only when the pair exists; otherwise both signals keep their default
  // action. SOCK_CLOEXEC keeps the pair out of programs the app starts.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, quitPipe) == 0) {
    ::signal(SIGTERM, onQuitSignal);
    ::signal(SIGINT, onQuitSignal);
  }
  QSocketNotifier quitNotifier(quitPipe[0], QSocketNotifier::Read);
  QObject::connect(&quitNotifier, &QSocketNotifier::activated, &app, [] {
    char byte;
    // Takes the byte out, or the notifier would fire again for the same signal.
    [[maybe_unused]] const auto n = ::read(quitPipe[0], &byte, 1);
    QCoreApplication::quit();
  });

  orvel::AppBoot boot(QCoreApplication::applicationDirPath().toStdString());
  std::unique_ptr<TestHooks> hooks;
  if (qEnvironmentVariable("ORVEL_TEST_HOOKS") == u"1") hooks = std::make_unique<TestHooks>(boot);

  bool booted = false;
  // State comes in as parameters, not captures: the lambda object is gone after this statement,
  // while parameters live in the coroutine's frame. The references point at locals of main, which
  // outlive the event loop.
  [](orvel::AppBoot& b, TestHooks* h, bool& done) -> QCoro::Task<> {
    // Not awaited yet, so that the hooks can attach while the boot is still under way.
    auto started = b.run(QCoreApplication::arguments().mid(1));
    if (h) {
      // The controller exists once the boot reached its start; follow it from then on.
      while (!b.controller()) co_await QCoro::sleepFor(std::chrono::milliseconds(1));
      h->follow();
    }
    co_await started;
    if (h) h->report();
    done = true;
  }(boot, hooks.get(), booted);

  const int status = app.exec();
  // The window's quit: shut the controller down, flush the log.
  bool finished = false;
  [](orvel::AppBoot& b, bool& f) -> QCoro::Task<> {
    co_await b.quit();
    f = true;
  }(boot, finished);
  // exec() has returned, so events are pumped by hand here for quit() to get past its waits.
  while (!finished)
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
  orvel::closeLogging();
  return status;
}
