#pragma once

// During a call the mixer is read once a second: every playback endpoint with its sessions. What
// happens there goes into the log on "audio.watch", so that a report about lost game sound can be
// read afterwards: the whole mixer at the start, at the end and whenever a program that was
// playing goes quiet; device and foreground changes; large level changes. Every snapshot is also
// handed on to the health watch.

#include <qcoro/qcorotask.h>

#include <QObject>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/native/health_io.hpp"
#include "app/platform/clock.hpp"

namespace orvel::voice {

using MixerSnapshot = std::vector<native::MixerEndpoint>;

// 20 × log10(level) with one decimal; "-120.0" at or below 0.000001, "NaN" for not a number.
std::string peakDb(double level);
// One line per endpoint: flags, format, master volume, mix level and sessions.
std::vector<std::string> describeMixer(const MixerSnapshot& snapshot, std::int64_t ownPid);
// Format changes, default device changes, endpoints that appeared and went.
std::vector<std::string> describeDeviceChanges(const MixerSnapshot& before, const MixerSnapshot& after);

struct AudioWatchEvent {
  std::string process;
  std::int64_t pid = 0;
  std::string endpoint;
  platform::Millis played{};
  platform::Millis silent{};
  // "game.exe#42 on Speakers went quiet after playing 12 s, silent 2 s"
  std::string text() const;
  friend bool operator==(const AudioWatchEvent&, const AudioWatchEvent&) = default;
};

// A program that played three seconds in a row and then stays quiet (or gone) for three.
class AudioWatch {
 public:
  explicit AudioWatch(std::int64_t ownPid) : ownPid_(ownPid) {}
  std::vector<AudioWatchEvent> feed(const MixerSnapshot& snapshot, platform::Millis now);
  std::size_t tracked() const { return tracked_.size(); }

 private:
  struct Tracked {
    std::string endpoint;
    std::string process;
    int loudTicks = 0;
    int quietTicks = 0;
    bool playing = false;
    bool reported = false;
    std::optional<platform::Millis> loudSince;
    std::optional<platform::Millis> lastLoud;
    std::optional<platform::Millis> quietSince;
  };
  static void loud(Tracked& t, platform::Millis now);
  static void quiet(Tracked& t, const std::string& process, std::int64_t pid, platform::Millis now,
                    std::vector<AudioWatchEvent>& events);

  std::int64_t ownPid_;
  std::map<std::string, Tracked> tracked_;
};

// Moves of 10 dB or more of the programs that play, and a full listing every tenth second.
class LevelTrail {
 public:
  explicit LevelTrail(std::int64_t ownPid) : ownPid_(ownPid) {}
  std::vector<std::string> feed(const MixerSnapshot& snapshot);

 private:
  std::int64_t ownPid_;
  std::int64_t ticks_ = 0;
  void remember(const std::string& key, double db);

  std::vector<std::pair<std::string, double>> levels_;  // in the order first remembered
  std::map<std::string, std::string> names_;
};

// Reads the mixer and the program in front; both fail with an exception.
struct MixerReader {
  std::function<QCoro::Task<MixerSnapshot>()> snapshot;
  std::function<QCoro::Task<std::string>()> foreground;
};

class AudioWatchLoop : public QObject {
  Q_OBJECT

 public:
  static constexpr platform::Millis kTick{1000};

  AudioWatchLoop(std::int64_t ownPid, MixerReader reader, platform::Clock& clock,
                 QObject* parent = nullptr);
  ~AudioWatchLoop() override;

  std::int64_t ownPid() const { return ownPid_; }
  bool running() const { return running_; }
  void start();
  void stop();
  // Every snapshot read while running; the health watch's mixer.
  std::function<void(const MixerSnapshot&)> onMixer;

 private:
  QCoro::Task<> tick(bool baseline);
  QCoro::Task<std::optional<MixerSnapshot>> read();
  QCoro::Task<> readForeground();
  QCoro::Task<> stopRead();
  void logMixer(const std::string& label, const MixerSnapshot& snapshot) const;

  std::int64_t ownPid_;
  MixerReader reader_;
  platform::Clock& clock_;
  AudioWatch watch_;
  LevelTrail trail_;
  platform::Timer timer_;
  bool running_ = false;
  bool reading_ = false;
  bool failureLogged_ = false;
  MixerSnapshot previous_;
  bool havePrevious_ = false;
  std::string foreground_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The app's own mixer watch: this process, over the native library's mixer and foreground reads.
std::shared_ptr<AudioWatchLoop> audioWatchOver(std::shared_ptr<native::DefaultDevices> devices,
                                               platform::Clock& clock);

}  // namespace orvel::voice
