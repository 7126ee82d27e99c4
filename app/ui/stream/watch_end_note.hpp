#pragma once

// The main window's note when a stream the user watched is over: the viewer closes by itself a
// moment after the streamer stops, and without a word here the user is left wondering why. A
// watch the user closed while the stream goes on gets no note.

#include <QString>
#include <cstdint>
#include <functional>
#include <set>
#include <vector>

namespace orvel::ui::stream {

class WatchEndNote {
 public:
  static constexpr const char* kText = "That stream has ended.";

  explicit WatchEndNote(std::function<void(const QString&)> note) : note_(std::move(note)) {}

  // The streamers watched now; `live` tells whether a streamer's stream is still on. A watch
  // that went while its stream is off is noted.
  void update(const std::vector<std::int64_t>& watched,
              const std::function<bool(std::int64_t)>& live);

 private:
  std::function<void(const QString&)> note_;
  std::set<std::int64_t> watched_;
};

}  // namespace orvel::ui::stream
