#pragma once

// The voice path's audio chains. Capture: input gain, the automatic gain, noise suppression and
// the high-pass filter of webrtc-audio-processing, then our click filter, compressor and gate,
// on each 10 ms frame of microphone audio. Render: our limiter on each frame of received audio.
// The voice path calls `process` on its audio thread; the app reads counters and sets settings
// from its own.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "native/native_types.hpp"

namespace webrtc {
class AudioProcessing;
}

namespace orvel::native {

class CaptureChain {
 public:
  CaptureChain();
  ~CaptureChain();
  static CaptureChain& instance();

  void configure(const CaptureSettings& settings);
  // The automatic gain now, in dB; none before a frame passed with it on.
  std::optional<float> gainDb() const;
  // Frames, and the current run of frames without signal.
  CaptureHealth health() const;
  // How far the voice's level is from the level the chain aims at, in dB; none before speech.
  std::optional<float> levelError() const;
  void seedGain(float db);
  void setLearning(bool on);
  CaptureState state() const;
  void strongReset();
  // 0 off, 2 ready, 3 running, 4 fell behind.
  std::uint8_t strongState() const;

  // One frame (interleaved), processed in place. Frames of 10 ms suit the suppressor; other
  // lengths pass through untouched but counted.
  void process(float* samples, std::size_t frames, int rate, int channels);

 private:
  void setUp(int rate, int channels);
  void applySettings();

  mutable std::mutex mutex_;
  CaptureSettings settings_;
  std::unique_ptr<webrtc::AudioProcessing> apm_;
  int rate_ = 0;
  int channels_ = 0;
  std::vector<float> planes_;  // a frame, one channel after the other
  std::vector<float*> pointers_;
  CaptureState counters_;
  std::uint64_t silentRun_ = 0;
  int analogLevel_ = 0;  // the automatic gain as the suppressor's 0..255 level
  bool learning_ = true;
  bool gainKnown_ = false;
  std::optional<float> speechDb_;  // smoothed level of speech after the chain
  float compressorGainDb_ = 0;
  int gateHoldLeft_ = 0;  // frames the gate stays open
  float gateGain_ = 0;
  float holdDecay_ = 0;  // frames since the peak hold was set
  bool fellBehind_ = false;
  bool framesFlowing_ = false;
};

class RenderChain {
 public:
  static RenderChain& instance();
  void configure(bool on, float headroomDb);
  RenderState state() const;
  void process(float* samples, std::size_t frames, int rate, int channels);

 private:
  mutable std::mutex mutex_;
  RenderState counters_;
  float gain_ = 1;
};

// The automatic gain's level and its dB, both ways: 0..255 spans -20..+30 dB.
float gainDbOfLevel(int level);
int levelOfGainDb(float db);

}  // namespace orvel::native
