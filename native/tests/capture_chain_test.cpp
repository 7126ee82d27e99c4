// The capture and render chains on real speech: espeak-ng's voice mixed with noise by sox,
// through the chain in 10 ms frames; the noise goes down, the speech stays.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "native/audio_chains.hpp"

namespace orvel::native {
namespace {

namespace fs = std::filesystem;

constexpr int kRate = 48000;
// 48000 / 100 gives 480 samples, which is 10 ms of mono sound.
constexpr std::size_t kFrame = kRate / 100;

// Mono 16-bit WAV samples as floats; the data chunk is found by its name.
std::vector<float> readWav(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Chunks start after the 12-byte RIFF header; each has a four-byte name and a four-byte size
  // before its content.
  std::size_t at = 12;
  while (at + 8 <= bytes.size()) {
    const std::string id(bytes.data() + at, 4);
    std::uint32_t size;
    std::memcpy(&size, bytes.data() + at + 4, 4);
    if (id == "data") {
      // The size in the header is capped by the bytes really present, so a cut-off file or an
      // oversized length cannot lead to reads past the buffer. Halving turns bytes into 16-bit
      // samples.
      std::vector<float> out(std::min<std::size_t>(size, bytes.size() - at - 8) / 2);
      for (std::size_t i = 0; i < out.size(); ++i) {
        std::int16_t s;
        std::memcpy(&s, bytes.data() + at + 8 + 2 * i, 2);
        out[i] = static_cast<float>(s) / 32768.0f;
      }
      return out;
    }
    // Chunks are padded to an even length: one of 5 bytes moves the position by 8 + 5 + 1 = 14.
    at += 8 + size + (size & 1);
  }
  // A file that is missing or has no data chunk gives an empty vector.
  return {};
}

// Level of the half-open range [from, to), which must not be empty because its length is the
// divisor. Ten times the log of the mean square equals twenty times the log of the RMS. The 1e-12
// floor makes pure silence -120 dB instead of minus infinity.
float rmsDb(const std::vector<float>& s, std::size_t from, std::size_t to) {
  double sum = 0;
  for (std::size_t i = from; i < to; ++i) sum += double(s[i]) * s[i];
  return 10.0f * static_cast<float>(std::log10(std::max(sum / double(to - from), 1e-12)));
}

// One second of noise, then the voice in the same noise.
std::vector<float> speechInNoise() {
  const fs::path dir = fs::temp_directory_path() / ("orvel-chain-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string d = dir.string();
  // The voice is resampled to 48 kHz with 1 s of silence before it and 0.5 s after. The noise is
  // made exactly as long as that padded file, so it covers the lead-in too. The && links stop at
  // the first tool that fails.
  const std::string script =
      "espeak-ng -w " + d + "/voice.wav 'Push to talk works while the game has the focus, friends can hear me now.'" +
      " && sox " + d + "/voice.wav -r 48000 -b 16 " + d + "/voice48.wav pad 1 0.5" +
      " && sox -n -r 48000 -b 16 -c 1 " + d + "/noise.wav synth $(soxi -D " + d + "/voice48.wav) whitenoise vol 0.08" +
      " && sox -m " + d + "/voice48.wav " + d + "/noise.wav " + d + "/mixed.wav";
  // A missing tool shows up as an empty result, which the caller's size check turns into a
  // readable failure.
  if (std::system(script.c_str()) != 0) return {};
  auto samples = readWav(dir / "mixed.wav");
  fs::remove_all(dir);
  return samples;
}

// The samples are taken by value because the chain overwrites them in place; the caller keeps its
// input for comparison. A tail shorter than a frame stays unprocessed: of 1000 samples, 960 go
// through and 40 do not.
std::vector<float> throughChain(CaptureChain& chain, std::vector<float> samples) {
  for (std::size_t at = 0; at + kFrame <= samples.size(); at += kFrame)
    chain.process(samples.data() + at, kFrame, kRate, 1);
  return samples;
}

TEST(CaptureChain, SpeechInNoiseComesOutWithLessNoise) {
  const auto in = speechInNoise();
  // More than 96000 samples also keeps the speech range valid: it starts at 57600 and ends 24000
  // before the end, so beyond 72000.
  ASSERT_GT(in.size(), std::size_t(kRate * 2)) << "espeak-ng and sox (scripts/install-deps)";
  CaptureChain chain;
  // Automatic gain is off so that it cannot shift the levels being compared.
  chain.configure(CaptureSettings{.denoise = true, .autoGain = false});
  const auto out = throughChain(chain, in);
  // The last half second of the noise alone, once the suppressor has learnt it; the voice after.
  const std::size_t noiseFrom = kRate / 2, noiseTo = kRate, speechFrom = kRate + kRate / 5, speechTo = in.size() - kRate / 2;
  const float noiseIn = rmsDb(in, noiseFrom, noiseTo), noiseOut = rmsDb(out, noiseFrom, noiseTo);
  const float speechIn = rmsDb(in, speechFrom, speechTo), speechOut = rmsDb(out, speechFrom, speechTo);
  std::printf("noise %.1f -> %.1f dBFS, speech with noise %.1f -> %.1f dBFS, SNR %.1f -> %.1f dB\n", noiseIn,
              noiseOut, speechIn, speechOut, speechIn - noiseIn, speechOut - noiseOut);
  EXPECT_LT(noiseOut, noiseIn - 10.0f) << "the noise goes down";
  // Comparing differences cancels any gain common to speech and noise. If noise fell by 15 dB and
  // speech by 3 dB, the ratio would rise by 12 dB.
  EXPECT_GT(speechOut - noiseOut, speechIn - noiseIn + 6.0f) << "the voice stands out more";
  const CaptureState state = chain.state();
  EXPECT_TRUE(state.installed);
  // The integer division matches the whole frames that throughChain feeds.
  EXPECT_EQ(state.frames, in.size() / kFrame);
  EXPECT_EQ(state.rate, kRate);
  EXPECT_EQ(state.initializes, 1u);
}

TEST(CaptureChain, TheSilentRunCountsFramesWithoutSignal) {
  CaptureChain chain;
  chain.configure(CaptureSettings{});
  std::vector<float> frame(kFrame, 0.0f);
  for (int i = 0; i < 50; ++i) chain.process(frame.data(), kFrame, kRate, 1);
  EXPECT_EQ(chain.health(), (CaptureHealth{true, 50, 50}));
  for (std::size_t i = 0; i < kFrame; ++i) frame[i] = 0.3f * std::sin(0.06f * float(i));
  chain.process(frame.data(), kFrame, kRate, 1);
  EXPECT_EQ(chain.health().silentRun, 0u);
  // The buffer holds processed sound by now, so it must be cleared to give a truly silent frame.
  std::fill(frame.begin(), frame.end(), 0.0f);
  chain.process(frame.data(), kFrame, kRate, 1);
  // The total goes on to 52 while the silent run starts again at 1.
  EXPECT_EQ(chain.health(), (CaptureHealth{true, 52, 1}));
  EXPECT_EQ(CaptureChain().health().valid, false) << "no frames: nothing to judge";
}

TEST(CaptureChain, GateHoldsThenClosesAndCountsGatedFrames) {
  CaptureChain chain;
  chain.configure(CaptureSettings{.denoise = false, .autoGain = false, .voiceGate = true,
                                  .gateSensitivity = 0.5f, .gateHoldMs = 100});
  std::vector<float> loud(kFrame), quiet(kFrame, 0.0f);
  for (std::size_t i = 0; i < kFrame; ++i) loud[i] = 0.5f * std::sin(0.06f * float(i));
  for (int i = 0; i < 20; ++i) {
    // Each call gets a fresh copy, since processing in place would otherwise feed the chain its
    // own output.
    auto f = loud;
    chain.process(f.data(), kFrame, kRate, 1);
  }
  for (int i = 0; i < 30; ++i) {
    auto f = quiet;
    chain.process(f.data(), kFrame, kRate, 1);
  }
  const CaptureState s = chain.state();
  // Open while loud and for the 100 ms hold (ten frames) after it.
  EXPECT_EQ(s.passed, 30u);
  // Of the thirty quiet frames, ten fall within the hold and twenty are gated; with the thirty
  // passed this accounts for all fifty.
  EXPECT_EQ(s.gated, 20u);
}

TEST(CaptureChain, GainSeedLearningAndStrongFilterState) {
  CaptureChain chain;
  chain.configure(CaptureSettings{.autoGain = true, .strongDenoise = true});
  EXPECT_EQ(chain.gainDb(), std::nullopt);
  EXPECT_EQ(chain.strongState(), 2) << "ready before frames";
  chain.seedGain(6.0f);
  chain.setLearning(false);
  std::vector<float> frame(kFrame);
  for (int i = 0; i < 100; ++i) {
    for (std::size_t k = 0; k < kFrame; ++k) frame[k] = 0.01f * std::sin(0.05f * float(k));
    chain.process(frame.data(), kFrame, kRate, 1);
  }
  // Not learning: the gain stays where it was seeded (to the level's step).
  EXPECT_EQ(chain.gainDb(), std::nullopt) << "never learnt, so not known yet";
  chain.setLearning(true);
  for (std::size_t k = 0; k < kFrame; ++k) frame[k] = 0.01f * std::sin(0.05f * float(k));
  chain.process(frame.data(), kFrame, kRate, 1);
  ASSERT_TRUE(chain.gainDb());
  // One learning frame is enough to make the gain known but too short to move it far, so a value
  // near 6 dB shows that the seed outlived the hundred frames without learning.
  EXPECT_NEAR(*chain.gainDb(), 6.0f, 1.0f);
  EXPECT_EQ(chain.strongState(), 3) << "running";
  // The comparison is exact, so both values must fall precisely on a level step.
  EXPECT_EQ(gainDbOfLevel(levelOfGainDb(-20.0f)), -20.0f);
  EXPECT_EQ(gainDbOfLevel(levelOfGainDb(30.0f)), 30.0f);
}

TEST(RenderChain, TheHeadroomIsGivenBackAndTheLimiterKeepsTheMixUnderFullScale) {
  RenderChain chain;
  chain.configure(true, 18.0f);
  std::vector<float> frame(kFrame);
  // A quiet mix comes back 18 dB louder, untouched by the limiter.
  for (std::size_t i = 0; i < kFrame; ++i) frame[i] = 0.05f * std::sin(0.05f * float(i));
  auto quiet = frame;
  chain.process(frame.data(), kFrame, kRate, 1);
  // 18 dB is a factor of about 7.94, so the 0.05 peak rises to about 0.4, well below the limit.
  for (std::size_t i = 0; i < kFrame; ++i) EXPECT_NEAR(frame[i], quiet[i] * std::pow(10.0f, 18.0f / 20.0f), 1e-4f);
  EXPECT_EQ(chain.state().passed, 1u);
  // A loud one is held just under full scale.
  for (int n = 0; n < 10; ++n) {
    // The phase runs on across frames, so no jump at a frame border disturbs the limiter.
    for (std::size_t i = 0; i < kFrame; ++i) frame[i] = 0.99f * std::sin(0.05f * float(i + n * kFrame));
    chain.process(frame.data(), kFrame, kRate, 1);
    float peak = 0;
    for (float s : frame) peak = std::max(peak, std::fabs(s));
    EXPECT_LE(peak, 0.99f);
    // The lower bound rules out a limiter that passes the test by turning the mix down too far.
    EXPECT_GT(peak, 0.9f);
  }
  const RenderState s = chain.state();
  EXPECT_EQ(s.frames, 11u);
  EXPECT_EQ(s.limited, 10u);
  // 0.99 is about -0.09 dB, so the input peak is taken before the 18 dB are added.
  EXPECT_NEAR(s.peakInDb, -0.09f, 0.05f);
  EXPECT_LE(s.peakOutDb, -0.09f);
  chain.configure(false, 18.0f);
  chain.process(frame.data(), kFrame, kRate, 1);
  // A switched-off chain still counts its frames as passed, and configure keeps the earlier count:
  // the quiet frame plus this one.
  EXPECT_EQ(chain.state().passed, 2u);
}

}  // namespace
}  // namespace orvel::native
