#include "app/sound/note_renderer.hpp"

#include <gtest/gtest.h>

#include <QtEndian>
#include <algorithm>
#include <cstdlib>

namespace orvel::sound {
namespace {

int peakOf(const std::vector<std::int16_t>& samples) {
  int peak = 0;
  for (const auto s : samples) peak = std::max(peak, std::abs(static_cast<int>(s)));
  return peak;
}

TEST(NoteRenderer, CueLengthsAndLevels) {
  // The length is the last note's end; every cue starts silent and stays far from full scale.
  const std::pair<Cue, std::size_t> lengths[] = {{Cue::pttOn, 1440},   {Cue::disconnected, 14400},
                                                 {Cue::joined, 14400}, {Cue::message, 7680},
                                                 {Cue::muted, 4320},   {Cue::reconnected, 14400}};
  for (const auto& [cue, count] : lengths) {
    SCOPED_TRACE(std::string(cueName(cue)));
    const auto samples = renderNotes(cueNotes(cue), cueGain(cue));
    ASSERT_EQ(samples.size(), count);
    EXPECT_EQ(samples.front(), 0);
    EXPECT_LT(peakOf(samples), 8192);
  }
  EXPECT_EQ(peakOf(renderNotes(cueNotes(Cue::disconnected), cueGain(Cue::disconnected))), 3791);
  EXPECT_EQ(renderNotes(testToneNotes(), kTestToneGain).size(), 39360u);
}

TEST(NoteRenderer, FollowsTheEnvelopeAndClampsLoudSums) {
  // One 1 kHz note at its crests: 0.25 ms and 1.25 ms into the 4 ms rise, with (1 - a/8)^2 left;
  // at whole milliseconds the sine is zero.
  const Note note{1000.0, 0, 8};
  const auto one = renderNotes({&note, 1}, 1.0);
  ASSERT_EQ(one.size(), 384u);
  EXPECT_EQ(one[12], std::lround(0.0625 * 0.96875 * 0.96875 * 32767.0));
  EXPECT_EQ(one[60], std::lround(0.3125 * 0.84375 * 0.84375 * 32767.0));
  EXPECT_EQ(one[48], 0);
  // A note that starts late is silent before it.
  const Note late{1000.0, 2, 2};
  const auto delayed = renderNotes({&late, 1}, 1.0);
  EXPECT_EQ(delayed.size(), 192u);
  EXPECT_TRUE(std::all_of(delayed.begin(), delayed.begin() + 96, [](auto s) { return s == 0; }));
  // Three full notes in phase at gain 4 overflow both ways and are clamped, not wrapped.
  const std::vector<Note> loud(3, Note{250.0, 0, 100});
  const auto clamped = renderNotes(loud, 4.0);
  EXPECT_EQ(*std::max_element(clamped.begin(), clamped.end()), 32767);
  EXPECT_EQ(*std::min_element(clamped.begin(), clamped.end()), -32768);
}

TEST(NoteRenderer, WavHeaderAndSamples) {
  const auto samples = renderNotes(cueNotes(Cue::pttOn), cueGain(Cue::pttOn));
  const QByteArray wav = wavFile(samples);
  ASSERT_EQ(wav.size(), 2924);
  const auto u32 = [&](int at) { return qFromLittleEndian<quint32>(wav.constData() + at); };
  const auto u16 = [&](int at) { return qFromLittleEndian<quint16>(wav.constData() + at); };
  EXPECT_EQ(wav.mid(0, 4), "RIFF");
  EXPECT_EQ(u32(4), 2916u);
  EXPECT_EQ(wav.mid(8, 8), "WAVEfmt ");
  EXPECT_EQ(u32(16), 16u);
  EXPECT_EQ(u16(20), 1u);
  EXPECT_EQ(u16(22), 1u);
  EXPECT_EQ(u32(24), 48000u);
  EXPECT_EQ(u32(28), 96000u);
  EXPECT_EQ(u16(32), 2u);
  EXPECT_EQ(u16(34), 16u);
  EXPECT_EQ(wav.mid(36, 4), "data");
  EXPECT_EQ(u32(40), 2880u);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    ASSERT_EQ(qFromLittleEndian<qint16>(wav.constData() + 44 + 2 * i), samples[i]) << i;
  }
}

}  // namespace
}  // namespace orvel::sound
