#pragma once

// The voice settings' microphone meter and test tone. The meter shows a stream of levels in dBFS
// from a recording, the capture chain's counters or the speaking state, lets the bar fall
// smoothly and tells clipping; the test tone is a three-note chime played on a chosen speaker.

#include <qcoro/qcorotask.h>

#include <QObject>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/native/native_stream.hpp"
#include "app/native/ptt_hook.hpp"
#include "app/native/voice_notes.hpp"
#include "app/platform/capabilities.hpp"
#include "app/platform/clock.hpp"
#include "native/native_types.hpp"

namespace orvel::sound {

using native::Stream;

// A level source that failed, with its message.
class MicCheckFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Near-full-scale samples: five within 2 s set clipping; it clears 5 s after it was set.
class ClipDetector {
 public:
  bool note(platform::Millis time, double level);
  bool clipping() const { return clipSince_.has_value(); }

 private:
  std::vector<platform::Millis> times_;
  std::optional<platform::Millis> clipSince_;
};

class MicMeter : public QObject {
  Q_OBJECT
 public:
  using LevelSource = std::function<Stream<double>()>;

  explicit MicMeter(platform::Clock& clock) : clock_(clock) {}
  ~MicMeter() override;

  void start(LevelSource source);
  void stop();
  void dispose();

  // Started and neither stopped nor failed since.
  bool running() const { return source_ != nullptr; }
  double level() const { return level_; }
  int samples() const { return samples_; }
  const std::optional<std::string>& error() const { return error_; }
  bool clipping() const { return clip_.clipping(); }
  // The bar: (level + 60) / 60 within 0..1; 0 for a level that is not a number.
  double fill() const { return fillOf(level_); }
  static double fillOf(double level);

 signals:
  void changed();

 private:
  void subscribe();
  void notify();

  platform::Clock& clock_;
  double level_ = -120;
  int samples_ = 0;
  std::optional<std::string> error_;
  LevelSource source_;
  std::optional<Stream<double>> subscription_;
  bool disposed_ = false;
  ClipDetector clip_;
};

// The levels of a recording on the voice-note recorder (outside a call).
MicMeter::LevelSource recorderLevels(std::shared_ptr<native::VoiceNotes> recorder,
                                     std::optional<std::string> deviceId);
// Every 50 ms: -12 while speaking, else -120 (inside a call without the capture chain).
MicMeter::LevelSource speakingLevels(platform::Clock& clock, std::function<bool()> speaking);
// Every 50 ms: the chain's input peak hold while its frames move, else -120.
MicMeter::LevelSource chainLevels(platform::Clock& clock,
                                  std::function<std::optional<native::CaptureState>()> state);

class TestToneFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TestTonePlayer {
 public:
  virtual ~TestTonePlayer() = default;
  // Completes once the tone has played.
  virtual QCoro::Task<> play(std::optional<std::string> deviceId, std::optional<std::string> deviceName) = 0;
};

class NativeTestTone final : public TestTonePlayer {
 public:
  QCoro::Task<> play(std::optional<std::string> deviceId, std::optional<std::string> deviceName) override;
  // 16-bit mono at 48 kHz, rendered once per run.
  static const std::vector<std::int16_t>& samples();
};

// The native tone when the build chooses devices and has the library; else none.
std::shared_ptr<TestTonePlayer> platformTestTone(const platform::Capabilities& caps,
                                                 const native::PttHook& hook);

}  // namespace orvel::sound
