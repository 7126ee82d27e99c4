/*
 * Carries received 16-bit blocks to the output device in two halves that meet in a ring of floats.
 * On the playout thread, gameSoundOutput hands each block to SoundPlayout::take, which opens the
 * output on first need, waits for a picture, tops a dry ring up with silence, resamples through
 * SoundDrift, spreads the result over the device's channels and writes it. On the device's side,
 * fillOutput drains the ring and applies the gain. Opening runs on the audio owner thread, where
 * the device and ring then stay; the playout thread holds a sink with an id and a plain pointer.
 * SoundStats is shared by both halves, and its `played` count tells them whether sound has
 * started.
 */
#include "helper/watch/sound_output.hpp"

#include <SDL.h>

#include <cmath>
#include <cstdio>

#include "base/log.hpp"
#include "media/audio_owner.hpp"
#include "helper/watch/sdl_init.hpp"
#include "helper/watch/sync_mark_matcher.hpp"

namespace orvel::helper::watch {
namespace {

void logSound(base::LogLevel level, std::string_view message, std::initializer_list<base::LogField> fields = {}) {
  base::logEvent(level, kSoundTarget, message, fields);
}

// What the device callback reads; lives as long as the device.
struct CallbackState {
  CallbackState(std::size_t capacity, const SoundControl& c, SoundStats& s)
      : ring(capacity), consumer(ring), control(c), stats(s) {}
  // Declared before `consumer`, which is built on it: members are initialised in declaration
  // order.
  media::SoundRing ring;
  media::SoundRingConsumer consumer;
  // Borrowed from the SoundPlayout's shared pointers, so both must outlive the device.
  const SoundControl& control;
  SoundStats& stats;
};

// SDL calls this on its own audio thread with `len` in bytes: 512 stereo frames are 4096 bytes, so
// 1024 floats are asked for. A short read counts as an underrun once a block has been played;
// before that an empty ring is expected.
void fillOutput(void* user, Uint8* stream, int len) {
  auto& state = *static_cast<CallbackState*>(user);
  const auto n = static_cast<std::size_t>(len) / sizeof(float);
  const auto taken = state.consumer.readSoundRing(reinterpret_cast<float*>(stream), n, state.control.gain());
  if (taken < n && state.stats.played.load(std::memory_order_relaxed) != 0) {
    state.stats.underruns.fetch_add(1, std::memory_order_relaxed);
  }
}

// The device and its callback's state; made, kept and dropped on the audio owner thread.
struct SdlOutput {
  SDL_AudioDeviceID device = 0;
  // On the heap so that its address survives a move of SdlOutput: the device's `userdata` and the
  // sink both point at it.
  std::unique_ptr<CallbackState> state;
  SdlOutput() = default;
  // Zeroing the source's device keeps its destructor from closing the device that has just moved
  // here.
  SdlOutput(SdlOutput&& o) noexcept : device(std::exchange(o.device, 0)), state(std::move(o.state)) {}
  SdlOutput& operator=(SdlOutput&&) = delete;
  // The body runs before the members are destroyed, so the device is closed before the state its
  // callback reads is freed.
  ~SdlOutput() {
    if (device != 0) {
      SDL_CloseAudioDevice(device);
      quitSdlSubsystems(SDL_INIT_AUDIO);
    }
  }
};

class SdlSink final : public SoundSink {
 public:
  SdlSink(std::uint64_t id, CallbackState* state, std::uint32_t channels)
      : id_(id), state_(state), channels_(channels) {}
  // The sink owns no device, just the id under which the audio owner holds it. `state_` belongs to
  // that held stream and must not be used once it is released.
  ~SdlSink() override { media::releaseHeldStream(id_); }
  media::SoundRing& ring() override { return state_->ring; }
  std::uint32_t channels() const override { return channels_; }

 private:
  std::uint64_t id_;
  CallbackState* state_;
  std::uint32_t channels_;
};

struct Opened {
  std::uint64_t id = 0;
  CallbackState* state = nullptr;
  std::uint32_t channels = 0;
};

// Tries stereo first, then the device's preferred count if it differs: a six-channel device gives
// {2, 6}. The first count that opens and really plays wins.
base::Result<Opened> openOnOwner(const SoundControl& control, SoundStats& stats) {
  std::string error;
  if (!initSdlSubsystems(SDL_INIT_AUDIO, error)) {
    logSound(base::LogLevel::debug, "watch: the sound system did not start", {{"error", error}});
    return base::Error{"no output device"};
  }
  // SDL answers -1 when it cannot list the devices; that is not taken as none, and opening is
  // still tried.
  if (SDL_GetNumAudioDevices(0) == 0) {
    quitSdlSubsystems(SDL_INIT_AUDIO);
    return base::Error{"no output device"};
  }
  std::vector<int> counts{2};
  SDL_AudioSpec preferred{};
  if (SDL_GetDefaultAudioInfo(nullptr, &preferred, 0) == 0 && preferred.channels != 2) {
    counts.push_back(preferred.channels);
  }
  std::string last = "nothing tried";
  for (const int c : counts) {
    SdlOutput output;
    // Sized by channel count so that the ring holds the same half second: 48000 floats for two
    // channels, 144000 for six.
    output.state = std::make_unique<CallbackState>(kRingFrames * static_cast<std::size_t>(c), control, stats);
    SDL_AudioSpec want{};
    want.freq = 48000;
    want.format = AUDIO_F32SYS;
    want.channels = static_cast<Uint8>(c);
    want.samples = 512;  // about 10 ms: the ring bounds the delay, not the device
    want.callback = fillOutput;
    want.userdata = output.state.get();
    SDL_AudioSpec have{};
    // With no changes allowed, SDL converts to the device's own format itself, so the callback
    // gets 48 kHz floats whatever `have` would say.
    output.device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (output.device == 0) {
      last = SDL_GetError();
      continue;
    }
    // SDL opens devices paused; the status check catches one that opens but does not start.
    SDL_PauseAudioDevice(output.device, 0);
    if (SDL_GetAudioDeviceStatus(output.device) != SDL_AUDIO_PLAYING) {
      last = std::string("output play: ") + SDL_GetError();
      continue;
    }
    // The pointer is read before the move below empties `output`.
    Opened opened{media::AudioOwner::nextHeldId(), output.state.get(), static_cast<std::uint32_t>(c)};
    media::AudioOwner::holdStream(opened.id, std::make_unique<media::Held<SdlOutput>>(std::move(output)));
    return opened;
  }
  quitSdlSubsystems(SDL_INIT_AUDIO);
  return base::Error{"could not open the output: " + last};
}

// There are 48 samples per channel in a millisecond: 2400 queued stereo samples are 2400 / 96 = 25
// ms. Fractions are cut off.
std::uint32_t queuedMs(std::size_t queuedSamples, std::uint32_t channels) {
  return static_cast<std::uint32_t>(queuedSamples / (48u * std::max<std::uint32_t>(channels, 1)));
}

std::string gainText(float gain) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", static_cast<double>(gain));
  return text;
}

}  // namespace

std::vector<float> mapChannels(const std::vector<float>& stereo, std::uint32_t channels) {
  if (channels == 0 || channels == 2) return stereo;
  const std::size_t frames = stereo.size() / 2;
  std::vector<float> out;
  if (channels == 1) {
    out.reserve(frames);
    for (std::size_t f = 0; f < frames; ++f) out.push_back((stereo[2 * f] + stereo[2 * f + 1]) * 0.5f);
    return out;
  }
  out.assign(frames * channels, 0.0f);
  for (std::size_t f = 0; f < frames; ++f) {
    // With six channels, frame 1 fills slots 6 and 7, and slots 8 to 11 keep their zeros.
    out[f * channels] = stereo[2 * f];
    out[f * channels + 1] = stereo[2 * f + 1];
  }
  return out;
}

SoundOpener sdlSoundOpener() {
  return [](const SoundControl& control, SoundStats& stats) -> base::Result<std::unique_ptr<SoundSink>> {
    auto result = media::runOnAudioOwner<base::Result<Opened>>(
        [&control, &stats] { return openOnOwner(control, stats); });
    // Two layers can fail: the audio owner thread itself, and the opening that ran on it. Both end
    // up as one plain error text.
    if (auto* error = std::get_if<media::AudioError>(&result)) return base::Error{error->display()};
    auto& opened = std::get<base::Result<Opened>>(result);
    if (!opened) return base::Error{opened.error()};
    const auto o = opened.value();
    return std::unique_ptr<SoundSink>(std::make_unique<SdlSink>(o.id, o.state, o.channels));
  };
}

// Opens nothing yet. `marks` may be null, which turns the sync marks off; `control` and `stats`
// are used unchecked and must be set.
SoundPlayout::SoundPlayout(std::shared_ptr<SoundControl> control, std::shared_ptr<SoundStats> stats,
                           std::shared_ptr<SyncMarkMatcher> marks, SoundOpener open)
    : control_(std::move(control)),
      stats_(std::move(stats)),
      marks_(std::move(marks)),
      open_(std::move(open)),
      drift_(std::make_unique<SoundDrift>(kTargetFrames)),
      logClock_(Clock::now()) {}

SoundPlayout::~SoundPlayout() {
  stats_->state = SoundOutputState::none;
  sink_.reset();
}

bool SoundPlayout::ensureOpen() {
  // One failure is final for this object: later blocks are still counted on arrival but go
  // nowhere, and the warning is logged once.
  if (sink_ || givenUp_) return sink_ != nullptr;
  auto opened = open_(*control_, *stats_);
  if (!opened) {
    logSound(base::LogLevel::warn, "watch: game audio has nothing to play through", {{"error", opened.error()}});
    stats_->state = SoundOutputState::noDevice;
    givenUp_ = true;
    return false;
  }
  sink_ = opened.take();
  logSound(base::LogLevel::info, "watch: game audio output open", {{"channels", sink_->channels()}});
  stats_->state = SoundOutputState::open;
  return true;
}

void SoundPlayout::take(const SoundBlock& block) {
  if (block.empty()) {
    ensureOpen();
    return;
  }
  stats_->frames.fetch_add(1, std::memory_order_relaxed);
  // Two bytes per sample: 960 stereo frames are 1920 samples and 3840 bytes.
  stats_->bytes.fetch_add(2 * block.size(), std::memory_order_relaxed);
  if (!ensureOpen()) return;
  // Sound that has no picture to go with yet is not kept: it would only play behind it.
  if (!control_->pictureShown()) {
    ++beforePicture_;
    logNow();
    return;
  }
  const std::uint32_t c = sink_->channels();
  const std::size_t width = std::max<std::uint32_t>(c, 1);
  auto& ring = sink_->ring();
  const std::size_t frames = block.size() / 2;
  std::size_t queued = ring.queued() / width;
  // The first block, and the first after the ring ran dry (a stall), start from the target.
  if (stats_->played.load(std::memory_order_relaxed) == 0 || queued == 0) {
    if (stats_->played.load(std::memory_order_relaxed) != 0) ++refilled_;
    // Silence and block together make up the target: a block of 480 frames gets 720 frames of
    // silence ahead of it. Without it the device would run dry again before the next block.
    if (frames < kTargetFrames) {
      const std::vector<float> silence((kTargetFrames - frames) * width, 0.0f);
      ring.write(silence.data(), silence.size());
    }
    drift_->reset();
    queued = ring.queued() / width;
  } else if (queued + frames > kBurstLimitFrames) {
    // The click state is updated even for a dropped block, so that the rest of a click whose start
    // was dropped is not reported as a late mark.
    noteMark(block, true);
    stats_->dropped.fetch_add(1, std::memory_order_relaxed);
    logNow();
    return;
  }
  floats_.resize(block.size());
  for (std::size_t i = 0; i < block.size(); ++i) floats_[i] = static_cast<float>(block[i]) / 32768.0f;
  // The resampler works on stereo, so the channels are mapped after it.
  const auto fitted = mapChannels(drift_->process(floats_, queued), c);
  // Noted before the write, so the ring's level is the sound still ahead of this block, not the
  // block itself.
  noteMark(block, false);
  // A block goes in whole or not at all.
  if (ring.freeSpace() < fitted.size()) {
    stats_->dropped.fetch_add(1, std::memory_order_relaxed);
  } else {
    ring.write(fitted.data(), fitted.size());
    stats_->played.fetch_add(1, std::memory_order_relaxed);
  }
  logNow();
}

// A block loud enough is a click of the sync marks; the next needs a quiet block first.
void SoundPlayout::noteMark(const SoundBlock& block, bool discarded) {
  if (!marks_) return;
  const auto peak = blockPeak(block.data(), block.size());
  // Peaks between 1000 and 7999 leave the state alone, so a wavering click counts once: 9000,
  // 5000, 9000, 500, 9000 gives two marks, from the first and the last block.
  if (peak >= 8000) {
    if (!clickHeld_ && !discarded) {
      marks_->audioMark(Clock::now(), queuedMs(sink_->ring().queued(), sink_->channels()));
    }
    clickHeld_ = true;
  } else if (peak < 1000) {
    clickHeld_ = false;
  }
}

void SoundPlayout::logNow() {
  const auto now = Clock::now();
  if (now - logClock_ < std::chrono::seconds(10)) return;
  logClock_ = now;
  logSound(base::LogLevel::info, "watch: game sound",
           {{"frames", stats_->frames.load()},
            {"played", stats_->played.load()},
            {"dropped", stats_->dropped.load()},
            {"refilled", refilled_},
            {"before_picture", beforePicture_},
            {"underruns", stats_->underruns.load()},
            {"output_errors", stats_->outputErrors.load()},
            {"fill_ms", sink_ ? queuedMs(sink_->ring().queued(), sink_->channels()) : 0u},
            {"rate_ppm", static_cast<long long>(std::lround((drift_->ratio() - 1.0) * 1e6))},
            {"gain", gainText(control_->gain())}});
}

void gameSoundOutput(base::Receiver<SoundBlock> blocks, std::shared_ptr<SoundControl> control,
                     std::shared_ptr<SoundStats> stats, std::shared_ptr<SyncMarkMatcher> marks,
                     SoundOpener open) {
  // A local, so that leaving the loop destroys it and releases the output.
  SoundPlayout playout(std::move(control), std::move(stats), std::move(marks), std::move(open));
  while (auto block = blocks.recv()) playout.take(*block);
}

}  // namespace orvel::helper::watch
