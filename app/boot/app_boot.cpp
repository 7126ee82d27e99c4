#include "app/boot/app_boot.hpp"

#include <QApplication>
#include <QFileInfo>
#include <QSysInfo>
#include <fstream>

#include "app/boot/file_secure_store.hpp"
#include "app/boot/media_loader.hpp"
#include "app/boot/media_shells.hpp"
#include "app/log/logging.hpp"
#include "app/native/desktop_sources.hpp"
#include "app/native/health_io.hpp"
#include "app/voice/audio_watch.hpp"
#include "app/voice/setup_check_model.hpp"
#include "app/voice/voice_health_io.hpp"
#include "app/native/native_bridge.hpp"
#include "app/stream/in_app_live.hpp"
#include "app/stream/stream_service.hpp"
#include "app/sound/cue_player.hpp"
#include "app/sound/pulse_players.hpp"
#include "app/sound/voice_download.hpp"
#include "app/ui/shell/input_watch.hpp"
#include "app/ui/shell/main_window.hpp"
#include "app/ui/shell/viewer_layer.hpp"
#include "app/ui/stream/capture_consent.hpp"
#include "app/ui/theme/theme.hpp"
#include "app/update/desktop_updates.hpp"
#include "base/session_bus.hpp"

namespace orvel::boot {

namespace {

const log::Logger& mainLog() {
  static const log::Logger log("main");
  return log;
}

bool& sessionBusFound() {
  static bool found = true;
  return found;
}

}  // namespace

AppBoot::AppBoot(std::filesystem::path exeDir, platform::Environment env)
    : exeDir_(std::move(exeDir)), env_(std::move(env)) {}

void AppBoot::pinSessionBus() {
  sessionBusFound() = base::pinSessionBusAddress();
}

AppBoot::~AppBoot() {
  // The library's threads end before the objects they report to.
  native::NativeLibrary::shutdown();
}

QCoro::Task<> AppBoot::run(QStringList args) {
  // 1-2: the hidden start and the build's switches.
  hidden_ = args.contains(QStringLiteral("--tray"));
  caps_ = platform::Capabilities::current();

  // 4-6: the data folder and logging.
  dataDir_ = platform::openAppDataDir(caps_, env_);
  log::initLogging(dataDir_);
  mainLog().info("Orvel starting");
  if (!sessionBusFound())
    mainLog().warning("no session bus: desktop notifications and the keyring cannot be reached");
  if (caps_.headsetLive) mainLog().info("a Meta headset: Go live from its screen");

  // 10: the push-to-talk hook loads the native library.
  pttHook_ = co_await native::openPttHook(caps_, exeDir_);

  // 11-13: the stream helper beside the executable.
  if (caps_.streamHelper) {
    if (const auto helper = stream::helperExe(exeDir_))
      launcher_ = std::make_shared<stream::ProcessHelperLauncher>(*helper, clock_);
  }
  // A headset streams its own screen: the publisher beside the executable, started by our
  // stream service after the user's consent.
  if (caps_.headsetLive && !launcher_) {
    const auto publisher = exeDir_ / "orvel-publish";
    if (QFileInfo(QString::fromStdString(publisher.string())).isExecutable()) {
      auto service = std::make_shared<stream::LocalStreamService>(
          publisher, std::vector<std::string>{},
          [this] { return ui::stream::askCaptureConsent(window_.get()); }, clock_);
      launcher_ = std::make_shared<stream::InAppLiveLauncher>(service, clock_);
    }
  }
  if (!caps_.inAppWatch)
    mainLog().info(launcher_ ? "stream helper found" : "stream helper missing: no streaming");

  // 16-17: the capture and render chains.
  std::shared_ptr<native::CaptureChainControl> capture;
  std::shared_ptr<native::RenderChainControl> render;
  if (caps_.voiceChains && env_.get("ORVEL_CAPTURE_CHAIN") != "off" &&
      env_.get("ORVEL_VOICE_DSP") != "1")
    capture = native::openCaptureChain(*pttHook_);
  mainLog().info(std::string("capture chain: ") + (capture ? "on" : "off"));
  if (caps_.voiceChains && env_.get("ORVEL_RENDER_CHAIN") != "off")
    render = native::openRenderChain(*pttHook_);
  mainLog().info(std::string("render hook: ") + (render ? "on" : "off"));

  // 18-21: the detailed-log store, the other stores and the HTTP client.
  const auto logsDir = dataDir_ / "logs";
  try {
    detailedStore_ = std::make_shared<diag::FileDetailedLogStore>(
        logsDir, clock_, [] { return std::chrono::system_clock::now(); });
  } catch (const std::exception& error) {
    mainLog().warning("detailed log unavailable: " + log::errorTypeName(error));
  }
  detailedLogsIo_.store = detailedStore_;
  detailedLogsIo_.todayLog = [] { return log::todayLogText(); };
  detailedLogsIo_.setSwitch = diag::detailedSwitchFor(detailedStore_);
  settingsStore_ =
      std::make_unique<settings::SettingsStore>(dataDir_, platform::oldClientConfig(env_));
  if (auto file = env_.nonEmpty("ORVEL_TEST_SECRETS"))
    secureStore_ = std::make_unique<FileSecureStore>(*file);
  else
    secureStore_ = std::make_unique<settings::KeychainSecureStore>();
  sessionStore_ = std::make_unique<settings::SessionStore>(
      settings::SessionStore::keyFor(dataDir_, env_), *secureStore_);
  http_ = std::make_unique<QNetworkAccessManager>();

  // 22-23: the OS version; the detailed-log store was made before the settings store.
  const std::string osVersion = QSysInfo::prettyProductName().toStdString();

  // 24: the mixer watch of calls, for this process; the native health access.
  voiceKit_ = std::make_shared<voice::VoiceKit>();
  auto defaults = std::make_shared<native::DefaultDevices>(caps_, pttHook_, clock_);
  if (caps_.defaultDevices && pttHook_->available())
    voiceKit_->audioWatch = voice::audioWatchOver(defaults, clock_);
  voiceKit_->nativeHealth = caps_.audioHealth && pttHook_->available();
  if (voiceKit_->nativeHealth) {
    if (auto io = native::healthIoFor(caps_, capture != nullptr,
                                      QCoreApplication::applicationFilePath().toStdString())) {
      voiceKit_->healthIo = std::make_shared<voice::NativeVoiceHealth>(std::move(io), defaults);
      voiceKit_->healthAccess = voiceKit_->healthIo;
    }
  }

  // 25: the voice kit.
  voiceKit_->inAppWatch = caps_.inAppWatch;
  voiceKit_->pttHook = pttHook_;
  voiceKit_->captureChain = voice::captureChainOver(capture);
  voiceKit_->renderChain = render;
  voiceKit_->voiceStats = env_.get("ORVEL_VOICE_STATS") == "1";
  // The desktop host answers whether the system's own voice processing is held off.
  if (caps_.desktopShell) host_ = std::make_shared<platform::DesktopHost>();
  // The call's media: the room client with the sound server's devices and the native hooks.
  {
    voice::LiveKitTransport::Options media;
    media.captureChainPresent = capture != nullptr;
    // A chain switched off keeps its hook out of the path: the call's own processing stands in.
    if (auto library = native::NativeLibrary::current(); library && (capture || render)) {
      if (capture) media.captureHook = library->captureHook();
      if (render) media.renderHook = library->renderHook();
      media.hooksOwner = library;
    }
    if (auto chain = voiceKit_->captureChain) {
      // The call's own capture path runs the library's hook on every frame, so the hook sits in
      // it from the start; the chain's flag only rises with the first frame.
      media.chainHookQuery = [chain, inPath = media.captureHook != nullptr] {
        if (inPath) return true;
        const auto state = chain->state();
        return state && state->installed;
      };
    }
    media.renderChain = voice::renderChainOver(render);
    media.statisticsLog = voiceKit_->voiceStats;
    // The room client and its sound come from the media library as the session's first call
    // needs them; the session holds a shell until then.
    voiceKit_->newTransport = [media, host = host_, chain = voiceKit_->captureChain,
                               &clock = clock_]() -> std::unique_ptr<voice::MediaTransport> {
      return lazyTransport([media, host, chain, &clock]() -> std::unique_ptr<voice::MediaTransport> {
        const auto* library = mediaLoader().library();
        if (!library) return nullptr;
        auto options = media;
        // Each room connection logs the voice processing and, 5 s on, the chains' states.
        if (host) options.afterConnect = voice::chainLogsAfterConnect(host, chain, media.renderChain, clock);
        return library->newTransport(options, clock);
      });
    };
    voiceKit_->newDevices = []() -> std::unique_ptr<voice::DeviceLists> {
      const auto* library = mediaLoader().library();
      return library ? library->newDevices() : nullptr;
    };
    if (pttHook_->available()) {
      voiceKit_->defaultInput = [defaults] { return defaults->defaultInputDevice(); };
      voiceKit_->defaultOutput = [defaults] { return defaults->defaultOutputDevice(); };
    }
  }
  voiceKit_->cuePlayerFactory = [dataDir = dataDir_,
                                 &clock = clock_](std::function<bool()> deafened) {
    // Each player is made as a cue first plays.
    return std::make_unique<sound::CuePlayer>(dataDir, std::move(deafened), [&clock] {
      return std::make_unique<sound::PulseAudioFilePlayer>(clock);
    });
  };

  // 26: the controller.
  controller_ = std::make_unique<controller::AppController>(
      caps_, detailedLogsIo_, *http_, osVersion, *sessionStore_, *settingsStore_, launcher_,
      voiceKit_, clock_);
  // The in-app watch's rooms come from the media library, loaded as the first watch starts.
  if (caps_.inAppWatch)
    controller_->setStreamRooms([&clock = clock_](std::int64_t streamer,
                                                  std::shared_ptr<stream::PhoneAudioHold> hold) {
      const auto* library = mediaLoader().library();
      return library ? library->newStreamRoom(streamer, std::move(hold), clock)
                     : stream::unavailableStreamRoom("the media library is not loaded");
    });

  // 27-28: voice notes, and the voice-message cache they fill.
  voiceNotes_ = co_await native::openVoiceNotes(caps_, *pttHook_, exeDir_);
  voiceKit_->voiceNotes = voiceNotes_;
  if (voiceKit_->healthIo)
    controller_->calls().setSetupCheckFactory(voice::setupCheckFactory(voiceKit_->healthIo, clock_));
  // No build here asks for a microphone permission, so the recorder is handed over as it is.
  if (voiceNotes_ && caps_.voiceNotes) controller_->setVoiceNotes(voiceNotes_);
  if (voiceNotes_) {
    std::error_code ignored;
    std::filesystem::remove_all(dataDir_ / "voice-cache", ignored);
    // The sound server's player is made as the first message plays.
    clipPlayer_ = lazyClipPlayer([&clock = clock_]() -> std::unique_ptr<sound::ClipPlayer> {
      return std::make_unique<sound::PulseClipPlayer>(clock);
    });
    sound::NativeVoiceDecode decode =
        [notes = voiceNotes_](QByteArray bytes) -> QCoro::Task<sound::DecodedClip> {
      native::Bytes ogg(bytes.begin(), bytes.end());
      native::DecodedClip clip;
      try {
        clip = co_await notes->decode(std::move(ogg));
      } catch (const native::VoiceNoteFailure& failure) {
        throw sound::VoiceNoteFailure(failure.what());
      }
      const auto bytesOf = [](const native::Bytes& b) {
        return QByteArray(reinterpret_cast<const char*>(b.data()), static_cast<qsizetype>(b.size()));
      };
      co_return sound::DecodedClip{bytesOf(clip.audio), clip.durationMs, bytesOf(clip.waveform)};
    };
    voicePlayer_ = std::make_unique<sound::VoicePlayer>(
        sound::httpVoiceDownload(*http_, clock_),
        sound::cachedWavDecoder(std::move(decode), dataDir_ / "voice-cache"), *clipPlayer_);
    controller_->setVoicePlayer(voicePlayer_.get());
  }

  // 29: desktop notifications over the session bus; a desktop without a notification service
  // drops notices at the permission gate.
  if (caps_.notifications && !caps_.touch) {
    notifier_ = std::make_unique<platform::DesktopNotifier>();
    controller_->setNotifier(notifier_.get());
  }

  // 32: the idle source: input anywhere on the desktop through the native library; without it
  // the app's own input tells idle time. 33: the game being played.
  if (caps_.nativeIdle && pttHook_->available())
    controller_->setIdleSource(std::make_shared<native::NativeIdleSource>());
  else
    controller_->setIdleSource(std::make_shared<platform::AppInputIdle>(clock_));
  if (caps_.nativeActivity && pttHook_->available())
    controller_->setActivitySource(&native::sampleNativeActivity);

  // The start-with-the-desktop entry, healed by the controller's start.
  if (caps_.autostart && pttHook_->available()) {
    controller_->settingsOps().setAutostart(std::make_shared<native::NativeAutostart>(
        QCoreApplication::applicationFilePath().toStdString()));
  }

  // 30: the window and the tray. Without a tray, closing the window quits and a hidden start
  // shows the window anyway, so the app is never out of reach. A build without the desktop's
  // shell still gets the window, as its screen, but no tray.
  {
    ui::theme::Theme::current().setScale(controller_->settings().uiScale);
    ui::theme::Theme::current().apply();
    window_ = std::make_unique<ui::shell::MainWindow>(
        *controller_, hidden_, [] { QCoreApplication::quit(); }, caps_.desktopShell);
    // The app-input idle source hears of every key and pointer input and of the window hiding.
    inputWatch_ = std::make_unique<ui::shell::InputWatch>(*controller_, *window_);
    qApp->installEventFilter(inputWatch_.get());
    if (hidden_) mainLog().info("hidden start (--tray)");
    window_->open();
    // A build without the desktop's shell is the whole screen, as on its device.
    if (!caps_.desktopShell) window_->fillScreen();
    // The in-app viewer keeps the screen on and takes the window's full screen.
    if (caps_.inAppWatch) {
      controller_->setPhoneServices({std::make_shared<platform::ScreenSaverKeepAwake>(),
                                     std::make_shared<ui::shell::WindowFullscreen>(window_.get())});
    }
  }

  // 34: the updater over the executable's folder; its clean-up starts now and the checks wait
  // for it.
  if (caps_.selfUpdate && window_) {
    updaterHttp_ = std::make_unique<QNetworkAccessManager>();
    controller::AppController* controller = controller_.get();
    auto updates = update::makeDesktopUpdates(
        *updaterHttp_, clock_, exeDir_,
        QFileInfo(QCoreApplication::applicationFilePath()).fileName().toStdString(),
        []() -> QCoro::Task<> {
          // Queued: the start-up clean-up may restart before the event loop runs, and a quit
          // then would be lost.
          QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
          co_return;
        },
        QCoreApplication::applicationPid(), controller::AppController::kClientVersion,
        [controller]() -> std::optional<QUrl> {
          if (const auto& session = controller->session()) return session->server;
          return std::nullopt;
        });
    updater_ = updates.updater;
    controller_->calls().setRestart(updates.restart);
    controller_->setUpdates(updates.controller);
  }

  // Phone builds update by package: the download goes to the system's installer, here the
  // folder installer of this desktop.
  if (caps_.apkUpdate && !caps_.selfUpdate) {
    updaterHttp_ = std::make_unique<QNetworkAccessManager>();
    auto installer = std::make_shared<platform::FolderPackageInstaller>(dataDir_ / "packages",
                                                                        [] { return true; });
    apkUpdater_ = std::make_shared<update::ApkUpdater>(*updaterHttp_, clock_, std::move(installer));
    controller::AppController* controller = controller_.get();
    controller_->setUpdates(update::makeApkUpdates(
        apkUpdater_, *updaterHttp_, clock_, controller::AppController::kClientVersion,
        [controller]() -> std::optional<QUrl> {
          if (const auto& session = controller->session()) return session->server;
          return std::nullopt;
        }));
  }

  // 38: the probe loader.
  if (launcher_) {
    controller::AppController* controller = controller_.get();
    probeLoader_ = std::make_shared<stream::ProbeLoader>(
        launcher_, clock_, [controller](const std::optional<proto::Probe>& probe) {
          controller->setStreamProbe(probe);
        });
    controller_->setProbeLoader(probeLoader_);
    // Not waited for: the controller's start goes on while the helper answers.
    [](std::shared_ptr<stream::ProbeLoader> loader) -> QCoro::Task<> {
      co_await loader->start();
    }(probeLoader_);
  }

  // 39-40: the controller's start, then the window after all when a login is needed. A shown
  // window reaches the screen first (at most 100 ms): the start's work would hold its map back.
  if (window_ && window_->isVisible()) {
    const platform::Millis until = clock_.now() + platform::Millis(100);
    while (!window_->exposed() && clock_.now() < until) co_await clock_.sleep(platform::Millis(1));
  }
  co_await controller_->start();
  if (window_) window_->showIfLogin();
}

QCoro::Task<> AppBoot::quit() {
  log::Logger("window").info("quitting");
  if (inputWatch_) qApp->removeEventFilter(inputWatch_.get());
  if (window_) window_->hide();
  if (controller_) co_await controller_->shutdown();
  co_await log::flushLogging();
}

}  // namespace orvel::boot
