/*
 * Carries a call's sound over two PulseAudio streams. The read callback hands captured samples to
 * mic_, from which a sender thread takes finished frames for the published track; feeder threads,
 * one per fed track, fill the mix that the write callback pulls. Both directions share one webrtc
 * processing object, so the echo canceller can be given what is played. Where control_ and a
 * link's lock are both needed, control_ is taken first. The callbacks compare their stream with
 * the current one, so a stream not installed yet is ignored.
 */
#include "app/voice/call_audio.hpp"

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <algorithm>
#include <cmath>

#include "app/log/logging.hpp"
#include "app/voice/sound_thread.hpp"
#include "base/thread_name.hpp"
#include "rtc/media.hpp"

namespace orvel::voice {

using sound::PulseError;
using sound::PulseLink;

namespace {

const log::Logger& voiceLog() {
  static const log::Logger logger("voice");
  return logger;
}

// What the speaker stream keeps queued at the sound server, and the microphone's piece size:
// the sound server's side of the delay.
constexpr std::uint32_t kOutputQueueMs = 20;
constexpr std::uint32_t kMicPieceMs = 5;

// Call with the link's lock held: the wait gives it up while sleeping and takes it back before
// returning. onStreamState does the waking.
void waitReady(PulseLink& link, pa_stream* stream) {
  for (;;) {
    const auto state = pa_stream_get_state(stream);
    if (state == PA_STREAM_READY) return;
    // Good means being created or ready, so a failed or terminated stream throws here instead of
    // being waited for without end.
    if (!PA_STREAM_IS_GOOD(state)) {
      throw PulseError(pa_strerror(pa_context_errno(pa_stream_get_context(stream))));
    }
    pa_threaded_mainloop_wait(link.loop());
  }
}

// The pointer borrows from `id` and lives no longer than it. PulseAudio takes null as its default
// device, and an empty id counts as that too.
const char* deviceOf(const std::optional<std::string>& id) {
  return !id || id->empty() || *id == "default" ? nullptr : id->c_str();
}

// `what` is kept as a bare pointer by the callback, so pass a string literal or something that
// lives as long.
std::shared_ptr<PulseLink> soundLink(const char* thread, const char* what) {
  return PulseLink::dedicated(thread, [what] {
    voiceLog().info(std::string(what) + " thread: " + raiseSoundThread());
  });
}

// All ones lets the server choose a figure. Callers then set just the one that decides their
// delay: fragsize for recording, tlength for playback.
pa_buffer_attr defaultAttributes() {
  pa_buffer_attr attr;
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = static_cast<std::uint32_t>(-1);
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(-1);
  return attr;
}

}  // namespace

// Guarded by control_. An entry may exist before its track does, made by setTrackVolume to
// remember the volume.
struct CallAudio::Track {
  std::shared_ptr<rtc::RemoteAudioTrack> track;
  std::optional<std::size_t> slot;  // in the mix, while fed
  double volume = 1;
  // Writes into the slot's playout, so it must be joined before the slot is released.
  std::jthread feeder;
};

// mic_ and mix_ are handed the bare pointer of apm_, and the hooks may live in keep_, so those two
// members must stay declared before them.
CallAudio::CallAudio(AudioHook captureHook, AudioHook renderHook, std::shared_ptr<const void> keep)
    : keep_(std::move(keep)),
      apm_(makeProcessing()),
      mic_(apm_.get(), captureHook),
      mix_(apm_.get(), renderHook),
      micLink_(soundLink("orvel-mic", "microphone")),
      outLink_(soundLink("orvel-speaker", "speaker")) {
  // 5 ms of capture and 20 ms of playback give a hint of 25 ms.
  mic_.setDelayHint(static_cast<int>(kMicPieceMs + kOutputQueueMs));
  // Started last, when all that sendFrames uses has been built.
  sender_ = std::jthread([this](std::stop_token stop) { sendFrames(std::move(stop)); });
}

std::unique_ptr<webrtc::AudioProcessing> CallAudio::makeProcessing() {
  webrtc::Config config;
  // The delay between what is played and what the microphone hears it as is found by the
  // canceller itself: the sound server's figures are only a hint.
  config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
  config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
  std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create(config));
  // In order: capture in, capture out, render in, render out. The microphone is mono and the
  // speaker stereo, as their streams are opened.
  const webrtc::ProcessingConfig streams{{webrtc::StreamConfig(kRate, 1), webrtc::StreamConfig(kRate, 1),
                                          webrtc::StreamConfig(kRate, 2), webrtc::StreamConfig(kRate, 2)}};
  apm->Initialize(streams);
  apm->echo_cancellation()->enable_drift_compensation(false);
  apm->noise_suppression()->set_level(webrtc::NoiseSuppression::kHigh);
  // The digital mode scales the samples and leaves the device's own volume alone.
  apm->gain_control()->set_mode(webrtc::GainControl::kAdaptiveDigital);
  return apm;
}

// Flips only the switches; the level and mode chosen in makeProcessing stay, so it can be called
// again at any time.
void CallAudio::configure(webrtc::AudioProcessing& apm, const MicOptions& o) {
  // The processing's own switches take its lock, never held by a sound thread for long.
  apm.echo_cancellation()->Enable(o.echoCancellation);
  apm.noise_suppression()->Enable(o.noiseSuppression);
  apm.gain_control()->Enable(o.autoGainControl);
  apm.high_pass_filter()->Enable(o.highPassFilter);
}

// The streams go first, so that no callback uses mic_ or mix_ any more, then the feeders with
// their slots, then the sender.
CallAudio::~CallAudio() {
  stopMic();
  stopOutput();
  {
    std::lock_guard lock(control_);
    for (auto& [sid, t] : tracks_) unfeed(*t);
    tracks_.clear();
  }
  // Asked before the wake: a sender woken earlier would find no stop in its loop condition and
  // wait again.
  sender_.request_stop();
  mic_.wake();
  sender_.join();
}

void CallAudio::onStreamState(pa_stream*, void* link) {
  // The zero means the loop thread does not wait for the sleeper to take note.
  pa_threaded_mainloop_signal(static_cast<PulseLink*>(link)->loop(), 0);
}

// Call with the link's lock held. Null is accepted, so callers need not check whether a stream was
// open.
void CallAudio::closeStream(pa_stream* stream) {
  if (!stream) return;
  // The callbacks are cleared before disconnecting, since that changes the state and would
  // otherwise call back for a stream being given up.
  pa_stream_set_state_callback(stream, nullptr, nullptr);
  pa_stream_set_read_callback(stream, nullptr, nullptr);
  pa_stream_set_write_callback(stream, nullptr, nullptr);
  pa_stream_set_underflow_callback(stream, nullptr, nullptr);
  pa_stream_disconnect(stream);
  pa_stream_unref(stream);
}

// --- microphone ------------------------------------------------------------------------------

pa_stream* CallAudio::openStream(PulseLink& link, const char* name, std::uint8_t channels,
                                 const Connect& connect) {
  pa_context* context = link.readyContext();
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, channels};
  pa_stream* stream = pa_stream_new(context, name, &spec, nullptr);
  if (!stream) throw PulseError(pa_strerror(pa_context_errno(context)));
  pa_stream_set_state_callback(stream, &CallAudio::onStreamState, &link);
  pa_buffer_attr attr = defaultAttributes();
  // Whatever fails from here on, the stream is closed before the error leaves, so callers never
  // own a half-open one.
  try {
    if (connect(stream, spec, attr) < 0) throw PulseError(pa_strerror(pa_context_errno(context)));
    waitReady(link, stream);
  } catch (...) {
    closeStream(stream);
    throw;
  }
  return stream;
}

void CallAudio::startMic(const MicOptions& options) {
  // Held through the wait for the server as well, so other starts, stops and track changes queue
  // behind this one.
  std::lock_guard control(control_);
  PulseLink::Lock lock(*micLink_);
  // The new capture opens beside the running one, which goes only once the new one is ready:
  // a source that cannot be opened (unplugged) leaves the microphone recording as it was.
  pa_stream* stream = openStream(
      *micLink_, "Orvel microphone", 1, [&](pa_stream* s, const pa_sample_spec& spec, pa_buffer_attr& attr) {
        // While openStream waits, micStream_ is still the old stream or null, so onMicRead passes
        // over this one.
        pa_stream_set_read_callback(s, &CallAudio::onMicRead, this);
        // 5 ms at 48 kHz is 240 mono floats, 960 bytes.
        attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kMicPieceMs * 1000, &spec));
        return pa_stream_connect_record(s, deviceOf(options.deviceId), &attr, PA_STREAM_ADJUST_LATENCY);
      });
  closeStream(micStream_);
  micStream_ = stream;
  // The link's lock keeps the read callback out from the exchange of streams until the new options
  // are in force.
  mic_.restart();
  micOptions_ = options;
  configureProcessing(options);
}

void CallAudio::stopMic() {
  std::lock_guard control(control_);
  PulseLink::Lock lock(*micLink_);
  closeStream(micStream_);
  micStream_ = nullptr;
}

bool CallAudio::micRunning() const {
  PulseLink::Lock lock(*micLink_);
  // A stream that broke after its start keeps its pointer until the next start or stop, so the
  // state is asked too.
  return micStream_ && pa_stream_get_state(micStream_) == PA_STREAM_READY;
}

MicOptions CallAudio::micOptions() const {
  std::lock_guard control(control_);
  return micOptions_;
}

// The channel count changes first; frames still queued with the old count are dropped by
// sendFrames. On return the former target gets no more frames, as captureFrame runs under the same
// mutex.
void CallAudio::setMicTarget(std::shared_ptr<rtc::NativeAudioSource> target) {
  if (target) mic_.setChannels(target->channels());
  std::lock_guard lock(targetMutex_);
  target_ = std::move(target);
}

void CallAudio::configureProcessing(const MicOptions& o) {
  configure(*apm_, o);
  const bool any = o.echoCancellation || o.noiseSuppression || o.autoGainControl || o.highPassFilter;
  mic_.setProcessing(any, o.echoCancellation);
  // The mix is told too, because the canceller needs the played sound as its reference.
  mix_.setEcho(any && o.echoCancellation);
}

void CallAudio::onMicRead(pa_stream* stream, std::size_t, void* self) {
  auto& me = *static_cast<CallAudio*>(self);
  if (stream != me.micStream_) return;
  for (;;) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    // Zero bytes means the buffer is drained. A hole has bytes but no data, and is dropped below
    // like any piece, or the next peek would return it again.
    if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) break;
    // A hole in the capture: no samples, nothing to process.
    if (data) me.mic_.add({static_cast<const float*>(data), bytes / sizeof(float)});
    pa_stream_drop(stream);
  }
}

void CallAudio::sendFrames(std::stop_token stop) {
  base::nameThisThread("orvel-mic-send");
  // Room for a stereo frame, 960 samples; a mono one fills 480.
  std::int16_t frame[kFrame * 2];
  while (!stop.stop_requested()) {
    const std::size_t n = mic_.next(frame);
    // Woken without a frame: back to the loop condition, which notices a stop.
    if (n == 0) continue;
    std::lock_guard lock(targetMutex_);
    // A frame made for another channel count than the target's now is not sent.
    if (target_ && n == static_cast<std::size_t>(kFrame * target_->channels()))
      target_->captureFrame({frame, n});
  }
}

// --- speaker ---------------------------------------------------------------------------------

void CallAudio::startOutput(const std::optional<std::string>& sink) {
  // Unlike the microphone, the old stream goes first, because both would share rendered_ and
  // outStream_. A failed start therefore leaves no output.
  std::lock_guard control(control_);
  PulseLink::Lock lock(*outLink_);
  closeStream(outStream_);
  outStream_ = nullptr;
  sink_ = sink;
  try {
    openStream(*outLink_, "Orvel call", 2, [&](pa_stream* s, const pa_sample_spec& spec, pa_buffer_attr& attr) {
      pa_stream_set_write_callback(s, &CallAudio::onOutputWrite, this);
      pa_stream_set_underflow_callback(
          s,
          [](pa_stream* stream, void* self) {
            auto& me = *static_cast<CallAudio*>(self);
            if (stream == me.outStream_) me.underflows_.fetch_add(1, std::memory_order_relaxed);
          },
          this);
      // 20 ms at 48 kHz is 960 stereo pairs, 7680 bytes.
      attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(kOutputQueueMs * 1000, &spec));
      // Known before it connects: the server asks for the first sound while it does.
      outStream_ = s;
      // Marks the buffer as used up, so the new stream starts with a fresh render and not with the
      // old one's leftovers.
      renderedAt_ = kFrame * 2;
      return pa_stream_connect_playback(s, deviceOf(sink), &attr, PA_STREAM_ADJUST_LATENCY, nullptr, nullptr);
    });
  } catch (...) {
    // openStream has already closed the stream, so the pointer is only forgotten; closing it again
    // would drop a reference we no longer have.
    outStream_ = nullptr;
    throw;
  }
}

void CallAudio::stopOutput() {
  std::lock_guard control(control_);
  PulseLink::Lock lock(*outLink_);
  closeStream(outStream_);
  outStream_ = nullptr;
}

bool CallAudio::outputRunning() const {
  PulseLink::Lock lock(*outLink_);
  return outStream_ && pa_stream_get_state(outStream_) == PA_STREAM_READY;
}

std::optional<std::string> CallAudio::outputSink() const {
  std::lock_guard control(control_);
  PulseLink::Lock lock(*outLink_);
  // None has two meanings here: nothing is open, or the output was started without naming a sink.
  return outStream_ ? sink_ : std::nullopt;
}

void CallAudio::onOutputWrite(pa_stream* stream, std::size_t bytes, void* self) {
  auto& me = *static_cast<CallAudio*>(self);
  if (stream != me.outStream_) return;
  std::size_t wanted = bytes / sizeof(float);
  while (wanted > 0) {
    // Renders a whole 10 ms at a time and keeps what is left for the next call. If 1200 floats are
    // wanted, two renders of 960 are made and 720 floats remain, with renderedAt_ at 240.
    if (me.renderedAt_ == kFrame * 2) {
      me.mix_.render(me.rendered_);
      me.renderedAt_ = 0;
    }
    // Straight into the server's own memory: no copy of ours to allocate.
    void* into = nullptr;
    std::size_t room = wanted * sizeof(float);
    if (pa_stream_begin_write(stream, &into, &room) < 0 || !into) return;
    // The server may offer less room than asked for, hence the loop and the smallest of the three.
    const std::size_t n = std::min({room / sizeof(float), wanted, kFrame * 2 - me.renderedAt_});
    std::copy_n(me.rendered_ + me.renderedAt_, n, static_cast<float*>(into));
    pa_stream_write(stream, into, n * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE);
    me.renderedAt_ += n;
    wanted -= n;
  }
}

// --- tracks ----------------------------------------------------------------------------------

void CallAudio::feed(Track& t) {
  // Call with control_ held. Nothing to do for a track already fed, or an entry that holds just a
  // volume.
  if (t.slot || !t.track) return;
  t.slot = mix_.take();
  // The entry stays without a slot; adding the same track again is what tries once more.
  if (!t.slot) {
    voiceLog().warning("call mix full: a track is not played");
    return;
  }
  mix_.setVolume(*t.slot, static_cast<float>(t.volume));
  TrackPlayout& playout = mix_.playout(*t.slot);
  // The thread shares ownership of the track but only refers to the playout, which is valid until
  // unfeed releases the slot.
  t.feeder = std::jthread([track = t.track, &playout](std::stop_token stop) {
    base::nameThisThread("orvel-voice-rx");
    while (!stop.stop_requested()) {
      // The short wait bounds how long unfeed blocks on the join, since a stop is noticed between
      // frames.
      auto frame = track->nextFrame(std::chrono::milliseconds(10));
      if (frame)
        playout.push(frame->samples);
      else if (track->ended())
        break;
    }
  });
}

void CallAudio::unfeed(Track& t) {
  if (!t.slot) return;
  t.feeder.request_stop();
  // Joined before the release, or the feeder could push into a slot already given to another
  // track.
  if (t.feeder.joinable()) t.feeder.join();
  mix_.release(*t.slot);
  t.slot.reset();
}

void CallAudio::addTrack(const std::string& sid, std::shared_ptr<rtc::RemoteAudioTrack> track) {
  std::lock_guard control(control_);
  // May find an entry made by setTrackVolume, whose volume then applies from the first frame.
  auto& t = tracks_[sid];
  if (!t) t = std::make_unique<Track>();
  if (t->track != track) {
    // Another track under the same sid: its figures start afresh.
    unfeed(*t);
    t->track = std::move(track);
  }
  feed(*t);
}

void CallAudio::removeTrack(const std::string& sid) {
  std::lock_guard control(control_);
  auto it = tracks_.find(sid);
  if (it == tracks_.end()) return;
  // Erasing alone would end the thread but leave its slot taken in the mix.
  unfeed(*it->second);
  tracks_.erase(it);
}

void CallAudio::setTrackVolume(const std::string& sid, double volume) {
  std::lock_guard control(control_);
  auto& t = tracks_[sid];
  if (!t) t = std::make_unique<Track>();
  // Infinity and NaN become 1, since NaN would pass through the clamp; 12 becomes 10 and -1
  // becomes 0.
  t->volume = std::isfinite(volume) ? std::clamp(volume, 0.0, 10.0) : 1.0;
  if (t->slot) mix_.setVolume(*t->slot, static_cast<float>(t->volume));
}

std::optional<double> CallAudio::trackVolume(const std::string& sid) const {
  std::lock_guard control(control_);
  auto it = tracks_.find(sid);
  if (it == tracks_.end()) return std::nullopt;
  return it->second->volume;
}

std::optional<AudioTotals> CallAudio::trackTotals(const std::string& sid) const {
  if (auto f = trackPlayout(sid)) return f->totals;
  return std::nullopt;
}

std::optional<PlayoutFigures> CallAudio::trackPlayout(const std::string& sid, bool newWindow) const {
  std::lock_guard control(control_);
  auto it = tracks_.find(sid);
  // An entry without a slot has no playout to read. control_ keeps the slot from being released
  // meanwhile.
  if (it == tracks_.end() || !it->second->slot) return std::nullopt;
  const auto& playout = mix_.playout(*it->second->slot);
  // Read before the window restarts, so the caller gets the extremes of the window just ended.
  auto figures = playout.figures();
  if (newWindow) playout.newWindow();
  return figures;
}

}  // namespace orvel::voice
