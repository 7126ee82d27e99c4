#pragma once

// The voice section of the settings page: microphone, speaker and camera with the microphone
// check and the test sound, the setup-check entry, the processing card, levelling of friends,
// the send mode with its gate, key and release delay, the call shortcuts, and the changes the
// app made in the system's sound settings. It rebuilds whenever the voice session notifies; the
// microphone meter and the changes card outlive those rebuilds.

#include <qcoro/qcorotask.h>

#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include "app/platform/capabilities.hpp"
#include "app/platform/clock.hpp"
#include "app/sound/mic_meter.hpp"
#include "app/voice/voice_session.hpp"

class QVBoxLayout;

namespace orvel::ui::pages {

class WindowsChangesCard;

struct VoiceSectionDeps {
  platform::Capabilities caps;
  std::function<settings::AppSettings()> settings;
  // The native audio-health access exists.
  bool healthAccess = false;
  std::function<void()> openSetupCheck;
  std::function<void(bool)> setMuteOnLock;
  std::function<QCoro::Task<settings::UndoResult>(settings::WindowsChange)> undoWindowsChange;
  // What the microphone check listens to now; none: no check.
  std::function<std::optional<sound::MicMeter::LevelSource>()> meterSource;
  // The test-sound player, looked up on first use; none where the platform has none.
  std::function<std::shared_ptr<sound::TestTonePlayer>()> testTone;
  // Moves keyboard focus off the buttons before a key capture.
  std::function<void()> keysOff;
};

class VoiceSection : public QWidget {
  Q_OBJECT

 public:
  VoiceSection(orvel::voice::VoiceSession& voice, VoiceSectionDeps deps, platform::Clock& clock,
               QWidget* parent = nullptr);
  ~VoiceSection() override;

  // The settings changed outside the voice session (the changes list).
  void settingsChanged();
  sound::MicMeter& meter() { return *meter_; }
  bool testPlaying() const { return playing_; }
  QCoro::Task<> playTestSound();

 private:
  void rebuild();
  void followVoice();
  void followMeter();
  void toggleMeter();
  void startMeter();
  bool inCall() const;
  QWidget* microphoneCard(const settings::AppSettings& settings);
  QWidget* micCheck();
  QWidget* testSound();
  QWidget* friendsCard(const settings::AppSettings& settings);
  QWidget* sendModeCard(const settings::AppSettings& settings);
  QWidget* shortcutsCard();
  void refreshChanges();

  QPointer<orvel::voice::VoiceSession> voice_;
  VoiceSectionDeps deps_;
  platform::Clock& clock_;
  std::unique_ptr<sound::MicMeter> meter_;
  bool meterInCall_ = false;
  std::optional<std::string> meterMic_;
  std::shared_ptr<sound::TestTonePlayer> tone_;
  bool toneLooked_ = false;
  bool playing_ = false;
  std::optional<QString> toneError_;
  QVBoxLayout* column_;
  QWidget* body_ = nullptr;
  QWidget* check_ = nullptr;  // the microphone check inside the body
  QWidget* changesHost_;
  WindowsChangesCard* changes_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace orvel::ui::pages
