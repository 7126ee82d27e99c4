#pragma once

// The voice controller of one login session and the object every voice view talks to. It owns
// the call with its transport adapter and cue gate, and keeps what outlives one call: the device
// choice and the microphone gains, push-to-talk keys, send modes and call shortcuts, friends'
// volumes and levels, the cue switches and volume, the voice processing and the offer to rejoin
// the last call. Everything it keeps goes into the app settings through the writer the
// controller hands in. Logger "voice".

#include <qcoro/qcorotask.h>

#include <QObject>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/platform/clock.hpp"
#include "app/voice/call_controller.hpp"
#include "app/voice/chain_control.hpp"
#include "app/voice/device_queue.hpp"
#include "app/voice/health_watch.hpp"
#include "app/voice/session_transport.hpp"
#include "app/voice/voice_kit.hpp"
// moc trips over the wire-record templates; it needs none of them.
#ifndef Q_MOC_RUN
#include "app/settings/app_settings.hpp"
#endif

namespace orvel::voice {

// What the health watch is told before an automatic rejoin after a restart.
struct HealthRestartMark {
  bool afterRestart = false;
  std::optional<std::string> restartGame;  // the game to look for again
};

// One device menu of the voice settings: the listed devices, the chosen one (none: the system
// default), and a label for a chosen device that is not listed (unplugged).
struct DeviceMenu {
  using Device = DeviceEntry;
  std::vector<Device> devices;
  std::optional<std::string> chosen;
  std::optional<std::string> missingLabel;
  friend bool operator==(const DeviceMenu&, const DeviceMenu&) = default;
};

// Device lists read elsewhere (the settings' own read), handed to the session's menus.
struct DeviceListing {
  std::vector<DeviceEntry> microphones;
  std::vector<DeviceEntry> speakers;
  std::vector<DeviceEntry> cameras;
};

// A captured shortcut against the saved ones: the shortcuts to save (none: refused) and the
// sentence for the user.
struct ShortcutCaptured {
  std::optional<settings::OrderedMap<settings::ShortcutAction, settings::Shortcut>> shortcuts;
  std::optional<std::string> notice;
};
ShortcutCaptured shortcutCaptured(
    const settings::AppSettings& settings, settings::ShortcutAction action,
    const settings::Shortcut& shortcut,
    const std::function<std::string(const settings::HotKey&)>& keyLabel);
// "Mute / unmute", "Deafen / undeafen", "Leave voice".
std::string shortcutTitle(settings::ShortcutAction action);

class VoiceSession : public QObject {
  Q_OBJECT

 public:
  // The last call is refreshed at most this often during a call.
  static constexpr std::int64_t kLastCallRefreshMs = 60000;
  static constexpr platform::Millis kRecheck{500};
  static constexpr const char* kMicRefused =
      "Orvel may not use the microphone, so you did not join. Allow it in Android Settings, "
      "Apps, Orvel, Permissions, then join again.";

  struct Deps {
    std::function<std::string(std::int64_t)> channelName;  // "voice" when unknown
    std::shared_ptr<VoiceKit> kit;
    std::function<std::optional<std::string>()> livekitUrl;
    std::function<std::optional<std::int64_t>()> myVoiceChannel;
    std::function<std::string(std::int64_t)> userName;
    std::function<void(settings::AppSettings)> writeSettings;
    FrameSender send;
    std::function<settings::AppSettings()> settings;
    std::function<std::int64_t()> wallNow;  // ms since the epoch; none: the system's
  };

  VoiceSession(Deps deps, platform::Clock& clock, QObject* parent = nullptr);
  ~VoiceSession() override;

  // --- the call ---
  CallController& call() { return *call_; }
  const CallController& call() const { return *call_; }
  HealthRestartMark* health() { return health_.get(); }
  // The call's health watch over the kit's health access, while a call is connected.
  HealthWatch* healthWatch() { return healthWatch_.get(); }
  bool closed() const { return closed_; }
  int framesSeen() const { return framesSeen_; }

  QCoro::Task<> join(std::int64_t channelId);
  QCoro::Task<> leave();
  void toggleMute();
  void toggleDeafen();
  QCoro::Task<> toggleCamera();
  void switchCamera();
  void onServer(const proto::ServerMsg& frame);
  void onReadyAgain();
  // Plays through the user's sound switches; never throws.
  void playCue(sound::Cue cue);
  // The session's own notice, else the call's message; none while dismissed.
  std::optional<std::string> notice() const;
  void dismissNotice();

  // The channel offered for rejoining while no call runs, or none.
  std::optional<std::int64_t> rejoinOffer() const;
  void rejoin();
  void dismissRejoin();

  // --- volumes, levels and sounds ---
  double volumeOf(std::int64_t userId) const;
  void setVolume(std::int64_t userId, double volume);
  void setLevelVoices(bool on);
  double soundsVolume() const;
  void setSoundsVolume(double volume);
  void setSound(settings::SoundGroup group, bool on);
  void previewSound(settings::SoundGroup group);

  // --- voice processing ---
  settings::VoiceProcessing voiceProcessing() const;
  void setVoiceProcessing(const settings::VoiceProcessing& processing);
  bool hasCaptureChain() const { return chain_ != nullptr; }
  std::optional<CaptureChainState> captureChainState() const;
  std::optional<StrongState> strongState() const;
  settings::AppSettings settings() const { return deps_.settings(); }
  const std::shared_ptr<CaptureChain>& captureChain() const { return chain_; }

  // --- devices ---
  DeviceMenu inputMenu() const;
  DeviceMenu outputMenu() const;
  DeviceMenu cameraMenu() const;
  // Lists read outside the session's own device reads: the menus show them from now on.
  void setDeviceLists(DeviceListing lists);
  // The remembered label of the saved microphone, or none.
  std::optional<std::string> inputDeviceLabel() const;
  // Labels of the microphones a device listing found; they are kept for the session.
  void noteInputLabels(const std::vector<std::pair<std::string, std::string>>& devices);
  // None is the system default.
  QCoro::Task<> setInputDevice(std::optional<std::string> deviceId);
  QCoro::Task<> setOutputDevice(std::optional<std::string> deviceId);
  QCoro::Task<> setCameraDevice(std::optional<std::string> deviceId);
  QCoro::Task<> refreshDevices();
  // The devices last handed to the transport, for the health watch.
  const std::optional<std::string>& currentMicrophone() const { return currentMic_; }
  const std::optional<std::string>& currentSpeaker() const { return currentSpeaker_; }
  // Queues the current microphone's selection again.
  QCoro::Task<> selectMicrophoneAgain();
  // The transport's last output selection, for reports.
  std::optional<proto::Json> outputSelection() const;

  // --- keys and send modes ---
  settings::PttMode sendMode() const;
  void setMode(settings::PttMode mode);
  // `then`: the mode to switch to once a key is set.
  QCoro::Task<> captureKey(std::optional<settings::PttMode> then = std::nullopt);
  QCoro::Task<> captureShortcut(settings::ShortcutAction action);
  void clearShortcut(settings::ShortcutAction action);
  std::optional<std::string> shortcutLabel(settings::ShortcutAction action) const;
  std::optional<std::string> pttKeyLabel() const;
  std::optional<std::string> pttUnavailable() const;
  int pttReleaseMs() const;
  void setPttReleaseMs(int ms);
  const std::shared_ptr<native::PttHook>& hook() const { return hook_; }
  bool capturing() const { return capturing_; }
  const std::optional<settings::ShortcutAction>& capturingAction() const {
    return capturingAction_;
  }
  const std::optional<std::string>& shortcutNotice() const { return shortcutNotice_; }
  bool watchingKeys() const { return watch_.has_value(); }

  // Set by the controller after construction: restarts the app to rejoin the call.
  std::function<QCoro::Task<>(std::optional<std::string> game)> onRestartAndRejoin;
  // Set by the controller after construction: sends the report of a health finding that ended.
  std::function<void(const diag::HealthOutcome& outcome, const std::string& context)> onHealthReport;

  // Once; later calls do nothing.
  QCoro::Task<> close();

 signals:
  void changed();

 private:
  void notify() { emit changed(); }
  void callChanged();
  void followHealth(CallPhase phase);
  void trackLastCall();
  void dropOffer();
  void write(const settings::AppSettings& settings);
  void write(const settings::AppSettings::With& changes);
  void configureChain(const std::optional<settings::VoiceProcessing>& processing = std::nullopt);
  void persistLevels(const std::map<std::int64_t, settings::LevelMemory>& levels);
  void micTick();
  void reportLevel();
  bool echoCancellation() const;

  // devices
  DeviceLists* devices();
  void watchDevices();
  QCoro::Task<> queue(std::string name, std::function<QCoro::Task<>()> work);
  QCoro::Task<bool> readLists();
  QCoro::Task<> deviceChange(bool recheck);
  QCoro::Task<std::optional<std::string>> resolve(bool microphone, std::optional<std::string> wanted);
  QCoro::Task<> selectMicrophone(std::optional<std::string> device);
  QCoro::Task<> selectSpeaker(std::optional<std::string> device);
  QCoro::Task<SessionTransport::DevicePair> pickDevices();
  void micStarted(const std::optional<std::string>& input);
  void seedMic(const std::optional<std::string>& device);
  void saveGain();
  DeviceMenu menuOf(const std::vector<DeviceEntry>& list, const std::optional<std::string>& saved,
                    const std::map<std::string, std::string>& labels) const;

  // keys
  void syncKeys();
  bool stopWatch();
  void onHookEvent(const native::HookEvent& event);
  void onHookError(std::exception_ptr error);
  void runShortcut(settings::ShortcutAction action);
  std::string keyLabel(const settings::HotKey& key) const;

  Deps deps_;
  platform::Clock& clock_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::shared_ptr<native::PttHook> hook_;
  std::shared_ptr<CaptureChain> chain_;
  std::unique_ptr<MediaTransport> media_;
  std::unique_ptr<sound::CueOutput> cues_;
  std::unique_ptr<SwitchedCues> switched_;
  std::unique_ptr<SessionTransport> transport_;
  std::unique_ptr<CallController> call_;
  std::unique_ptr<HealthRestartMark> health_;
  std::unique_ptr<HealthWatch> healthWatch_;
  bool closed_ = false;
  int framesSeen_ = 0;

  // notice and rejoin
  std::optional<std::string> ownNotice_;
  bool noticeDismissed_ = false;
  std::optional<std::string> lastCallMessage_;
  std::optional<std::int64_t> pendingJoin_;
  bool asking_ = false;
  std::optional<std::int64_t> offer_;
  platform::Timer offerEnd_;
  bool wasInCall_ = false;

  // devices
  std::unique_ptr<DeviceLists> devices_;
  std::vector<DeviceEntry> inputs_, outputs_, cameras_;
  std::vector<std::string> inputOrder_, outputOrder_;
  std::map<std::string, std::string> inputLabels_, outputLabels_, cameraLabels_;
  bool listsRead_ = false;
  std::optional<std::string> wantedMic_, wantedSpeaker_;
  std::optional<std::string> currentMic_, currentSpeaker_;
  std::optional<int> micPlace_, speakerPlace_;
  DeviceQueue queue_;
  QMetaObject::Connection deviceWatch_;
  platform::Timer recheck_;
  std::optional<std::string> gainKey_;
  std::optional<std::int64_t> framesAtMicStart_;

  // keys
  struct Watch {
    std::optional<settings::HotKey> key;
    settings::ShortcutMap shortcuts;
    native::Stream<native::HookEvent> events;
  };
  std::optional<Watch> watch_;
  bool capturing_ = false;
  std::optional<settings::ShortcutAction> capturingAction_;
  std::optional<std::string> shortcutNotice_;
  std::optional<std::string> pttFailure_;
  bool syncing_ = false;
  bool resync_ = false;
};

}  // namespace orvel::voice
