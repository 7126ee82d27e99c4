#pragma once

// The figures of one game-stream benchmark run, worked out from what the run kept: the helpers'
// lines, the watch's log, what the viewer window showed and when the source painted each frame.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench/game_stream_link.hpp"
#include "bench/viewer_watcher.hpp"

namespace orvel::bench::game_report {

struct Stamped {
  std::int64_t us = 0;
  nlohmann::json line;
};

// When the source's frames and flashes were on the X server.
struct Paints {
  std::map<std::uint32_t, std::int64_t> frames;
  std::vector<std::int64_t> flashes;
};
Paints paintLog(const std::string& text);

struct Run {
  std::int64_t from = 0;  // the figures' time, on the monotonic clock in microseconds
  std::int64_t to = 0;
  int capKbps = 0;
  int encoderCapKbps = 0;  // the most the encoder is set to at this size and rate
  double cpuCores = 0;
  std::vector<Stamped> liveLines;
  std::vector<Stamped> watchLines;
  std::string watchLog;
  std::vector<ViewerWatcher::Seen> seen;
  std::vector<ViewerWatcher::Quality> quality;
  Paints paints;
  std::vector<HelperLink::Sample> link;
  std::int64_t liftedUs = 0;
  int liftKbps = 0;
  std::int64_t restoredUs = 0;
  bool helpersRan = true;
  bool flashes = false;
  bool sync = false;
};

void print(const Run& run);

// The machine's load over the last minute, as /proc says.
std::string loadAverage();

}  // namespace orvel::bench::game_report
