// The voice views' rules: the status line with its colour, the tile grid's rows and the camera
// quality a tile width asks for.

#include <gtest/gtest.h>

#include "app/ui/voice/voice_status.hpp"

namespace orvel::ui::voice {
namespace {

// Several rows make more than one condition true at once; the expected text then shows which one
// wins. A call still connecting, with a failed microphone and an unavailable key, must read
// "Connecting…".
TEST(VoiceStatus, TriesTheRowsInOrder) {
  using P = CallPhase;
  using M = settings::PttMode;
  // The call's values are, in order, the phase, the room's own reconnect, a failed microphone, the
  // send mode, muted and deafened. Rows that leave out the last two are neither muted nor
  // deafened.
  struct Case {
    CallLook call;
    std::optional<std::string> key;
    // In the push modes this comes before the key's name and before a missing key.
    bool keyUnavailable;
    const char* text;
    // A missing key still counts as fine, while an unavailable one does not; the empty idle line
    // is not fine either.
    bool fine;
  };
  const Case cases[] = {
      {{P::idle, false, false, M::open}, std::nullopt, false, "", false},
      {{P::joining, false, false, M::open}, std::nullopt, false, "Connecting…", false},
      {{P::connecting, false, true, M::pushToTalk}, "F", true, "Connecting…", false},
      {{P::resuming, false, true, M::open}, std::nullopt, false, "Reconnecting…", false},
      // The room's own reconnect comes before a failed microphone.
      {{P::connected, true, true, M::open}, std::nullopt, false, "Reconnecting…", false},
      {{P::connected, false, true, M::pushToTalk}, "F", true, "Microphone unavailable", false},
      {{P::connected, false, false, M::pushToTalk}, "F", true, "Your key is unavailable – see Settings",
       false},
      {{P::connected, false, false, M::pushToMute}, std::nullopt, true,
       "Your key is unavailable – see Settings", false},
      {{P::connected, false, false, M::pushToTalk}, std::nullopt, false, "Push to talk: no key set", true},
      {{P::connected, false, false, M::pushToTalk}, "Mouse 4", false, "Push to talk: Mouse 4", true},
      {{P::connected, false, false, M::pushToMute}, "F8", false, "Push to mute: F8", true},
      {{P::connected, false, false, M::pushToMute}, std::nullopt, false, "Push to mute: no key set", true},
      // A key that cannot be watched matters only where a key is used.
      {{P::connected, false, false, M::voiceActivity}, std::nullopt, true, "Voice activity", true},
      {{P::connected, false, false, M::open}, "F", true, "Connected", true},
      // Muted or deafened, the line says so instead of the send mode; a failed microphone and
      // the room's own reconnect still come first.
      {{P::connected, false, false, M::voiceActivity, true}, std::nullopt, false, "Muted", false},
      {{P::connected, false, false, M::pushToTalk, true, true}, "F", true, "Deafened", false},
      {{P::connected, false, false, M::open, false, true}, std::nullopt, false, "Deafened", false},
      {{P::connected, false, true, M::open, true, true}, std::nullopt, false,
       "Microphone unavailable", false},
      {{P::connected, true, false, M::open, true}, std::nullopt, false, "Reconnecting…", false},
      {{P::connecting, false, false, M::open, true}, std::nullopt, false, "Connecting…", false},
  };
  for (const auto& c : cases) {
    const QString text = voiceStatus(c.call, c.key, c.keyUnavailable);
    // The whole text is compared, including the ellipsis and the dash, so a change of wording must
    // be made in the table too.
    EXPECT_EQ(text.toStdString(), c.text);
    // The computed text is passed on, so a wrong status line can make this check fail as well.
    EXPECT_EQ(statusFine(c.call, text), c.fine) << c.text;
  }
}

// In these cases one tile gets one column, two to four get two, and five or more get three. Seven
// tiles therefore give rows of 3, 3 and 1, and no tiles give no rows at all.
TEST(VideoGrid, ColumnsFollowTheCountAndTheLastRowHoldsTheRest) {
  const std::vector<std::pair<int, std::vector<std::size_t>>> cases = {
      {0, {}},     {1, {1}},       {2, {2}},       {3, {2, 1}},    {4, {2, 2}},
      {5, {3, 2}}, {6, {3, 3}},    {7, {3, 3, 1}}, {9, {3, 3, 3}}, {10, {3, 3, 3, 1}},
  };
  for (const auto& [count, sizes] : cases) {
    std::vector<int> tiles(static_cast<std::size_t>(count));
    // Each tile's value is its own index, so joining the rows again reveals a tile that was lost,
    // repeated or moved.
    for (int i = 0; i < count; ++i) tiles[static_cast<std::size_t>(i)] = i;
    const auto rows = videoGrid(tiles);
    std::vector<std::size_t> got;
    std::vector<int> flat;
    for (const auto& row : rows) {
      got.push_back(row.size());
      flat.insert(flat.end(), row.begin(), row.end());
    }
    EXPECT_EQ(got, sizes) << count << " tiles";
    EXPECT_EQ(flat, tiles) << "the order is kept";
  }
}

// Both limits belong to the higher quality: 320 is already medium and 720 already high. The
// fractional widths rule out rounding first, since 319.9 must stay low and 719.5 medium.
TEST(CameraQualityRule, WidthBoundaries) {
  const std::pair<double, CameraQuality> cases[] = {
      {0, CameraQuality::low},        {319, CameraQuality::low},     {319.9, CameraQuality::low},
      {320, CameraQuality::medium},   {719, CameraQuality::medium},  {719.5, CameraQuality::medium},
      {720, CameraQuality::high},     {1920, CameraQuality::high},
  };
  for (const auto& [width, quality] : cases) EXPECT_EQ(qualityForWidth(width), quality) << width;
}

}  // namespace
}  // namespace orvel::ui::voice
