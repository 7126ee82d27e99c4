/*
 * Works on one interleaved frame at a time, in place, and carries gains and counters from frame to
 * frame. The capture side measures the raw input, scales it, splits it into planes for the webrtc
 * processor and joins it again; the click filter, compressor and gate follow in that order. The
 * level taken before the compressor steers both compressor and gate. The render side adds gain and
 * limits the sum sample by sample. Each chain holds its one mutex for a whole frame, so settings
 * change between frames and never inside one.
 */
#include "native/audio_chains.hpp"

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

namespace orvel::native {

namespace {

constexpr float kFloorDb = -120.0f;
// Below this a frame carries no signal: a dead or muted microphone.
constexpr float kSilentDb = -80.0f;
// The speech level the chain aims at, as the level error's reference.
constexpr float kTargetSpeechDb = -20.0f;
// The peak hold keeps a peak this many frames, then falls 1 dB a frame.
constexpr int kHoldFrames = 100;
// The played mix never goes past this (just under full scale).
constexpr float kLimitCeiling = 0.989f;  // -0.1 dBFS

// Zero has no logarithm, so silence and anything below the floor both read -120 dB. Half of full
// scale reads about -6 dB.
float dbOf(float linear) {
  return linear > 0 ? std::max(kFloorDb, 20.0f * std::log10(linear)) : kFloorDb;
}

float linearOf(float db) {
  return std::pow(10.0f, db / 20.0f);
}

float peakOf(const float* s, std::size_t n) {
  float m = 0;
  for (std::size_t i = 0; i < n; ++i) m = std::max(m, std::fabs(s[i]));
  return m;
}

// All channels are counted together. An empty frame gives 0 instead of a division by zero.
float rmsOf(const float* s, std::size_t n) {
  if (n == 0) return 0;
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += static_cast<double>(s[i]) * s[i];
  return static_cast<float>(std::sqrt(sum / static_cast<double>(n)));
}

// A click: a jump far larger than the frame's level that is gone again within 2 ms. The samples
// of the jump are replaced by a line between its neighbours.
void filterClicks(float* s, std::size_t frames, int channels, int rate) {
  const std::size_t n = frames * static_cast<std::size_t>(channels);
  const float level = rmsOf(s, n);
  // The limit rises with the level so that loud speech is not taken for clicks: at an RMS of 0.05
  // a jump needs 0.4. Below an RMS of 0.025 the floor of 0.2 applies, which leaves small steps in
  // quiet sound alone.
  const float jump = std::max(0.2f, 8.0f * level);
  const std::size_t widest = static_cast<std::size_t>(rate / 500);  // 2 ms
  for (int c = 0; c < channels; ++c) {
    auto at = [&](std::size_t i) -> float& { return s[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)]; };
    // Each channel is searched by itself. The first and last samples cannot start a click, because
    // a repair needs a neighbour on both sides.
    for (std::size_t i = 1; i + 1 < frames; ++i) {
      if (std::fabs(at(i) - at(i - 1)) < jump) continue;
      // Where the signal comes back to the level before the jump.
      std::size_t end = i + 1;
      while (end < frames && end - i <= widest && std::fabs(at(end) - at(i - 1)) >= jump) ++end;
      // At 48 kHz the signal has 96 samples to come back. A jump still open at the end of the
      // frame is also left alone, as there is no later sample to draw the line to.
      if (end >= frames || end - i > widest) continue;  // a step, not a click
      const float from = at(i - 1), to = at(end);
      // For a click on samples 10 and 11 with end at 12 the divisor is 3, so they get one third
      // and two thirds of the way from sample 9 to sample 12.
      for (std::size_t k = i; k < end; ++k)
        at(k) = from + (to - from) * static_cast<float>(k - i + 1) / static_cast<float>(end - i + 1);
      i = end;
    }
  }
}

}  // namespace

// Linear in dB, about 0.2 dB a level: level 102 gives -20 + 50 * 102 / 255 = 0 dB.
float gainDbOfLevel(int level) {
  return -20.0f + 50.0f * static_cast<float>(std::clamp(level, 0, 255)) / 255.0f;
}

int levelOfGainDb(float db) {
  return std::clamp(static_cast<int>(std::lround((db + 20.0f) / 50.0f * 255.0f)), 0, 255);
}

CaptureChain::CaptureChain() : analogLevel_(levelOfGainDb(0)) {}
// Defined here because unique_ptr needs the complete webrtc::AudioProcessing to delete it, and the
// header only declares that class.
CaptureChain::~CaptureChain() = default;

CaptureChain& CaptureChain::instance() {
  static CaptureChain chain;
  return chain;
}

// Before the first processed frame there is no processor to set, so the settings wait in settings_
// until setUp applies them.
void CaptureChain::configure(const CaptureSettings& settings) {
  std::lock_guard lock(mutex_);
  settings_ = settings;
  counters_.enabled = settings.enabled;
  applySettings();
}

// The caller holds mutex_. Strong denoise alone is enough to switch on the filter and the
// suppressor. Voice detection stays on whatever the settings, because process needs its answer for
// the gate and the speech level.
void CaptureChain::applySettings() {
  if (!apm_) return;
  apm_->high_pass_filter()->Enable(settings_.denoise || settings_.strongDenoise);
  apm_->noise_suppression()->Enable(settings_.denoise || settings_.strongDenoise);
  apm_->noise_suppression()->set_level(settings_.strongDenoise ? webrtc::NoiseSuppression::kVeryHigh
                                                               : webrtc::NoiseSuppression::kHigh);
  apm_->gain_control()->Enable(settings_.autoGain);
  apm_->gain_control()->set_mode(webrtc::GainControl::kAdaptiveAnalog);
  apm_->gain_control()->set_analog_level_limits(0, 255);
  // Given as a positive distance below full scale: 6 means -6 dBFS.
  apm_->gain_control()->set_target_level_dbfs(6);
  apm_->gain_control()->set_compression_gain_db(9);
  apm_->gain_control()->enable_limiter(true);
  apm_->voice_detection()->Enable(true);
  apm_->voice_detection()->set_likelihood(webrtc::VoiceDetection::kModerateLikelihood);
}

// Called by process under mutex_, when there is no processor yet or the format changed. What the
// old processor had learned goes with it, and the new one starts with its own defaults, so
// applySettings must follow Initialize.
void CaptureChain::setUp(int rate, int channels) {
  apm_.reset(webrtc::AudioProcessing::Create());
  rate_ = rate;
  channels_ = channels;
  const webrtc::ProcessingConfig config{{webrtc::StreamConfig(rate, channels), webrtc::StreamConfig(rate, channels),
                                         webrtc::StreamConfig(rate, channels), webrtc::StreamConfig(rate, channels)}};
  apm_->Initialize(config);
  applySettings();
  // The frame's planes, made once here: the sound thread allocates nothing per frame.
  planes_.assign(static_cast<std::size_t>(rate / 100) * static_cast<std::size_t>(channels), 0.0f);
  pointers_.assign(static_cast<std::size_t>(channels), nullptr);
  ++counters_.initializes;
  counters_.rate = rate;
  counters_.channels = channels;
}

// Also none while the automatic gain is off, even if a level was learned before, since that level
// is not applied then.
std::optional<float> CaptureChain::gainDb() const {
  std::lock_guard lock(mutex_);
  if (!gainKnown_ || !settings_.autoGain) return std::nullopt;
  return gainDbOfLevel(analogLevel_);
}

CaptureHealth CaptureChain::health() const {
  std::lock_guard lock(mutex_);
  return CaptureHealth{counters_.installed, counters_.frames, silentRun_};
}

// Positive when the voice is too quiet: speech at -26 dB gives +6.
std::optional<float> CaptureChain::levelError() const {
  std::lock_guard lock(mutex_);
  if (!speechDb_) return std::nullopt;
  return kTargetSpeechDb - *speechDb_;
}

// Changes only the level the next frame starts from. It does not make the gain known: gainDb stays
// empty until a frame was processed with learning on.
void CaptureChain::seedGain(float db) {
  std::lock_guard lock(mutex_);
  analogLevel_ = levelOfGainDb(db);
}

// With learning off the gain stays where it is and is still applied; only its adaptation stops.
void CaptureChain::setLearning(bool on) {
  std::lock_guard lock(mutex_);
  learning_ = on;
}

CaptureState CaptureChain::state() const {
  std::lock_guard lock(mutex_);
  return counters_;
}

// The automatic gain survives this, because its level lives in analogLevel_ and is handed to the
// processor again with each frame.
void CaptureChain::strongReset() {
  std::lock_guard lock(mutex_);
  // The suppressor learns its noise again from the next frames.
  if (apm_) {
    apm_->Initialize();
    applySettings();
  }
  fellBehind_ = false;
}

std::uint8_t CaptureChain::strongState() const {
  std::lock_guard lock(mutex_);
  if (!settings_.strongDenoise || !settings_.enabled) return 0;
  // Checked before the running state, so a late frame shows as 4 until a later frame finishes in
  // time or strongReset clears it.
  if (fellBehind_) return 4;
  return framesFlowing_ ? 3 : 2;
}

void CaptureChain::process(float* samples, std::size_t frames, int rate, int channels) {
  // Read before the lock is taken, so time spent waiting for the mutex counts towards falling
  // behind.
  const auto started = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  const std::size_t n = frames * static_cast<std::size_t>(std::max(channels, 0));
  counters_.installed = true;
  ++counters_.frames;
  framesFlowing_ = true;

  const float inPeak = peakOf(samples, n);
  counters_.inPeakDb = dbOf(inPeak);
  // A peak at or above the held one takes over and restarts the count. Once the count reaches
  // kHoldFrames it is not reset by the fall, so the hold sinks on each further frame until it
  // meets the current peak.
  if (counters_.inPeakDb >= counters_.inPeakHoldDb || holdDecay_ >= kHoldFrames) {
    if (counters_.inPeakDb >= counters_.inPeakHoldDb) {
      counters_.inPeakHoldDb = counters_.inPeakDb;
      holdDecay_ = 0;
    } else {
      counters_.inPeakHoldDb = std::max(counters_.inPeakDb, counters_.inPeakHoldDb - 1.0f);
    }
  }
  ++holdDecay_;
  // Measured before any gain, so amplification cannot hide a dead microphone. One frame at or
  // above -80 dB ends the run.
  silentRun_ = dbOf(rmsOf(samples, n)) < kSilentDb ? silentRun_ + 1 : 0;

  // At 48 kHz this means 480 samples per channel. The planes are sized for exactly that length, so
  // nothing else may reach the copy below.
  const bool tenMs = rate > 0 && frames == static_cast<std::size_t>(rate / 100);
  if (!settings_.enabled || !tenMs || channels < 1) {
    ++counters_.passed;
    counters_.outPeakDb = counters_.inPeakDb;
    return;
  }
  if (!apm_ || rate != rate_ || channels != channels_) setUp(rate, channels);

  // The input gain, then the automatic gain's level as a gain of ours before the suppressor.
  const float pre = settings_.inputGain * (settings_.autoGain ? linearOf(gainDbOfLevel(analogLevel_)) : 1.0f);
  // The clamp keeps amplified samples in the -1..1 range of float audio: with a gain of 2, a
  // sample of 0.7 becomes 1.0.
  for (std::size_t i = 0; i < n; ++i) samples[i] = std::clamp(samples[i] * pre, -1.0f, 1.0f);

  float** pointers = pointers_.data();
  for (int c = 0; c < channels; ++c) {
    pointers[static_cast<std::size_t>(c)] = planes_.data() + static_cast<std::size_t>(c) * frames;
    for (std::size_t i = 0; i < frames; ++i)
      pointers[static_cast<std::size_t>(c)][i] = samples[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)];
  }
  // The adaptive analog mode wants the current level before each ProcessStream and offers its new
  // one afterwards. Here `pre` plays the part of the sound card's volume control, so the level
  // given must be the one just applied.
  if (settings_.autoGain) apm_->gain_control()->set_stream_analog_level(analogLevel_);
  const webrtc::StreamConfig config(rate, channels);
  // The planes are both input and output, so the loop that interleaves them again reads the
  // processed sound.
  apm_->ProcessStream(pointers, config, config, pointers);
  if (settings_.autoGain && learning_) {
    analogLevel_ = apm_->gain_control()->stream_analog_level();
    gainKnown_ = true;
  }
  const bool voice = apm_->voice_detection()->stream_has_voice();
  for (int c = 0; c < channels; ++c)
    for (std::size_t i = 0; i < frames; ++i)
      samples[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] = pointers[static_cast<std::size_t>(c)][i];

  if (settings_.clickFilter) filterClicks(samples, frames, channels, rate);

  // Taken before the compressor, whose make-up gain would otherwise lift room noise over the
  // gate's threshold.
  const float levelDb = dbOf(rmsOf(samples, n));
  if (settings_.compressor > 0) {
    const float threshold = settings_.compressor == 1 ? -24.0f : -30.0f;
    const float ratio = settings_.compressor == 1 ? 2.0f : 4.0f;
    const float makeup = settings_.compressor == 1 ? 3.0f : 6.0f;
    const float over = std::max(0.0f, levelDb - threshold);
    // Setting 1 at -14 dB is 10 dB over its threshold: 3 - 10 * (1 - 1/2) = -2 dB. A higher
    // setting at -10 dB is 20 dB over: 6 - 20 * (1 - 1/4) = -9 dB.
    const float wanted = makeup - over * (1.0f - 1.0f / ratio);
    // Falls fast (attack), rises slowly (release); ramped across the frame.
    const float step = wanted < compressorGainDb_ ? 0.7f : 0.1f;
    const float from = compressorGainDb_;
    // Goes 70% of the way down or 10% of the way up in one frame: from 0 towards -2 dB the first
    // frame reaches -1.4 dB.
    compressorGainDb_ += (wanted - compressorGainDb_) * step;
    for (std::size_t i = 0; i < frames; ++i) {
      const float g = linearOf(from + (compressorGainDb_ - from) * static_cast<float>(i + 1) / static_cast<float>(frames));
      for (int c = 0; c < channels; ++c) {
        float& s = samples[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)];
        s = std::clamp(s * g, -1.0f, 1.0f);
      }
    }
  }

  bool open = true;
  if (settings_.voiceGate) {
    // More sensitive opens on quieter sound: -25 dBFS at 0.1, about -67 dBFS at 0.95.
    const float threshold = -20.0f - 50.0f * std::clamp(settings_.gateSensitivity, 0.1f, 0.95f);
    // At a sensitivity of 0.5 the threshold is -45 dBFS. Between -45 and -25 dBFS the detector
    // must also hear a voice; above -25 dBFS loudness alone opens the gate.
    const bool speaking = levelDb > threshold && (voice || levelDb > threshold + 20.0f);
    const int holdFrames = static_cast<int>(std::clamp(settings_.gateHoldMs, 0.0f, 1000.0f) / 10.0f);
    // The extra one is for this frame, which is counted off just below. A hold of 200 ms therefore
    // keeps the gate open for 20 frames after the last speech.
    if (speaking) gateHoldLeft_ = holdFrames + 1;
    open = gateHoldLeft_ > 0;
    if (gateHoldLeft_ > 0) --gateHoldLeft_;
    // A 10 ms ramp each way, so the gate never clicks.
    const float target = open ? 1.0f : 0.0f;
    const float from = gateGain_;
    gateGain_ = target;
    for (std::size_t i = 0; i < frames; ++i) {
      const float g = from + (target - from) * static_cast<float>(i + 1) / static_cast<float>(frames);
      for (int c = 0; c < channels; ++c) samples[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] *= g;
    }
  }
  if (open) {
    ++counters_.passed;
  } else {
    ++counters_.gated;
  }
  counters_.outPeakDb = dbOf(peakOf(samples, n));
  // Pauses and gated frames are left out so that they do not pull the speech level down. The first
  // voiced frame sets it, and later ones move it by 5%: from -20 dB, a frame at -30 dB gives -20.5
  // dB.
  if (voice && open) {
    const float out = dbOf(rmsOf(samples, n));
    speechDb_ = speechDb_ ? *speechDb_ + (out - *speechDb_) * 0.05f : out;
  }
  const auto spent = std::chrono::steady_clock::now() - started;
  // A frame lasts 10 ms, so slower work cannot keep up with the microphone. Frames that returned
  // early leave the previous result standing.
  fellBehind_ = spent > std::chrono::milliseconds(10);
}

// --- render --------------------------------------------------------------------------------

RenderChain& RenderChain::instance() {
  static RenderChain chain;
  return chain;
}

// The settings live in counters_, where process reads them back. A negative headroom counts as 0,
// so this can never turn the mix down.
void RenderChain::configure(bool on, float headroomDb) {
  std::lock_guard lock(mutex_);
  counters_.on = on;
  counters_.headroomDb = std::max(0.0f, headroomDb);
}

RenderState RenderChain::state() const {
  std::lock_guard lock(mutex_);
  return counters_;
}

void RenderChain::process(float* samples, std::size_t frames, int rate, int channels) {
  std::lock_guard lock(mutex_);
  const std::size_t n = frames * static_cast<std::size_t>(std::max(channels, 0));
  counters_.installed = true;
  counters_.rate = rate;
  counters_.channels = channels;
  ++counters_.frames;
  counters_.peakInDb = dbOf(peakOf(samples, n));
  if (!counters_.on || channels < 1) {
    ++counters_.passed;
    counters_.peakOutDb = counters_.peakInDb;
    return;
  }
  // The headroom is gain the player moved out of the tracks' volumes and into the mix: it is
  // given back here, and a peak limiter (instant attack, 50 ms release) keeps the sum under full
  // scale.
  const float makeUp = linearOf(counters_.headroomDb);
  // The share of the way back to 1 covered by each sample; at 48 kHz it is about 1/2400. The max
  // avoids a division by zero when no rate is given.
  const float release = 1.0f - std::exp(-1.0f / (0.05f * static_cast<float>(std::max(rate, 1))));
  bool touched = false;
  for (std::size_t i = 0; i < frames; ++i) {
    float peak = 0;
    for (int c = 0; c < channels; ++c)
      peak = std::max(peak, makeUp * std::fabs(samples[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)]));
    // Recovers towards 1, never past what keeps this sample under the ceiling.
    gain_ += (1.0f - gain_) * release;
    // With a make-up of 2, a sample of 0.8 peaks at 1.6, so the gain drops to about 0.618 and the
    // output is 0.989. The loudest channel decides for all of them, which keeps the stereo
    // balance.
    if (peak * gain_ > kLimitCeiling) gain_ = kLimitCeiling / peak;
    // Frames in which the gain is still recovering from an earlier peak count as limited too.
    if (gain_ < 0.999f) touched = true;
    for (int c = 0; c < channels; ++c)
      samples[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] *= makeUp * gain_;
  }
  if (touched) {
    ++counters_.limited;
  } else {
    ++counters_.passed;
  }
  counters_.peakOutDb = dbOf(peakOf(samples, n));
}

}  // namespace orvel::native
