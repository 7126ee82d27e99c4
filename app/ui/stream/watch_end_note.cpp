#include "app/ui/stream/watch_end_note.hpp"

namespace orvel::ui::stream {

void WatchEndNote::update(const std::vector<std::int64_t>& watched,
                          const std::function<bool(std::int64_t)>& live) {
  const std::set<std::int64_t> now(watched.begin(), watched.end());
  bool ended = false;
  for (const std::int64_t streamer : watched_)
    if (!now.contains(streamer) && !live(streamer)) ended = true;
  watched_ = now;
  // One note however many ended at once.
  if (ended && note_) note_(QString::fromUtf8(kText));
}

}  // namespace orvel::ui::stream
