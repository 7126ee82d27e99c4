#include "boot/app_boot.hpp"

#include <QApplication>
#include <QEvent>
#include <QMenu>
#include <QPixmap>
#include <QSysInfo>
#include <QSystemTrayIcon>
#include <fstream>

#include "boot/file_secure_store.hpp"
#include "boot/logging.hpp"
#include "sound/cue_player.hpp"
#include "sound/qt_audio_file_player.hpp"
#include "ui/root_window.hpp"

namespace orvel {

bool InputWatch::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::MouseButtonPress:
    case QEvent::MouseMove:
    case QEvent::Wheel:
      controller_.noteInput();
      break;
    case QEvent::Hide:
    case QEvent::Show:
      if (watched == &window_) controller_.offScreen(event->type() == QEvent::Hide);
      break;
    default:
      break;
  }
  return false;
}

namespace {

const Logger& mainLog() {
  static const Logger log("main");
  return log;
}

std::string codecList(const std::vector<proto::VideoCodec>& codecs) {
  std::string out = "(";
  for (std::size_t i = 0; i < codecs.size(); ++i) {
    if (i) out += ", ";
    out += proto::writeValue(codecs[i]).get<std::string>();
  }
  return out + ")";
}

}  // namespace

std::string probeLine(const proto::Probe& probe) {
  return "stream probe: encoders " + codecList(probe.encoders) + ", decoders " +
         codecList(probe.decoders);
}

AppBoot::AppBoot(std::filesystem::path exeDir, Environment env)
    : exeDir_(std::move(exeDir)), env_(std::move(env)) {}

AppBoot::~AppBoot() = default;

QCoro::Task<> AppBoot::run(QStringList args) {
  // 1-2: the hidden start and the build's switches.
  hidden_ = args.contains(QStringLiteral("--tray"));
  caps_ = Capabilities::current();

  // 4-6: the data folder and logging.
  dataDir_ = openAppDataDir(caps_, env_);
  initLogging(dataDir_);
  mainLog().info("Orvel starting");

  // 10: the push-to-talk hook loads the native library.
  pttHook_ = openPttHook(caps_, exeDir_);

  // 11-13: the stream helper beside the executable.
  if (caps_.streamHelper) {
    const auto helper = exeDir_ / "orvel-stream";
    if (std::filesystem::exists(helper))
      launcher_ = std::make_shared<ProcessHelperLauncher>(helper, clock_);
  }
  if (!caps_.inAppWatch)
    mainLog().info(launcher_ ? "stream helper found" : "stream helper missing: no streaming");

  // 16-17: the capture and render chains.
  std::shared_ptr<AudioChain> capture;
  std::shared_ptr<AudioChain> render;
  if (caps_.voiceChains && env_.get("ORVEL_CAPTURE_CHAIN") != "off" &&
      env_.get("ORVEL_VOICE_DSP") != "1")
    capture = openCaptureChain(*pttHook_);
  mainLog().info(std::string("capture chain: ") + (capture ? "on" : "off"));
  if (caps_.voiceChains && env_.get("ORVEL_RENDER_CHAIN") != "off")
    render = openRenderChain(*pttHook_);
  mainLog().info(std::string("render hook: ") + (render ? "on" : "off"));

  // 18-21: the stores and the HTTP client.
  const auto logsDir = dataDir_ / "logs";
  settingsStore_ = std::make_unique<SettingsStore>(dataDir_, oldClientConfig(env_));
  if (auto file = env_.nonEmpty("ORVEL_TEST_SECRETS"))
    secureStore_ = std::make_unique<FileSecureStore>(*file);
  else
    secureStore_ = std::make_unique<KeychainSecureStore>();
  sessionStore_ =
      std::make_unique<SessionStore>(SessionStore::keyFor(dataDir_, env_), *secureStore_);
  http_ = std::make_unique<QNetworkAccessManager>();

  // 22-23: the OS version and the detailed-log switch.
  const std::string osVersion = QSysInfo::prettyProductName().toStdString();
  detailedLogsIo_.folder = logsDir;
  detailedLogsIo_.setSwitch = [logsDir](bool on) {
    if (!on) {
      setDetailedSink(nullptr);
      return;
    }
    setDetailedSink([file = logsDir / "detailed.log"](const std::string& line) {
      std::ofstream(file, std::ios::app) << line << '\n';
    });
  };

  // 25: the voice kit.
  voiceKit_ = std::make_shared<VoiceKit>();
  voiceKit_->inAppWatch = caps_.inAppWatch;
  voiceKit_->pttHook = pttHook_;
  voiceKit_->captureChain = capture;
  voiceKit_->renderChain = render;
  voiceKit_->voiceStats = env_.get("ORVEL_VOICE_STATS") == "1";
  voiceKit_->nativeHealth = caps_.audioHealth && pttHook_->available();
  voiceKit_->cuePlayerFactory = [dataDir = dataDir_,
                                 &clock = clock_](std::function<bool()> deafened) {
    return std::make_unique<sound::CuePlayer>(dataDir, std::move(deafened), [&clock] {
      return std::make_unique<sound::QtAudioFilePlayer>(clock);
    });
  };

  // 26: the controller.
  controller_ =
      std::make_unique<AppController>(caps_, detailedLogsIo_, *http_, osVersion, *sessionStore_,
                                      *settingsStore_, launcher_, voiceKit_, clock_);

  // 27-28: voice notes, and the voice-message cache they fill.
  voiceNotes_ = openVoiceNotes(caps_, *pttHook_);
  if (voiceNotes_) {
    std::error_code ignored;
    std::filesystem::remove_all(dataDir_ / "voice-cache", ignored);
  }

  // 29: desktop notifications over the session bus; a desktop without a notification service
  // drops notices at the permission gate.
  if (caps_.notifications && !caps_.touch) {
    notifier_ = std::make_unique<DesktopNotifier>();
    controller_->setNotifier(notifier_.get());
  }

  // 32: the idle source. Without the native library the app's own input tells idle time.
  if (!caps_.nativeIdle || !pttHook_->available())
    controller_->setIdleSource(std::make_shared<AppInputIdle>(clock_));

  // 30: the window.
  if (caps_.desktopShell) {
    window_ = std::make_unique<RootWindow>(*controller_);
    controller_->onNotificationClick = [window = window_.get()] {
      window->show();
      window->raise();
      window->activateWindow();
    };
    // The app-input idle source hears of every key and pointer input and of the window hiding.
    inputWatch_ = std::make_unique<InputWatch>(*controller_, *window_);
    qApp->installEventFilter(inputWatch_.get());
    // The tray icon, where the desktop has a tray: "Open Orvel" and "Quit". Without one, closing
    // the window quits and a hidden start shows the window anyway, so the app is never out of
    // reach.
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
      QPixmap mark(32, 32);
      mark.fill(QColor(0x3a, 0x86, 0xff));
      tray_ = std::make_unique<QSystemTrayIcon>(QIcon(mark));
      tray_->setToolTip(QStringLiteral("Orvel"));
      trayMenu_ = std::make_unique<QMenu>();
      RootWindow* window = window_.get();
      QObject::connect(trayMenu_->addAction(QStringLiteral("Open Orvel")), &QAction::triggered,
                       window, [window] {
                         window->show();
                         window->raise();
                         window->activateWindow();
                       });
      QObject::connect(trayMenu_->addAction(QStringLiteral("Quit")), &QAction::triggered, qApp,
                       &QCoreApplication::quit);
      tray_->setContextMenu(trayMenu_.get());
      tray_->show();
      qApp->setQuitOnLastWindowClosed(false);
    }
    if (hidden_) mainLog().info("hidden start (--tray)");
    if (!hidden_ || !tray_) window_->show();
  }

  // 34: the update checks; this build's never offer an update.
  if (caps_.selfUpdate && window_) controller_->setUpdates(std::make_shared<UpdateController>());

  // 38: the probe loader.
  if (launcher_) {
    AppController* controller = controller_.get();
    probeLoader_ = std::make_shared<ProbeLoader>(
        launcher_, clock_, [controller](std::optional<proto::Probe> probe) {
          if (probe)
            mainLog().info(probeLine(*probe));
          else
            mainLog().info("stream probe failed: no streaming for now");
          controller->setStreamProbe(std::move(probe));
        });
    controller_->setProbeLoader(probeLoader_);
    probeLoader_->start();
  }

  // 39-40: the controller's start, then the window after all when a login is needed.
  co_await controller_->start();
  if (window_ && hidden_ && controller_->route() == AppRoute::login) {
    Logger("window").info("hidden start, login needed: showing the window");
    window_->show();
  }
}

QCoro::Task<> AppBoot::quit() {
  if (window_) window_->hide();
  if (controller_) co_await controller_->shutdown();
  co_await flushLogging();
}

}  // namespace orvel
