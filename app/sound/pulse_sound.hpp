#pragma once

// One sound played from memory on a stream of the sound server, on the output asked for or,
// when that one is not there, on the server's default. Made and steered from the app's loop;
// what the stream tells (it plays, it failed, it played out) comes back on that loop.

#include <pulse/pulseaudio.h>

#include <QObject>
#include <QString>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvel::sound {

class PulseLink;

// 16-bit samples, interleaved.
struct PcmSound {
  std::vector<std::int16_t> samples;
  std::uint32_t rate = 48000;
  std::uint32_t channels = 1;
  std::size_t frames() const { return channels ? samples.size() / channels : 0; }
};

// A 16-bit PCM WAV file; throws PlaybackError.
PcmSound readWav(const QString& path);

class PulseSound : public std::enable_shared_from_this<PulseSound> {
 public:
  struct Options {
    std::optional<std::string> sink;  // none or "default": the server's default
    double volume = 1;                // 0..1
    std::size_t fromFrame = 0;
    bool corked = false;  // starts paused
    // Short sounds: all of it goes to the server at once behind a short queue, so that it
    // starts at once and plays whole. Otherwise it is fed as the server asks.
    bool whole = false;
  };
  // On the app's loop, through `context`: once playing (or failed, with the reason), and once
  // played out.
  std::function<void(std::optional<std::string> error)> onStarted;
  std::function<void()> onEnded;

  PulseSound(std::shared_ptr<const PcmSound> sound, Options options, QObject* context);
  ~PulseSound();
  PulseSound(const PulseSound&) = delete;
  PulseSound& operator=(const PulseSound&) = delete;

  void start();
  // Ends the sound; nothing is told afterwards.
  void stop();
  void setCorked(bool corked);
  void setVolume(double volume);
  // Where the sound being heard now is, from its start.
  std::int64_t positionMs() const;

 private:
  void open(pa_context* context, bool fallback);
  static void onState(pa_stream* stream, void* self);
  static void onWrite(pa_stream* stream, std::size_t bytes, void* self);
  void write(std::size_t bytes);
  void close();
  void tell(std::function<void(PulseSound&)> what);

  std::shared_ptr<PulseLink> link_;
  std::shared_ptr<const PcmSound> sound_;
  Options options_;
  QObject* context_;
  // Under the link's lock.
  pa_stream* stream_ = nullptr;
  std::size_t written_ = 0;  // frames
  bool started_ = false;
  bool draining_ = false;
  pa_operation* drain_ = nullptr;
  bool fallbackTried_ = false;
  std::atomic<bool> stopped_{false};
  std::atomic<double> volume_{1};
};

}  // namespace orvel::sound
