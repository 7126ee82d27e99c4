#pragma once

// x264 set up for a live game stream: no B-frames and no look-ahead, so every picture leaves
// at once; a rate buffer of two frame times, so no picture is much larger than the rate allows
// and none waits behind a large one; keyframes only when asked, with a column of intra blocks
// that sweeps the picture once an interval in place of the periodic keyframe. A buffer that
// small makes x264 spend less than it is given, so the rate it is told is raised by what it
// fell short of over the last half second. liborvel-x264.so's entry points are a thin face of
// this.

#include <cstdint>
#include <memory>

namespace orvel::media::x264 {

struct LiveTuning {
  double bufferFrames = 2;  // the rate buffer, in frame times
  bool intraRefresh = true;
  bool sceneCuts = false;  // x264's own keyframes on a change of scene
  bool makeUp = true;      // raise the rate told to x264 by what it fell short of
};

struct LiveOpen {
  int width = 0;
  int height = 0;
  int fpsNum = 0;
  int fpsDen = 1;
  int kbps = 0;
  const char* preset = "";
  int threads = 0;
  int keyint = 0;
  bool repeatHeaders = true;
};

// The factor the rate told to x264 is raised by, from the last one, the bytes x264 made and
// the bytes it was given over the same frames. It moves halfway to what would have met the
// rate, stays within [1, kMaxMakeUp], and does not grow while x264 made less than half of what
// it was given: then the pictures are easy, not the buffer tight.
inline constexpr double kMaxMakeUp = 1.5;
double nextMakeUp(double makeUp, double made, double given);

class LiveEncoder {
 public:
  struct Impl;
  ~LiveEncoder();

  // Null when x264 refuses the settings.
  static std::unique_ptr<LiveEncoder> open(const LiveOpen& settings, const LiveTuning& tuning = {});

  // Negative on failure.
  int setBitrate(int kbps);
  // Negative on failure, 0 when no output is ready, else the size of the unit at *out, valid
  // until the next call. `pts` is in 100 ns units.
  int encode(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v, int yStride,
             int uvStride, std::int64_t pts, bool forceKeyframe, std::uint8_t** out, int* keyframe);
  double makeUp() const;

 private:
  explicit LiveEncoder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvel::media::x264
