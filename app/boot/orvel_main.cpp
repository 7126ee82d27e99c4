// The executable `Orvel`.

#include <fcntl.h>
#include <qcoro/qcorotimer.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QSocketNotifier>
#include <QWindow>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string_view>

#include "app/boot/app_boot.hpp"
#include "app/log/logging.hpp"
#include "app/platform/capabilities.hpp"
#include "app/sound/cue.hpp"
#include "app/sound/process_quit.hpp"
#include "app/sound/voice_player.hpp"
#include "app/ui/shell/home_view.hpp"
#include "app/ui/shell/main_window.hpp"
#include "app/ui/shell/root_view.hpp"
#include "app/ui/shell/shell_view.hpp"
#include "app/voice/call_controller.hpp"
#include "app/voice/voice_session.hpp"

namespace {

int quitPipe[2] = {-1, -1};

void onQuitSignal(int) {
  const char byte = 1;
  [[maybe_unused]] const auto n = ::write(quitPipe[1], &byte, 1);
}

void printLine(const QString& line) {
  std::fputs((line.toStdString() + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// The cue output of the hooks: each cue the voice session plays is printed as "cue <name>"
// before it goes on to the real output.
class PrintedCues final : public orvel::sound::CueOutput {
 public:
  explicit PrintedCues(std::unique_ptr<orvel::sound::CueOutput> inner) : inner_(std::move(inner)) {}
  void play(orvel::sound::Cue cue) override {
    printLine(QStringLiteral("cue ") + QString::fromUtf8(orvel::sound::cueName(cue)));
    inner_->play(cue);
  }
  void setVolume(double volume) override { inner_->setVolume(volume); }
  void dispose() override { inner_->dispose(); }
  void followOutput(std::function<std::optional<std::string>()> output) override {
    inner_->followOutput(std::move(output));
  }

 private:
  std::unique_ptr<orvel::sound::CueOutput> inner_;
};

// With ORVEL_TEST_HOOKS=1 the app prints a line for every change of what it shows and takes
// commands on standard input, so tests and the start-up benchmark can drive the real program.
// A call prints a "call ..." line for every change of its phase, mute, deafen or microphone, and
// a "cue ..." line for every cue it plays.
class TestHooks : public QObject {
 public:
  TestHooks(orvel::boot::AppBoot& boot) : boot_(boot), input_(0, QSocketNotifier::Read) {
    connect(&input_, &QSocketNotifier::activated, this, [this] { readInput(); });
    // From the start, so the first time the main window is on screen (the start-up
    // benchmark's "first window map") is never missed.
    qApp->installEventFilter(this);
  }

  void follow() {
    auto* controller = boot_.controller();
    // Voice sessions made from now on play their cues through the printing output.
    if (const auto& kit = controller->voiceKit(); kit && kit->cuePlayerFactory) {
      kit->cuePlayerFactory =
          [inner = kit->cuePlayerFactory](
              std::function<bool()> deafened) -> std::unique_ptr<orvel::sound::CueOutput> {
        auto output = inner(std::move(deafened));
        if (!output) return output;
        return std::make_unique<PrintedCues>(std::move(output));
      };
    }
    connect(controller, &orvel::controller::AppController::changed, this, [this] { report(); });
    connect(&controller->worldModel(), &orvel::state::WorldModel::changed, this,
            [this] { report(); });
    // The title follows the unread counts, which a frame changes after the world.
    connect(&controller->unread(), &orvel::state::UnreadModel::changed, this, [this] { report(); });
    report();
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Expose && !mapped_ && boot_.window()) {
      auto* window = qobject_cast<QWindow*>(watched);
      if (window && window == boot_.window()->windowHandle() && window->isExposed()) {
        mapped_ = true;
        std::fputs("window mapped\n", stdout);
        std::fflush(stdout);
      }
    }
    return QObject::eventFilter(watched, event);
  }

  void report() {
    auto* c = boot_.controller();
    if (!c) return;
    // Views follow the same signals and may come later in the same turn: look again then.
    if (!requeued_) {
      requeued_ = true;
      QMetaObject::invokeMethod(
          this,
          [this] {
            requeued_ = false;
            reportNow();
          },
          Qt::QueuedConnection);
    }
    reportNow();
  }

  void reportNow() {
    auto* c = boot_.controller();
    if (!c) return;
    followCall(c->voice());
    QString line = QStringLiteral("state route=") +
                   QString::fromStdString(orvel::controller::toString(c->route())).section('.', 1);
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
    if (auto* w = boot_.window()) {
      line += QStringLiteral(" page=") + w->root()->pageShown();
      const auto* home = w->root()->home();
      line += QStringLiteral(" shell=") + QString::number(home && home->shell() ? 1 : 0);
      if (home && home->shell()) line += QStringLiteral(" middle=") + home->shell()->middleShown();
      line += QStringLiteral(" title=") + w->windowTitle();
    }
    if (line == last_) return;
    last_ = line;
    printLine(line);
  }

  // Each login session has a voice session of its own: its call is followed from when it shows.
  void followCall(orvel::voice::VoiceSession* voice) {
    if (voice == voice_) return;
    disconnect(callLink_);
    voice_ = voice;
    if (!voice) return;
    callLink_ = connect(&voice->call(), &orvel::voice::CallController::changed, this,
                        [this] { reportCall(); });
    reportCall();
  }

  void reportCall() {
    if (!voice_) return;
    const auto& call = voice_->call();
    const auto flag = [](bool on) { return on ? QStringLiteral("1") : QStringLiteral("0"); };
    const QString line =
        QStringLiteral("call phase=") + QString::fromUtf8(orvel::voice::phaseName(call.phase())) +
        QStringLiteral(" channel=") +
        (call.channel() ? QString::number(*call.channel()) : QStringLiteral("none")) +
        QStringLiteral(" reconnecting=") + flag(call.reconnecting()) + QStringLiteral(" muted=") +
        flag(call.muted()) + QStringLiteral(" deafened=") + flag(call.deafened()) +
        QStringLiteral(" held=") + flag(call.pttHeld()) + QStringLiteral(" transmitting=") +
        flag(call.transmitting());
    if (line == lastCall_) return;
    lastCall_ = line;
    // With the wall-clock time of the change, so a test can tell how long after its own input
    // the call changed.
    printLine(line + QStringLiteral(" ms=") + QString::number(QDateTime::currentMSecsSinceEpoch()));
  }

 private:
  void readInput() {
    char buf[4096];
    const auto n = ::read(0, buf, sizeof buf);
    if (n <= 0) {
      input_.setEnabled(false);
      return;
    }
    pending_.append(buf, n);
    for (auto end = pending_.indexOf('\n'); end >= 0; end = pending_.indexOf('\n')) {
      const QStringList words = QString::fromUtf8(pending_.left(end)).split(' ');
      pending_.remove(0, end + 1);
      if (words.value(0) == u"login" && boot_.window()) {
        // Through the form, as a user would.
        auto* w = boot_.window();
        // The server field holds the text also while its line is collapsed.
        w->findChild<QLineEdit*>(QStringLiteral("login-server"))->setText(words.value(1));
        w->findChild<QLineEdit*>(QStringLiteral("login-username"))->setText(words.value(2));
        w->findChild<QLineEdit*>(QStringLiteral("login-password"))->setText(words.value(3));
        w->findChild<QPushButton*>(QStringLiteral("login-button"))->click();
      } else if (words.value(0) == u"screenshot" && words.size() > 1) {
        // The whole screen as the X server has it (under Xvfb for the README's pictures).
        if (auto* screen = QGuiApplication::primaryScreen()) {
          const bool saved = screen->grabWindow(0).save(words.value(1));
          std::fputs(saved ? "screenshot saved\n" : "screenshot failed\n", stdout);
          std::fflush(stdout);
        }
      } else if (words.value(0) == u"settings" && boot_.window()) {
        // The sidebar's settings action.
        if (auto* home = boot_.window()->root()->home(); home && home->shell())
          home->shell()->openSettings();
        report();
      } else if ((words.value(0) == u"click" || words.value(0) == u"probe") && words.size() > 1 &&
                 boot_.window()) {
        // A shown control by its name: clicked as a user would, or its state printed.
        QAbstractButton* found = nullptr;
        for (auto* b : boot_.window()->findChildren<QAbstractButton*>(words.value(1)))
          if (b->isVisible()) found = b;
        QString out = QStringLiteral("control ") + words.value(1);
        if (!found) {
          out += QStringLiteral(" missing");
        } else if (words.value(0) == u"click") {
          found->click();
          out += QStringLiteral(" clicked");
        } else {
          out += QStringLiteral(" checked=") + QString::number(found->isChecked() ? 1 : 0) +
                 QStringLiteral(" enabled=") + QString::number(found->isEnabled() ? 1 : 0);
        }
        std::fputs((out.toStdString() + "\n").c_str(), stdout);
        std::fflush(stdout);
      } else if ((words.value(0) == u"tap" || words.value(0) == u"text") && words.size() > 1) {
        // Any shown widget by its name, in any of the app's windows: tapped at its middle as a
        // pointer would (rows and tiles that are no buttons), or its text printed.
        QWidget* found = nullptr;
        for (auto* top : QApplication::topLevelWidgets()) {
          if (top->isVisible() && top->objectName() == words.value(1)) found = top;
          for (auto* w : top->findChildren<QWidget*>(words.value(1)))
            if (w->isVisible()) found = w;
        }
        QString out = QStringLiteral("widget ") + words.value(1);
        if (!found) {
          out += QStringLiteral(" missing");
        } else if (words.value(0) == u"tap") {
          const QPointF at(found->width() / 2.0, found->height() / 2.0);
          for (const auto type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
            QMouseEvent event(type, at, found->mapToGlobal(at), Qt::LeftButton,
                              type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton,
                              Qt::NoModifier);
            QCoreApplication::sendEvent(found, &event);
          }
          out += QStringLiteral(" tapped");
        } else if (auto* label = qobject_cast<QLabel*>(found)) {
          out += QStringLiteral(" text=") + label->text();
        } else if (auto* button = qobject_cast<QAbstractButton*>(found)) {
          out += QStringLiteral(" text=") + button->text();
        } else {
          out += QStringLiteral(" text=");
        }
        std::fputs((out.toStdString() + "\n").c_str(), stdout);
        std::fflush(stdout);
        // A tap may navigate without any model changing: the state line follows it.
        if (words.value(0) == u"tap") report();
      } else if (words.value(0) == u"voice-play" && words.size() > 2) {
        // A voice message played as its row's play button plays it; "clip started" once the
        // clip sounds, with the wall-clock time.
        playClip(words.value(1), words.value(2));
      } else if (words.value(0) == u"quit") {
        QCoreApplication::quit();
      }
    }
  }

  void playClip(QString id, QString url) {
    auto* player = boot_.controller() ? boot_.controller()->voicePlayer() : nullptr;
    if (!player) {
      printLine(QStringLiteral("clip failed: no voice player"));
      return;
    }
    [](orvel::sound::VoicePlayer* p, QString i, QString u) -> QCoro::Task<> {
      QString outcome = QStringLiteral("clip started");
      try {
        co_await p->toggle(i, u);
        if (p->failureOf(i)) outcome = QStringLiteral("clip failed: ") + *p->failureOf(i);
      } catch (const std::exception& error) {
        outcome = QStringLiteral("clip failed: ") + QString::fromUtf8(error.what());
      }
      printLine(outcome + QStringLiteral(" ms=") +
                QString::number(QDateTime::currentMSecsSinceEpoch()));
    }(player, std::move(id), std::move(url));
  }

  orvel::boot::AppBoot& boot_;
  QSocketNotifier input_;
  QByteArray pending_;
  QString last_;
  QPointer<orvel::voice::VoiceSession> voice_;
  QMetaObject::Connection callLink_;
  QString lastCall_;
  bool mapped_ = false;
  bool requeued_ = false;
};

constexpr const char* kUsage =
    "Usage: Orvel [--tray] [--build desktop|phone|headset]\n"
    "\n"
    "The Orvel desktop app: text chat, voice calls and game streams with friends.\n"
    "\n"
    "  --tray       start hidden in the tray (as autostart does); the window shows when\n"
    "               a login is needed or the desktop has no tray\n"
    "  --build B    run as the desktop build (the default), a phone build (drawer layout\n"
    "               when narrow, touch, streams watched inside the app, package updates)\n"
    "               or a headset build (the phone build that also goes live from its own\n"
    "               screen)\n"
    "  --help       print this help and exit\n"
    "  --version    print the version and exit\n"
    "\n"
    "Environment:\n"
    "  ORVEL_APP_DATA   the data folder (settings.json, logs/); default ~/.config/orvel-app\n"
    "  ORVEL_APP_BUILD  the build when --build is not given: desktop, phone or headset\n"
    "\n"
    "The daily log is logs/orvel-app-YYYY-MM-DD.log in the data folder.\n";

// --help and --version answer without starting the app (no display needed); --build (or
// ORVEL_APP_BUILD) chooses the switch set before anything reads it. Other words are left to the
// app and to Qt's own options.
std::optional<int> answerCommandLine(int argc, char** argv) {
  std::optional<std::string_view> build;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("Orvel %s\n", orvel::controller::AppController::kClientVersion);
      return 0;
    }
    if (arg == "--build") {
      build = i + 1 < argc ? std::string_view(argv[++i]) : std::string_view();
    } else if (arg.starts_with("--build=")) {
      build = arg.substr(std::string_view("--build=").size());
    }
  }
  if (!build) {
    if (const char* env = std::getenv("ORVEL_APP_BUILD"); env && *env) build = env;
  }
  if (build) {
    const auto caps = orvel::platform::Capabilities::named(*build);
    if (!caps) {
      std::fprintf(stderr, "Orvel: unknown build \"%.*s\" (desktop, phone or headset)\n",
                   static_cast<int>(build->size()), build->data());
      return 2;
    }
    orvel::platform::Capabilities::choose(*caps);
  }
  return std::nullopt;
}

// How long the quit's own work may take before the process ends without it.
constexpr qint64 kQuitLimitMs = 15000;

// The app from its window to its quit; everything of it has ended when this returns.
int run(int argc, char** argv) {
  orvel::boot::AppBoot::pinSessionBus();
  // The desktop's text size (Xft.dpi on X11) becomes the theme's text scale; Qt must not also
  // enlarge the whole window by it. A user's own choice of the variable stands.
  if (!qEnvironmentVariableIsSet("QT_ENABLE_HIGHDPI_SCALING"))
    qputenv("QT_ENABLE_HIGHDPI_SCALING", "0");
  QApplication app(argc, argv);
  app.setApplicationName(QStringLiteral("Orvel"));
  app.setQuitOnLastWindowClosed(true);

  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, quitPipe) == 0) {
    // A closed terminal quits the way a stop does: the controller shuts down and the log ends.
    ::signal(SIGTERM, onQuitSignal);
    ::signal(SIGINT, onQuitSignal);
    ::signal(SIGHUP, onQuitSignal);
  }
  QSocketNotifier quitNotifier(quitPipe[0], QSocketNotifier::Read);
  QObject::connect(&quitNotifier, &QSocketNotifier::activated, &app, [] {
    char byte;
    [[maybe_unused]] const auto n = ::read(quitPipe[0], &byte, 1);
    QCoreApplication::quit();
  });

  orvel::boot::AppBoot boot(QCoreApplication::applicationDirPath().toStdString());
  std::unique_ptr<TestHooks> hooks;
  if (qEnvironmentVariable("ORVEL_TEST_HOOKS") == u"1") hooks = std::make_unique<TestHooks>(boot);

  bool booted = false;
  [](orvel::boot::AppBoot& b, TestHooks* h, bool& done) -> QCoro::Task<> {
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
  // The window's quit: shut the controller down, flush the log. A quit that fails or hangs
  // ends the process itself, with the log written.
  bool finished = false;
  std::exception_ptr failure;
  [](orvel::boot::AppBoot& b, bool& f, std::exception_ptr& failed) -> QCoro::Task<> {
    try {
      co_await b.quit();
    } catch (...) {
      failed = std::current_exception();
    }
    f = true;
  }(boot, finished, failure);
  QElapsedTimer quitting;
  quitting.start();
  while (!finished && quitting.elapsed() < kQuitLimitMs)
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
  if (!finished || failure) {
    const std::string why = failure ? orvel::log::errorTypeName(failure) : std::string("QuitTimeout");
    orvel::log::Logger("window").warning("exit failed: " + why + "; ending the process");
    orvel::log::closeLogging();
    orvel::sound::quitProcess(0);
  }
  orvel::log::closeLogging();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (const auto status = answerCommandLine(argc, argv)) return *status;
  orvel::sound::quitProcess(run(argc, argv));
}
