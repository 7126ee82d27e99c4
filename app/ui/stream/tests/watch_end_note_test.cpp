// The note when a watched stream ends: only watches that went while their stream is off count,
// once per change however many went.

#include <gtest/gtest.h>

#include <set>

#include "app/ui/stream/watch_end_note.hpp"

namespace orvel::ui::stream {
namespace {

TEST(WatchEndNote, AWatchThatGoesWithItsStreamIsNotedAndAClosedOneIsNot) {
  std::vector<QString> notes;
  WatchEndNote note([&](const QString& text) { notes.push_back(text); });
  struct Step {
    const char* what;
    std::vector<std::int64_t> watched;
    std::set<std::int64_t> live;
    std::size_t notes;  // notes so far
  };
  const Step steps[] = {
      {"watching alice and bob", {2, 3}, {2, 3}, 0},
      {"the user closes bob's while bob streams on", {2}, {2, 3}, 0},
      {"alice stops: her viewer closes", {}, {3}, 1},
      {"nothing watched, nothing changes", {}, {}, 1},
      {"bob again, then bob and carol end together", {3, 4}, {3, 4}, 1},
      {"one note for both", {}, {}, 2},
  };
  for (const auto& step : steps) {
    note.update(step.watched, [&](std::int64_t id) { return step.live.contains(id); });
    EXPECT_EQ(notes.size(), step.notes) << step.what;
  }
  EXPECT_EQ(notes.back(), "That stream has ended.");
}

}  // namespace
}  // namespace orvel::ui::stream
