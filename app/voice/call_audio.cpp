#include "app/voice/call_audio.hpp"

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>

#include "rtc/media.hpp"

namespace orvel::voice {

namespace {

constexpr std::size_t kStereoChunk = CallAudio::kFrame * 2;
// What the speaker stream keeps queued: the sound server's side of the delay.
constexpr std::uint32_t kOutputQueueMs = 20;
// A track's own queue: what arrives beyond this is late and goes, down to the target.
constexpr std::size_t kTrackMaxFrames = CallAudio::kRate * 40 / 1000;
constexpr std::size_t kTrackTargetFrames = CallAudio::kRate * 20 / 1000;
// A track silent for longer than this is quiet (its sender sends nothing), not falling short.
constexpr int kShortGapChunks = 6;
// The level is the loudest sample of this many frames.
constexpr std::size_t kLevelFrames = 10;

double peakOf(const float* samples, std::size_t n) {
  float peak = 0;
  for (std::size_t i = 0; i < n; ++i) peak = std::max(peak, std::fabs(samples[i]));
  return std::min(1.0f, peak);
}

// The running totals of one stream of frames.
struct Meter {
  std::deque<double> recent;
  void note(AudioTotals& t, double peak) {
    recent.push_back(peak);
    while (recent.size() > kLevelFrames) recent.pop_front();
    t.audioLevel = *std::max_element(recent.begin(), recent.end());
    t.totalAudioEnergy += peak * peak * 0.01;
    t.totalSamplesDuration += 0.01;
  }
};

void waitReady(PulseLink& link, pa_stream* stream) {
  for (;;) {
    const auto state = pa_stream_get_state(stream);
    if (state == PA_STREAM_READY) return;
    if (!PA_STREAM_IS_GOOD(state)) {
      throw PulseError(pa_strerror(pa_context_errno(pa_stream_get_context(stream))));
    }
    pa_threaded_mainloop_wait(link.loop());
  }
}

const char* deviceOf(const std::optional<std::string>& id) {
  return !id || id->empty() || *id == "default" ? nullptr : id->c_str();
}

}  // namespace

struct CallAudio::Mic {
  pa_stream* stream = nullptr;
  std::vector<float> pending;  // samples of a frame not yet whole
  Meter meter;
};

struct CallAudio::Track {
  std::shared_ptr<rtc::RemoteAudioTrack> track;
  std::deque<float> queue;  // interleaved stereo
  double volume = 1;
  AudioTotals totals;
  Meter meter;
  int gapChunks = kShortGapChunks + 1;
};

struct CallAudio::Output {
  pa_stream* stream = nullptr;
  std::optional<std::string> sink;
  std::vector<float> rendered;  // mixed but not yet taken by the server
};

CallAudio::CallAudio(std::shared_ptr<PulseLink> link, AudioHook captureHook, AudioHook renderHook,
                     std::shared_ptr<const void> keep)
    : link_(std::move(link)),
      captureHook_(captureHook),
      renderHook_(renderHook),
      keep_(std::move(keep)) {}

CallAudio::~CallAudio() {
  PulseLink::Lock lock(*link_);
  closeMicLocked();
  closeOutputLocked();
  tracks_.clear();
}

// --- microphone ------------------------------------------------------------------------------

void CallAudio::onMicState(pa_stream*, void* self) {
  pa_threaded_mainloop_signal(static_cast<CallAudio*>(self)->link_->loop(), 0);
}

void CallAudio::startMic(const MicOptions& options) {
  PulseLink::Lock lock(*link_);
  pa_context* context = link_->readyContext();
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, 1};
  // The new capture opens beside the running one, which goes only once the new one is ready:
  // a source that cannot be opened (unplugged) leaves the microphone recording as it was.
  auto mic = std::make_unique<Mic>();
  mic->stream = pa_stream_new(context, "Orvel microphone", &spec, nullptr);
  if (!mic->stream) throw PulseError(pa_strerror(pa_context_errno(context)));
  pa_stream_set_state_callback(mic->stream, &CallAudio::onMicState, this);
  pa_stream_set_read_callback(mic->stream, &CallAudio::onMicRead, this);
  pa_buffer_attr attr;
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = static_cast<std::uint32_t>(-1);
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = kFrame * sizeof(float);
  const auto flags = static_cast<pa_stream_flags_t>(
      PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_INTERPOLATE_TIMING);
  try {
    if (pa_stream_connect_record(mic->stream, deviceOf(options.deviceId), &attr, flags) < 0)
      throw PulseError(pa_strerror(pa_context_errno(context)));
    waitReady(*link_, mic->stream);
  } catch (...) {
    closeStreamLocked(mic->stream);
    throw;
  }
  closeMicLocked();
  mic_ = std::move(mic);
  micOptions_ = options;
  configureProcessingLocked();
}

void CallAudio::closeStreamLocked(pa_stream* stream) {
  if (!stream) return;
  pa_stream_set_state_callback(stream, nullptr, nullptr);
  pa_stream_set_read_callback(stream, nullptr, nullptr);
  pa_stream_disconnect(stream);
  pa_stream_unref(stream);
}

void CallAudio::closeMicLocked() {
  if (!mic_) return;
  closeStreamLocked(mic_->stream);
  mic_.reset();
}

void CallAudio::stopMic() {
  PulseLink::Lock lock(*link_);
  closeMicLocked();
}

bool CallAudio::micRunning() const {
  PulseLink::Lock lock(*link_);
  return mic_ && mic_->stream && pa_stream_get_state(mic_->stream) == PA_STREAM_READY;
}

MicOptions CallAudio::micOptions() const {
  PulseLink::Lock lock(*link_);
  return micOptions_;
}

void CallAudio::setMicTarget(std::shared_ptr<rtc::NativeAudioSource> target) {
  PulseLink::Lock lock(*link_);
  target_ = std::move(target);
}

void CallAudio::setSending(bool on) {
  PulseLink::Lock lock(*link_);
  sending_ = on;
}

bool CallAudio::sending() const {
  PulseLink::Lock lock(*link_);
  return sending_;
}

AudioTotals CallAudio::micTotals() const {
  PulseLink::Lock lock(*link_);
  return micTotals_;
}

std::uint64_t CallAudio::micFrames() const {
  PulseLink::Lock lock(*link_);
  return micFrames_;
}

void CallAudio::configureProcessingLocked() {
  const auto& o = micOptions_;
  processing_ = o.echoCancellation || o.noiseSuppression || o.autoGainControl || o.highPassFilter;
  if (!processing_) return;
  if (!apm_) {
    webrtc::Config config;
    // The delay between what is played and what the microphone hears it as is found by the
    // canceller itself: the sound server's figures are only a hint.
    config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
    config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
    apm_.reset(webrtc::AudioProcessing::Create(config));
    const webrtc::ProcessingConfig streams{{webrtc::StreamConfig(kRate, 1),
                                            webrtc::StreamConfig(kRate, 1),
                                            webrtc::StreamConfig(kRate, 2),
                                            webrtc::StreamConfig(kRate, 2)}};
    apm_->Initialize(streams);
  }
  apm_->echo_cancellation()->enable_drift_compensation(false);
  apm_->echo_cancellation()->Enable(o.echoCancellation);
  apm_->noise_suppression()->set_level(webrtc::NoiseSuppression::kHigh);
  apm_->noise_suppression()->Enable(o.noiseSuppression);
  apm_->gain_control()->set_mode(webrtc::GainControl::kAdaptiveDigital);
  apm_->gain_control()->Enable(o.autoGainControl);
  apm_->high_pass_filter()->Enable(o.highPassFilter);
}

void CallAudio::onMicRead(pa_stream* stream, std::size_t, void* self) {
  auto& me = *static_cast<CallAudio*>(self);
  if (!me.mic_ || me.mic_->stream != stream) return;
  auto& pending = me.mic_->pending;
  for (;;) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) break;
    if (data) {
      const auto* samples = static_cast<const float*>(data);
      const std::size_t n = bytes / sizeof(float);
      for (std::size_t i = 0; i < n; ++i) {
        pending.push_back(samples[i]);
        if (pending.size() == static_cast<std::size_t>(kFrame)) {
          me.micFrame(pending.data());
          pending.clear();
        }
      }
    }
    pa_stream_drop(stream);
  }
}

void CallAudio::micFrame(float* frame) {
  if (apm_ && processing_) {
    if (micOptions_.echoCancellation) {
      pa_usec_t in = 0;
      pa_usec_t out = 0;
      int negative = 0;
      if (mic_ && mic_->stream) pa_stream_get_latency(mic_->stream, &in, &negative);
      if (out_ && out_->stream) pa_stream_get_latency(out_->stream, &out, &negative);
      apm_->set_stream_delay_ms(static_cast<int>((in + out) / 1000));
    }
    const float* src[1] = {frame};
    float* dst[1] = {frame};
    const webrtc::StreamConfig mono(kRate, 1);
    apm_->ProcessStream(src, mono, mono, dst);
  }
  if (captureHook_) captureHook_(frame, kFrame, kRate, 1);
  ++micFrames_;
  mic_->meter.note(micTotals_, peakOf(frame, kFrame));
  if (!sending_ || !target_) return;
  std::array<std::int16_t, kStereoChunk> pcm;
  for (int i = 0; i < kFrame; ++i) {
    const auto v = static_cast<std::int16_t>(std::lround(std::clamp(frame[i], -1.0f, 1.0f) * 32767.0f));
    pcm[2 * i] = v;
    pcm[2 * i + 1] = v;
  }
  target_->captureFrame(pcm);
}

// --- speaker ---------------------------------------------------------------------------------

void CallAudio::startOutput(const std::optional<std::string>& sink) {
  PulseLink::Lock lock(*link_);
  closeOutputLocked();
  pa_context* context = link_->readyContext();
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, 2};
  auto out = std::make_unique<Output>();
  out->sink = sink;
  out->stream = pa_stream_new(context, "Orvel call", &spec, nullptr);
  if (!out->stream) throw PulseError(pa_strerror(pa_context_errno(context)));
  pa_stream_set_state_callback(out->stream, &CallAudio::onMicState, this);
  pa_stream_set_write_callback(out->stream, &CallAudio::onOutputWrite, this);
  pa_buffer_attr attr;
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(kOutputQueueMs * 1000, &spec));
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(-1);
  const auto flags = static_cast<pa_stream_flags_t>(
      PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_INTERPOLATE_TIMING);
  out_ = std::move(out);
  try {
    if (pa_stream_connect_playback(out_->stream, deviceOf(sink), &attr, flags, nullptr, nullptr) < 0)
      throw PulseError(pa_strerror(pa_context_errno(context)));
    waitReady(*link_, out_->stream);
  } catch (...) {
    closeOutputLocked();
    throw;
  }
}

void CallAudio::closeOutputLocked() {
  if (!out_) return;
  if (out_->stream) {
    pa_stream_set_state_callback(out_->stream, nullptr, nullptr);
    pa_stream_set_write_callback(out_->stream, nullptr, nullptr);
    pa_stream_disconnect(out_->stream);
    pa_stream_unref(out_->stream);
  }
  out_.reset();
}

void CallAudio::stopOutput() {
  PulseLink::Lock lock(*link_);
  closeOutputLocked();
}

bool CallAudio::outputRunning() const {
  PulseLink::Lock lock(*link_);
  return out_ && out_->stream && pa_stream_get_state(out_->stream) == PA_STREAM_READY;
}

std::optional<std::string> CallAudio::outputSink() const {
  PulseLink::Lock lock(*link_);
  return out_ ? out_->sink : std::nullopt;
}

void CallAudio::addTrack(const std::string& sid, std::shared_ptr<rtc::RemoteAudioTrack> track) {
  PulseLink::Lock lock(*link_);
  auto& t = tracks_[sid];
  if (!t) t = std::make_unique<Track>();
  t->track = std::move(track);
}

void CallAudio::removeTrack(const std::string& sid) {
  PulseLink::Lock lock(*link_);
  tracks_.erase(sid);
}

void CallAudio::setTrackVolume(const std::string& sid, double volume) {
  PulseLink::Lock lock(*link_);
  auto& t = tracks_[sid];
  if (!t) t = std::make_unique<Track>();
  t->volume = std::isfinite(volume) ? std::clamp(volume, 0.0, 10.0) : 1.0;
}

std::optional<double> CallAudio::trackVolume(const std::string& sid) const {
  PulseLink::Lock lock(*link_);
  auto it = tracks_.find(sid);
  if (it == tracks_.end()) return std::nullopt;
  return it->second->volume;
}

std::optional<AudioTotals> CallAudio::trackTotals(const std::string& sid) const {
  PulseLink::Lock lock(*link_);
  auto it = tracks_.find(sid);
  if (it == tracks_.end() || !it->second->track) return std::nullopt;
  return it->second->totals;
}

void CallAudio::onOutputWrite(pa_stream* stream, std::size_t bytes, void* self) {
  auto& me = *static_cast<CallAudio*>(self);
  if (!me.out_ || me.out_->stream != stream) return;
  auto& rendered = me.out_->rendered;
  const std::size_t wanted = bytes / sizeof(float);
  while (rendered.size() < wanted) me.renderChunk(rendered);
  pa_stream_write(stream, rendered.data(), wanted * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE);
  rendered.erase(rendered.begin(), rendered.begin() + static_cast<std::ptrdiff_t>(wanted));
}

void CallAudio::renderChunk(std::vector<float>& out) {
  std::array<float, kStereoChunk> mix{};
  for (auto& [sid, t] : tracks_) {
    if (!t->track) continue;
    while (auto frame = t->track->takeFrame()) {
      for (auto v : frame->samples) t->queue.push_back(static_cast<float>(v) / 32768.0f);
    }
    // Late sound is dropped rather than played late.
    if (t->queue.size() > kTrackMaxFrames * 2)
      t->queue.erase(t->queue.begin(),
                     t->queue.end() - static_cast<std::ptrdiff_t>(kTrackTargetFrames * 2));
    const std::size_t n = std::min(t->queue.size(), kStereoChunk);
    if (n == 0 && t->gapChunks > kShortGapChunks) continue;  // quiet: its sender sends nothing
    t->gapChunks = n == kStereoChunk ? 0 : t->gapChunks + 1;
    std::array<float, kStereoChunk> chunk{};
    std::copy_n(t->queue.begin(), n, chunk.begin());
    t->queue.erase(t->queue.begin(), t->queue.begin() + static_cast<std::ptrdiff_t>(n));
    // Every sample played counts as received, the filled-in ones too, so that the concealed
    // share stays a share.
    t->totals.totalSamplesReceived += static_cast<double>(kStereoChunk / 2);
    t->totals.concealedSamples += static_cast<double>((kStereoChunk - n) / 2);
    t->meter.note(t->totals, peakOf(chunk.data(), n));
    const auto volume = static_cast<float>(t->volume);
    for (std::size_t i = 0; i < kStereoChunk; ++i) mix[i] += chunk[i] * volume;
  }
  if (renderHook_) renderHook_(mix.data(), kFrame, kRate, 2);
  if (apm_ && processing_ && micOptions_.echoCancellation) {
    std::array<float, kFrame> left;
    std::array<float, kFrame> right;
    for (int i = 0; i < kFrame; ++i) {
      left[i] = mix[2 * i];
      right[i] = mix[2 * i + 1];
    }
    const float* src[2] = {left.data(), right.data()};
    float* dst[2] = {left.data(), right.data()};
    const webrtc::StreamConfig stereo(kRate, 2);
    apm_->ProcessReverseStream(src, stereo, stereo, dst);
  }
  for (auto v : mix) out.push_back(std::clamp(v, -1.0f, 1.0f));
}

}  // namespace orvel::voice
