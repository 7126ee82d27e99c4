// The microphone's frames and the speaker's mix on their sound thread's side, without a sound
// server: what reaches the sender and the speaker, and that a frame allocates nothing.

#include <gtest/gtest.h>

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <cmath>
#include <vector>

#include "app/voice/call_audio.hpp"
#include "app/voice/call_mix.hpp"
#include "app/voice/mic_frames.hpp"
#include "app/voice/tests/counting_allocator.hpp"

namespace orvel::voice {
namespace {

constexpr std::size_t kFrame = MicFrames::kFrame;

// A hook that doubles every sample and counts its calls.
int hookCalls = 0;
std::int32_t doubling(float* samples, std::size_t frames, std::uint32_t, std::uint32_t channels) {
  ++hookCalls;
  for (std::size_t i = 0; i < frames * channels; ++i) samples[i] *= 2;
  return 0;
}

std::vector<float> tone(std::size_t n, double amplitude, std::size_t from = 0) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<float>(amplitude * std::sin(2 * M_PI * 440.0 * double(from + i) / 48000.0));
  return out;
}

TEST(MicFrames, WholeFramesGoThroughTheHookToTheSenderInTheTracksChannels) {
  hookCalls = 0;
  MicFrames mic(nullptr, &doubling);
  std::int16_t sent[kFrame * 2];
  // Pieces that do not match the frame: 700 samples make one frame and keep 220.
  mic.add(tone(700, 0.25));
  EXPECT_EQ(hookCalls, 1);
  EXPECT_EQ(mic.frames(), 1u);
  mic.setSending(true);
  mic.add(tone(260, 0.25, 700));  // the second frame, sent as mono
  mic.setChannels(2);
  mic.add(tone(480, 0.25, 960));  // the third, as stereo
  ASSERT_EQ(mic.next(sent), kFrame);
  const auto expected = tone(kFrame, 0.5, 480);
  for (std::size_t i = 0; i < kFrame; i += 37)
    EXPECT_NEAR(sent[i], expected[i] * 32767, 1.5) << "sample " << i;
  ASSERT_EQ(mic.next(sent), kFrame * 2);
  EXPECT_EQ(sent[200], sent[201]);
  EXPECT_NEAR(sent[200], tone(kFrame, 0.5, 960)[100] * 32767, 1.5);
  // Muted: frames are measured, not sent; a waiting sender is woken empty.
  mic.setSending(false);
  mic.add(tone(480, 0.25));
  mic.wake();
  EXPECT_EQ(mic.next(sent), 0u);
  EXPECT_EQ(mic.frames(), 4u);
  EXPECT_NEAR(mic.totals().audioLevel, 0.5, 0.01);
}

TEST(CallMix, TracksAreMixedAtTheirVolumesThroughTheHookAndALetGoSlotIsSilent) {
  hookCalls = 0;
  CallMix mix(nullptr, &doubling);
  const auto a = mix.take();
  const auto b = mix.take();
  ASSERT_TRUE(a && b);
  mix.setVolume(*a, 0.5f);
  mix.setVolume(*b, 0.25f);
  std::vector<std::int16_t> loud(kFrame * 2, 8192);  // 0.25
  std::vector<float> out(kFrame * 2);
  for (int i = 0; i < 30; ++i) {
    mix.playout(*a).push(loud);
    mix.playout(*b).push(loud);
    mix.render(out);
  }
  // 0.25 × (0.5 + 0.25), doubled by the hook.
  EXPECT_NEAR(out[500], 0.375, 0.01);
  mix.release(*b);
  for (int i = 0; i < 10; ++i) {
    mix.playout(*a).push(loud);
    mix.render(out);
  }
  EXPECT_NEAR(out[500], 0.25, 0.01);
  // Loud enough to pass full scale: clamped.
  mix.setVolume(*a, 10.0f);
  mix.playout(*a).push(loud);
  mix.render(out);
  EXPECT_EQ(out[500], 1.0f);
  EXPECT_EQ(hookCalls, 41);
}

// Every processing switch on, four friends in the mix, the echo canceller fed from the mix.
TEST(CallFrames, AMicrophoneFrameAndAMixAllocateNothing) {
  auto apm = CallAudio::makeProcessing();
  CallAudio::configure(*apm, MicOptions{});
  MicFrames mic(apm.get(), &doubling);
  mic.setProcessing(true, true);
  mic.setDelayHint(30);
  mic.setSending(true);
  CallMix mix(apm.get(), &doubling);
  mix.setEcho(true);
  std::vector<std::size_t> slots;
  for (int i = 0; i < 4; ++i) slots.push_back(*mix.take());
  std::vector<std::int16_t> packet(kFrame * 2);
  for (std::size_t i = 0; i < kFrame; ++i)
    packet[2 * i] = packet[2 * i + 1] = static_cast<std::int16_t>(6000 * std::sin(i * 0.05));
  std::vector<float> out(kFrame * 2);
  std::int16_t sent[kFrame * 2];
  const auto speech = tone(kFrame, 0.1);
  auto step = [&](int i) {
    for (auto s : slots)
      if (i % 17 != 0) mix.playout(s).push(packet);  // now and then a packet missing
    mix.render(out);
    mic.add(speech);
    mic.next(sent);
  };
  for (int i = 0; i < 300; ++i) step(i);  // warmed up
  testing::AllocationCount count;
  for (int i = 300; i < 1300; ++i) step(i);
  EXPECT_EQ(count.count(), 0u);
}

}  // namespace
}  // namespace orvel::voice
