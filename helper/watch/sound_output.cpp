#include "helper/watch/sound_output.hpp"

#include <SDL.h>

#include <cstdio>

#include "base/log.hpp"
#include "helper/media/audio_owner.hpp"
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
  media::SoundRing ring;
  media::SoundRingConsumer consumer;
  const SoundControl& control;
  SoundStats& stats;
};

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
  std::unique_ptr<CallbackState> state;
  SdlOutput() = default;
  SdlOutput(SdlOutput&& o) noexcept : device(std::exchange(o.device, 0)), state(std::move(o.state)) {}
  SdlOutput& operator=(SdlOutput&&) = delete;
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

base::Result<Opened> openOnOwner(const SoundControl& control, SoundStats& stats) {
  std::string error;
  if (!initSdlSubsystems(SDL_INIT_AUDIO, error)) {
    logSound(base::LogLevel::debug, "watch: the sound system did not start", {{"error", error}});
    return base::Error{"no output device"};
  }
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
    output.state = std::make_unique<CallbackState>(kRingFrames * static_cast<std::size_t>(c), control, stats);
    std::vector<float> silence(kPrimeFrames * static_cast<std::size_t>(c), 0.0f);
    output.state->ring.write(silence.data(), silence.size());
    SDL_AudioSpec want{};
    want.freq = 48000;
    want.format = AUDIO_F32SYS;
    want.channels = static_cast<Uint8>(c);
    want.samples = 512;  // about 10 ms: the ring bounds the delay, not the device
    want.callback = fillOutput;
    want.userdata = output.state.get();
    SDL_AudioSpec have{};
    output.device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (output.device == 0) {
      last = SDL_GetError();
      continue;
    }
    SDL_PauseAudioDevice(output.device, 0);
    if (SDL_GetAudioDeviceStatus(output.device) != SDL_AUDIO_PLAYING) {
      last = std::string("output play: ") + SDL_GetError();
      continue;
    }
    Opened opened{media::AudioOwner::nextHeldId(), output.state.get(), static_cast<std::uint32_t>(c)};
    media::AudioOwner::holdStream(opened.id, std::make_unique<media::Held<SdlOutput>>(std::move(output)));
    return opened;
  }
  quitSdlSubsystems(SDL_INIT_AUDIO);
  return base::Error{"could not open the output: " + last};
}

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
    out[f * channels] = stereo[2 * f];
    out[f * channels + 1] = stereo[2 * f + 1];
  }
  return out;
}

SoundOpener sdlSoundOpener() {
  return [](const SoundControl& control, SoundStats& stats) -> base::Result<std::unique_ptr<SoundSink>> {
    auto result = media::runOnAudioOwner<base::Result<Opened>>(
        [&control, &stats] { return openOnOwner(control, stats); });
    if (auto* error = std::get_if<media::AudioError>(&result)) return base::Error{error->display()};
    auto& opened = std::get<base::Result<Opened>>(result);
    if (!opened) return base::Error{opened.error()};
    const auto o = opened.value();
    return std::unique_ptr<SoundSink>(std::make_unique<SdlSink>(o.id, o.state, o.channels));
  };
}

void gameSoundOutput(base::Receiver<SoundBlock> blocks, std::shared_ptr<SoundControl> control,
                     std::shared_ptr<SoundStats> stats, std::shared_ptr<SyncMarkMatcher> marks,
                     SoundOpener open) {
  std::unique_ptr<SoundSink> sink;
  bool givenUp = false;
  std::uint64_t reprimed = 0;
  bool clickHeld = false;
  auto logClock = Clock::now();
  std::vector<float> floats;
  while (auto block = blocks.recv()) {
    stats->frames.fetch_add(1, std::memory_order_relaxed);
    stats->bytes.fetch_add(2 * block->size(), std::memory_order_relaxed);
    if (!sink && !givenUp) {
      auto opened = open(*control, *stats);
      if (!opened) {
        logSound(base::LogLevel::warn, "watch: game audio has nothing to play through", {{"error", opened.error()}});
        stats->state = SoundOutputState::noDevice;
        givenUp = true;
      } else {
        sink = opened.take();
        logSound(base::LogLevel::info, "watch: game audio output open", {{"channels", sink->channels()}});
        stats->state = SoundOutputState::open;
      }
    }
    if (!sink) continue;

    const std::uint32_t c = sink->channels();
    floats.resize(block->size());
    for (std::size_t i = 0; i < block->size(); ++i) floats[i] = static_cast<float>((*block)[i]) / 32768.0f;
    const auto fitted = mapChannels(floats, c);
    const std::size_t m = fitted.size();
    auto& ring = sink->ring();
    const std::size_t q = ring.queued();
    const bool played = stats->played.load(std::memory_order_relaxed) != 0;
    bool afterPrime = false;
    bool discard = false;
    if (played && q == 0) {
      ++reprimed;
      std::vector<float> silence(kPrimeFrames * c, 0.0f);
      ring.write(silence.data(), silence.size());
      afterPrime = true;
    } else if (q + m > kQueueLimitFrames * c) {
      discard = true;
    }

    if (marks) {
      const auto peak = blockPeak(block->data(), block->size());
      if (peak >= 8000) {
        if (!clickHeld && !discard) marks->audioMark(Clock::now(), afterPrime ? 20u : queuedMs(q, c));
        clickHeld = true;
      } else if (peak < 1000) {
        clickHeld = false;
      }
    }

    if (discard) {
      stats->dropped.fetch_add(1, std::memory_order_relaxed);
    } else if (ring.freeSpace() < m) {
      stats->dropped.fetch_add(1, std::memory_order_relaxed);
    } else {
      ring.write(fitted.data(), m);
      stats->played.fetch_add(1, std::memory_order_relaxed);
    }

    const auto now = Clock::now();
    if (now - logClock >= std::chrono::seconds(10)) {
      logClock = now;
      logSound(base::LogLevel::info, "watch: game sound",
               {{"frames", stats->frames.load()},
                {"played", stats->played.load()},
                {"dropped", stats->dropped.load()},
                {"reprimed", reprimed},
                {"underruns", stats->underruns.load()},
                {"output_errors", stats->outputErrors.load()},
                {"fill_ms", queuedMs(ring.queued(), c)},
                {"gain", gainText(control->gain())}});
    }
  }
  stats->state = SoundOutputState::none;
  sink.reset();
}

}  // namespace orvel::helper::watch
