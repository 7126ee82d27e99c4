#pragma once

// The voice controller of one login session: its call, the cues behind the user's sound
// switches, the remembered last call and the offer to rejoin it. Everything it keeps goes into
// the app settings through the writer the controller hands in.

#include <qcoro/qcorotask.h>

#include <QObject>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/clock.hpp"
#include "voice/call_controller.hpp"
#include "voice/voice_kit.hpp"
// moc trips over the wire-record templates; it needs none of them.
#ifndef Q_MOC_RUN
#include "settings/app_settings.hpp"
#endif

namespace orvel::voice {

// What the health watch is told before an automatic rejoin after a restart.
struct HealthWatch {
  bool afterRestart = false;
  std::optional<std::string> restartGame;  // the game to look for again
};

class VoiceSession : public QObject {
  Q_OBJECT

 public:
  // The last call is refreshed at most this often during a call.
  static constexpr std::int64_t kLastCallRefreshMs = 60000;
  static constexpr Millis kTrackingTick{5000};

  struct Deps {
    std::function<std::string(std::int64_t)> channelName;  // "voice" when unknown
    std::shared_ptr<VoiceKit> kit;
    std::function<std::optional<std::string>()> livekitUrl;
    std::function<std::optional<std::int64_t>()> myVoiceChannel;
    std::function<std::string(std::int64_t)> userName;
    std::function<void(AppSettings)> writeSettings;
    FrameSender send;
    std::function<AppSettings()> settings;
    std::function<std::int64_t()> wallNow;  // ms since the epoch
  };

  VoiceSession(Deps deps, Clock& clock, QObject* parent = nullptr);
  ~VoiceSession() override;

  CallController& call() { return *call_; }
  const CallController& call() const { return *call_; }
  HealthWatch* health() { return health_.get(); }
  bool closed() const { return closed_; }
  int framesSeen() const { return framesSeen_; }

  QCoro::Task<> join(std::int64_t channelId);
  QCoro::Task<> leave();
  void onServer(const proto::ServerMsg& frame);
  void onReadyAgain();
  // Plays through the user's sound switches; never throws.
  void playCue(sound::Cue cue);

  // The channel offered for rejoining while no call runs, or none.
  std::optional<std::int64_t> rejoinOffer() const;
  void rejoin();
  void dismissRejoin();

  // Saves the choice when it differs from the saved one; none is the system default.
  void setInputDevice(std::optional<std::string> deviceId);
  // The remembered label of the saved microphone, or none.
  std::optional<std::string> inputDeviceLabel() const;
  // Labels of the microphones a device listing found; they are kept for the session.
  void noteInputLabels(const std::vector<std::pair<std::string, std::string>>& devices);

  // Set by the controller after construction: restarts the app to rejoin the call.
  std::function<QCoro::Task<>(std::optional<std::string> game)> onRestartAndRejoin;

  // Once; later calls do nothing.
  QCoro::Task<> close();

 signals:
  void changed();

 private:
  void callChanged();
  void trackLastCall();
  void dropOffer();
  void write(const AppSettings::With& changes);

  Deps deps_;
  Clock& clock_;
  std::unique_ptr<sound::CueOutput> cues_;
  std::optional<double> cueVolume_;
  std::unique_ptr<CallController> call_;
  std::unique_ptr<HealthWatch> health_;
  std::optional<std::int64_t> offer_;
  Timer offerEnd_;
  Timer trackingTick_;
  bool wasInCall_ = false;
  std::map<std::string, std::string> inputLabels_;
  bool closed_ = false;
  int framesSeen_ = 0;
};

}  // namespace orvel::voice
