/*
 * Keeps what a watch's threads share consistent: volumes are forced into range before they are
 * stored, and one mutex orders each line to the app against the final `closed`.
 */
#include "helper/watch/watch_types.hpp"

#include <algorithm>
#include <cmath>

#include "helper/shell/ipc.hpp"

namespace orvel::helper::watch {

float clampVolume(float volume) {
  // std::clamp would hand NaN back unchanged, since both of its comparisons are false.
  if (std::isnan(volume)) return 0.0f;
  return std::clamp(volume, 0.0f, 2.0f);
}

void SoundControl::setVolume(float volume) {
  volume_.store(clampVolume(volume), std::memory_order_relaxed);
}

bool WatchLines::send(const proto::FromWatch& line) {
  // Held while writing, so that no line can follow a `closed` queued by another thread.
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  // The writer runs under the lock, so it must not call back into this object: the mutex is not
  // recursive.
  write_(line);
  return true;
}

bool WatchLines::close(const std::string& reason) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  closed_ = true;
  write_(proto::FromWatch{proto::FromWatchClosed{reason}});
  return true;
}

bool WatchLines::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

WatchLines& processWatchLines() {
  static WatchLines lines([](const proto::FromWatch& line) { shell::sendFromWatch(line); });
  return lines;
}

}  // namespace orvel::helper::watch
