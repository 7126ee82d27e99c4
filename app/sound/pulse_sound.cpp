/*
 * Reads WAV files into samples and plays each sound as a server stream. `start` asks the link for
 * a context, `open` makes the stream on it and `onState` reports the start; samples go out in
 * `write`, at once for a whole sound or as `onWrite` asks for them, and after the last one a drain
 * tells the end. The stream is touched under the loop's lock, which the loop's callbacks already
 * hold. Listeners are called through `tell`, on the thread of `context_`.
 */
#include "app/sound/pulse_sound.hpp"

#include <QFile>
#include <algorithm>
#include <cmath>
#include <cstring>

#include "app/sound/audio_file_player.hpp"
#include "app/sound/pulse_link.hpp"

namespace orvel::sound {

namespace {

// A short sound's queue at the server: it starts once this much is there, which is at once.
constexpr std::uint64_t kWholeQueueUs = 20'000;
// A long one is fed this far ahead.
constexpr std::uint64_t kFedQueueUs = 200'000;

// Each byte goes through an unsigned type first, since a plain `char` may be signed and would
// spread its sign over the higher bits. The bytes 80 BB 00 00 give 0xBB80, 48000.
std::uint32_t le32(const char* p) {
  return std::uint32_t(std::uint8_t(p[0])) | std::uint32_t(std::uint8_t(p[1])) << 8 |
         std::uint32_t(std::uint8_t(p[2])) << 16 | std::uint32_t(std::uint8_t(p[3])) << 24;
}
std::uint16_t le16(const char* p) {
  return static_cast<std::uint16_t>(std::uint8_t(p[0]) | std::uint8_t(p[1]) << 8);
}

}  // namespace

// Walks the file's chunks from byte 12 and returns at the first `data` chunk, which must come
// after a usable `fmt ` chunk; others are skipped. In a plain file `fmt ` lies at 12 with 16
// bytes, so the next chunk is at 20 + 16 = 36 and its samples begin at 44.
PcmSound readWav(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) throw PlaybackError("the sound file could not be read");
  const QByteArray bytes = file.readAll();
  const char* d = bytes.constData();
  const auto size = static_cast<std::size_t>(bytes.size());
  if (size < 12 || std::memcmp(d, "RIFF", 4) != 0 || std::memcmp(d + 8, "WAVE", 4) != 0)
    throw PlaybackError("not a WAV file");
  PcmSound out;
  bool format = false;
  for (std::size_t at = 12; at + 8 <= size;) {
    const std::uint32_t length = le32(d + at + 4);
    const std::size_t body = at + 8;
    // `body` is at most `size` by the loop's condition, so the subtraction cannot wrap.
    if (length > size - body) throw PlaybackError("a cut WAV file");
    if (std::memcmp(d + at, "fmt ", 4) == 0 && length >= 16) {
      if (le16(d + body) != 1 || le16(d + body + 14) != 16) throw PlaybackError("not 16-bit PCM");
      out.channels = le16(d + body + 2);
      out.rate = le32(d + body + 4);
      // Outside one or two channels or 8000 to 192000 Hz the flag is false, and the `data` chunk
      // is then refused.
      format = out.channels >= 1 && out.channels <= 2 && out.rate >= 8000 && out.rate <= 192000;
    } else if (std::memcmp(d + at, "data", 4) == 0) {
      if (!format) throw PlaybackError("a WAV file without its format");
      out.samples.resize(length / 2);
      std::memcpy(out.samples.data(), d + body, out.samples.size() * 2);
      return out;
    }
    // Chunks are padded to an even length: one of 5 bytes takes up 6.
    at = body + length + (length & 1);
  }
  throw PlaybackError("a WAV file without samples");
}

PulseSound::PulseSound(std::shared_ptr<const PcmSound> sound, Options options, QObject* context)
    : link_(PulseLink::shared()),
      sound_(std::move(sound)),
      options_(std::move(options)),
      context_(context),
      written_(std::min(options_.fromFrame, sound_->frames())),
      volume_(std::clamp(options_.volume, 0.0, 1.0)) {}

PulseSound::~PulseSound() {
  stop();
}

void PulseSound::start() {
  PulseLink::Lock lock(*link_);
  std::weak_ptr<PulseSound> weak = weak_from_this();
  link_->whenReady(
      [weak](pa_context* context) {
        if (auto self = weak.lock(); self && !self->stopped_) self->open(context, false);
      },
      [weak](const std::string& why) {
        if (auto self = weak.lock())
          self->tell([why](PulseSound& s) {
            if (s.onStarted) s.onStarted(why);
          });
      });
}

void PulseSound::open(pa_context* context, bool fallback) {
  const pa_sample_spec spec{PA_SAMPLE_S16LE, sound_->rate, static_cast<std::uint8_t>(sound_->channels)};
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, options_.whole ? "event" : "music");
  stream_ = pa_stream_new_with_proplist(context, options_.whole ? "Orvel cue" : "Orvel voice message",
                                        &spec, nullptr, props);
  pa_proplist_free(props);
  if (!stream_) {
    const std::string why = pa_strerror(pa_context_errno(context));
    return tell([why](PulseSound& s) {
      if (s.onStarted) s.onStarted(why);
    });
  }
  pa_stream_set_state_callback(stream_, &PulseSound::onState, this);
  pa_stream_set_write_callback(stream_, &PulseSound::onWrite, this);
  pa_buffer_attr attr;
  attr.maxlength = static_cast<std::uint32_t>(-1);
  // For 48 kHz mono, 2 bytes a frame, 20 ms are 1920 bytes and 200 ms 19200; the -1 fields leave
  // the choice to the server.
  attr.tlength = static_cast<std::uint32_t>(
      pa_usec_to_bytes(options_.whole ? kWholeQueueUs : kFedQueueUs, &spec));
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(-1);
  auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING |
                                              PA_STREAM_AUTO_TIMING_UPDATE);
  if (options_.corked) flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_START_CORKED);
  const auto& sink = options_.sink;
  const char* device = fallback || !sink || sink->empty() || *sink == "default" ? nullptr : sink->c_str();
  pa_stream* stream = stream_;
  // A refusal at once may already have gone through onState, which let go of the stream.
  if (pa_stream_connect_playback(stream, device, &attr, flags, nullptr, nullptr) < 0 && stream_ == stream) {
    const std::string why = pa_strerror(pa_context_errno(context));
    close();
    tell([why](PulseSound& s) {
      if (s.onStarted) s.onStarted(why);
    });
  }
}

void PulseSound::onState(pa_stream* stream, void* data) {
  auto& self = *static_cast<PulseSound*>(data);
  if (stream != self.stream_) return;
  const auto state = pa_stream_get_state(stream);
  if (state == PA_STREAM_READY) {
    self.started_ = true;
    // A short sound goes whole, now: nothing of it waits on this thread.
    if (self.options_.whole) self.write(static_cast<std::size_t>(-1));
    self.tell([](PulseSound& s) {
      if (s.onStarted) s.onStarted(std::nullopt);
    });
  } else if (state == PA_STREAM_FAILED) {
    // Reason and context are fetched before `close`, which lets go of the stream they come
    // through.
    const std::string why = pa_strerror(pa_context_errno(pa_stream_get_context(stream)));
    pa_context* context = pa_stream_get_context(stream);
    const bool named = self.options_.sink && !self.options_.sink->empty() && *self.options_.sink != "default";
    // One retry at most, and just for a named output on which the sound never started.
    const bool retry = !self.started_ && named && !self.draining_ && self.fallbackTried_ == false;
    self.close();
    if (retry) {
      // The output asked for is not there (unplugged): the server's default plays it.
      self.fallbackTried_ = true;
      return self.open(context, true);
    }
    // Once the sound had started, a failure counts as its end: listeners get `onEnded` and not a
    // second `onStarted`.
    const bool started = self.started_;
    self.tell([why, started](PulseSound& s) {
      if (!started && s.onStarted)
        s.onStarted(why);
      else if (started && s.onEnded)
        s.onEnded();
    });
  }
}

void PulseSound::onWrite(pa_stream* stream, std::size_t bytes, void* data) {
  auto& self = *static_cast<PulseSound*>(data);
  if (stream == self.stream_ && !self.options_.whole) self.write(bytes);
}

// Copies frames until the request, the sound or the server's room is used up; `bytes` of -1 means
// no limit. Asked for 10000 bytes with 3000 mono frames left, it writes 6000 bytes, and as
// `written_` has reached the end it starts the drain, once.
void PulseSound::write(std::size_t bytes) {
  const std::size_t frameBytes = sound_->channels * sizeof(std::int16_t);
  const float volume = static_cast<float>(volume_.load());
  while (bytes >= frameBytes && written_ < sound_->frames()) {
    void* into = nullptr;
    std::size_t room = std::min(bytes, (sound_->frames() - written_) * frameBytes);
    if (pa_stream_begin_write(stream_, &into, &room) < 0 || !into || room < frameBytes) break;
    const std::size_t frames = std::min(room / frameBytes, sound_->frames() - written_);
    const std::int16_t* from = sound_->samples.data() + written_ * sound_->channels;
    auto* to = static_cast<std::int16_t*>(into);
    // The volume is at most 1, so the product stays within 16 bits.
    for (std::size_t i = 0; i < frames * sound_->channels; ++i)
      to[i] = static_cast<std::int16_t>(std::lround(float(from[i]) * volume));
    pa_stream_write(stream_, into, frames * frameBytes, nullptr, 0, PA_SEEK_RELATIVE);
    written_ += frames;
    if (bytes != static_cast<std::size_t>(-1)) bytes -= frames * frameBytes;
  }
  if (written_ < sound_->frames() || draining_) return;
  draining_ = true;
  drain_ = pa_stream_drain(
      stream_,
      [](pa_stream* stream, int, void* data) {
        auto& self = *static_cast<PulseSound*>(data);
        if (stream != self.stream_) return;
        self.tell([](PulseSound& s) {
          if (s.onEnded) s.onEnded();
        });
      },
      this);
}

void PulseSound::close() {
  // Its answer would reach this object after it is gone.
  if (drain_) {
    pa_operation_cancel(drain_);
    pa_operation_unref(drain_);
    drain_ = nullptr;
  }
  if (!stream_) return;
  // Cleared before the disconnect, so that the state change it makes does not come back through
  // `onState`.
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  pa_stream_set_write_callback(stream_, nullptr, nullptr);
  pa_stream_disconnect(stream_);
  pa_stream_unref(stream_);
  stream_ = nullptr;
}

void PulseSound::stop() {
  stopped_ = true;
  PulseLink::Lock lock(*link_);
  close();
}

void PulseSound::setCorked(bool corked) {
  PulseLink::Lock lock(*link_);
  options_.corked = corked;
  if (!stream_ || !started_) return;
  if (pa_operation* op = pa_stream_cork(stream_, corked ? 1 : 0, nullptr, nullptr)) pa_operation_unref(op);
}

void PulseSound::setVolume(double volume) {
  // Applies to samples not yet written: a fed sound changes after the roughly 200 ms already
  // queued, while a whole one has been written at its start.
  volume_ = std::clamp(volume, 0.0, 1.0);
}

std::int64_t PulseSound::positionMs() const {
  const auto from = static_cast<std::int64_t>(std::min(options_.fromFrame, sound_->frames()) * 1000 /
                                              std::max<std::uint32_t>(1, sound_->rate));
  PulseLink::Lock lock(*link_);
  pa_usec_t played = 0;
  // Without a started stream or timing data the start position is answered. Started at frame 72000
  // of 48000 Hz, with 250000 microseconds played, the answer is 1500 + 250 = 1750.
  if (!stream_ || !started_ || pa_stream_get_time(stream_, &played) < 0) return from;
  return from + static_cast<std::int64_t>(played / 1000);
}

// Queued rather than called here, so that the listener runs without the loop's lock and may itself
// stop the sound. The sound is looked up again on delivery, as it may have gone or been stopped
// meanwhile.
void PulseSound::tell(std::function<void(PulseSound&)> what) {
  std::weak_ptr<PulseSound> weak = weak_from_this();
  QMetaObject::invokeMethod(
      context_,
      [weak, what = std::move(what)] {
        if (auto self = weak.lock(); self && !self->stopped_) what(*self);
      },
      Qt::QueuedConnection);
}

}  // namespace orvel::sound
