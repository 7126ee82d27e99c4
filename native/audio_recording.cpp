/*
 * Listens to microphones for a test, records voice notes as Ogg Opus, and decodes such notes to
 * WAV with a waveform. Sound arrives in stream callbacks, which collect results under a mutex
 * belonging to each listener or recording. For a note, start and end queue their slow work on one
 * worker, so opening a stream comes before ending it. A recording sends levels to its sink while
 * it runs and closes it once, with a finished note, a failure or nothing. Finishing, cancelling
 * and shutdown all go through the same end step.
 */
#include "native/audio_recording.hpp"

#include <opus/opusenc.h>
#include <opus/opusfile.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "native/pulse_audio.hpp"

namespace orvel::native {

namespace {

constexpr std::uint32_t kNoteRate = 48000;
constexpr std::size_t kWindow = kNoteRate / 20;  // 50 ms
constexpr std::uint32_t kProbeRate = 16000;
constexpr std::size_t kProbeFrame = kProbeRate / 100;  // 10 ms
// Any sound at all, for the probe's sound time.
constexpr float kSoundLevel = 0.001f;  // -60 dBFS

float dbOf(float linear) {
  return linear > 0 ? std::max(-120.0f, 20.0f * std::log10(linear)) : -120.0f;
}

// Writes the lowest byte first whatever the machine's own order: 0x1234 in two bytes becomes 34
// 12.
void putLe(Bytes& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// The array type admits only four-character literals, and their closing zero is not written.
void putTag(Bytes& out, const char (&tag)[5]) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(tag[i]));
}

}  // namespace

// Full scale is 255 and half scale rounds up from 127.5 to 128. Peaks over 1 are clamped, so they
// cannot wrap round to a small byte.
std::uint8_t waveformByte(float peak) {
  return static_cast<std::uint8_t>(std::lround(std::clamp(peak, 0.0f, 1.0f) * 255.0f));
}

Bytes wavFile(const std::vector<std::int16_t>& samples, std::uint32_t rate, std::uint16_t channels) {
  const auto data = static_cast<std::uint32_t>(samples.size() * 2);
  Bytes out;
  out.reserve(44 + data);
  putTag(out, "RIFF");
  // The RIFF size leaves out the first 8 bytes of the 44-byte header, hence 36. One second of mono
  // at 48 kHz has 96000 data bytes and makes a file of 96044.
  putLe(out, 36 + data, 4);
  putTag(out, "WAVE");
  putTag(out, "fmt ");
  putLe(out, 16, 4);
  putLe(out, 1, 2);
  putLe(out, channels, 2);
  putLe(out, rate, 4);
  putLe(out, rate * channels * 2u, 4);
  putLe(out, channels * 2u, 2);
  putLe(out, 16, 2);
  putTag(out, "data");
  putLe(out, data, 4);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(samples.data());
  out.insert(out.end(), bytes, bytes + data);
  return out;
}

// --- probe -----------------------------------------------------------------------------------

struct MicProbe::Listener {
  ProbeMic mic;
  std::mutex mutex;
  ProbeReading reading;
  std::unique_ptr<webrtc::AudioProcessing> vad;
  std::vector<float> pending;
  // Declared last so that it is destroyed first: its callback uses the mutex, the detector and the
  // buffer above.
  std::unique_ptr<RecordStream> stream;

  // Buffers come in any length, while the detector needs exactly 10 ms. Of 400 samples, two frames
  // of 160 are used and 80 wait in `pending` for the next call.
  void hear(std::span<const float> samples) {
    std::lock_guard lock(mutex);
    pending.insert(pending.end(), samples.begin(), samples.end());
    std::size_t at = 0;
    for (; pending.size() - at >= kProbeFrame; at += kProbeFrame) {
      float* frame = pending.data() + at;
      float peak = 0;
      bool zeros = true;
      for (std::size_t i = 0; i < kProbeFrame; ++i) {
        peak = std::max(peak, std::fabs(frame[i]));
        zeros = zeros && frame[i] == 0.0f;
      }
      reading.peakDb = std::max(reading.peakDb, dbOf(peak));
      // True only while each sample so far was exactly zero, which tells digital silence from a
      // very quiet room.
      reading.onlyZeros = reading.onlyZeros && zeros;
      if (peak > kSoundLevel) reading.soundMs += 10;
      const webrtc::StreamConfig config(kProbeRate, 1);
      std::vector<float> copy(frame, frame + kProbeFrame);
      float* in[] = {copy.data()};
      vad->ProcessStream(in, config, config, in);
      // The level test keeps the detector from counting voice in a frame that holds practically no
      // sound.
      if (vad->voice_detection()->stream_has_voice() && peak > kSoundLevel) reading.voiceMs += 10;
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
  }
};

MicProbe& MicProbe::instance() {
  static MicProbe probe;
  return probe;
}

MicProbe::~MicProbe() {
  stop();
}

// Ends an earlier probe, then builds the new listeners in a local list and publishes them under
// the lock, so read never sees a half-built set.
std::vector<ProbeMic> MicProbe::start(const std::vector<std::string>& exclude, bool includeHandsFree) {
  stop();
  std::vector<std::shared_ptr<Listener>> listeners;
  std::vector<ProbeMic> mics;
  for (const PulseSource& s : Pulse::instance().sources()) {
    if (s.monitor || (s.handsFree && !includeHandsFree)) continue;
    if (std::find(exclude.begin(), exclude.end(), s.name) != exclude.end()) continue;
    auto listener = std::make_shared<Listener>();
    listener->mic = ProbeMic{s.name, s.description, s.bluetooth};
    listener->reading.id = s.name;
    listener->vad.reset(webrtc::AudioProcessing::Create());
    listener->vad->Initialize({{webrtc::StreamConfig(kProbeRate, 1), webrtc::StreamConfig(kProbeRate, 1),
                                webrtc::StreamConfig(kProbeRate, 1), webrtc::StreamConfig(kProbeRate, 1)}});
    listener->vad->voice_detection()->Enable(true);
    // A plain pointer, because the listener owns the stream: a shared_ptr in the callback would
    // make the listener keep itself alive.
    Listener* raw = listener.get();
    try {
      listener->stream = std::make_unique<RecordStream>(
          s.name, kProbeRate, 1, [raw](std::span<const float> samples) { raw->hear(samples); },
          [raw](const std::string&) {
            std::lock_guard lock(raw->mutex);
            raw->reading.failed = true;
          });
    } catch (const Failure&) {
      // A microphone that does not open is still listed, with its reading marked as failed, and
      // the others go on.
      listener->reading.failed = true;
    }
    mics.push_back(listener->mic);
    listeners.push_back(std::move(listener));
  }
  std::lock_guard lock(mutex_);
  listeners_ = std::move(listeners);
  return mics;
}

std::vector<ProbeReading> MicProbe::read() const {
  std::lock_guard lock(mutex_);
  std::vector<ProbeReading> out;
  for (const auto& l : listeners_) {
    // Taken inside mutex_, always in this order. The callbacks take only the listener's own mutex,
    // so the two cannot block each other.
    std::lock_guard inner(l->mutex);
    out.push_back(l->reading);
  }
  return out;
}

// The list is swapped out under the lock and the streams are closed outside it, so read does not
// have to wait. A second call finds an empty list and does nothing.
void MicProbe::stop() {
  std::vector<std::shared_ptr<Listener>> stopping;
  {
    std::lock_guard lock(mutex_);
    stopping.swap(listeners_);
  }
  // Each stream is disconnected before its listener goes.
  for (auto& l : stopping) l->stream.reset();
}

// --- voice notes -----------------------------------------------------------------------------

struct VoiceNoteRecorder::Recording {
  StreamSink<VoiceNoteEvent> sink;
  std::unique_ptr<RecordStream> stream;
  std::mutex mutex;  // the encoder and what it made, between the server's thread and the end
  OggOpusEnc* encoder = nullptr;
  Bytes ogg;
  std::vector<std::uint8_t> waveform;
  std::uint64_t samples = 0;
  float windowPeak = 0;
  std::size_t windowFill = 0;
  // Set by whichever comes first, a failure or the end job, so the sink is ended only once and
  // later samples are dropped.
  bool closed = false;
  std::string encodeError;
  // Set by the caller's finish or cancel at once, before the worker gets to it.
  enum class Ended { no, finished, cancelled };
  std::atomic<Ended> ended{Ended::no};

  ~Recording() {
    if (encoder) ope_encoder_destroy(encoder);
  }

  void hear(std::span<const float> pcm) {
    std::lock_guard lock(mutex);
    if (closed || !encoder) return;
    // An encoder error does not stop the recording; it is kept and reported when the note is
    // finished. Samples the encoder refused are not counted, so duration and waveform match the
    // encoded sound.
    if (const int error = ope_encoder_write_float(encoder, pcm.data(), static_cast<int>(pcm.size())); error != OPE_OK) {
      encodeError = ope_strerror(error);
      return;
    }
    samples += pcm.size();
    for (float s : pcm) {
      windowPeak = std::max(windowPeak, std::fabs(s));
      // A window may span several buffers. After 2400 samples it gives one waveform byte and one
      // level event, 20 of each per second.
      if (++windowFill < kWindow) continue;
      waveform.push_back(waveformByte(windowPeak));
      sink.item(VoiceNoteEvent{NoteLevelEvent{dbOf(windowPeak)}});
      windowPeak = 0;
      windowFill = 0;
    }
  }

  void fail(const std::string& message) {
    std::lock_guard lock(mutex);
    if (closed) return;
    closed = true;
    // A cancelled recording ends without a word, whatever went wrong meanwhile.
    if (ended != Ended::cancelled) sink.item(VoiceNoteEvent{NoteFailedEvent{message}});
    sink.end();
  }
};


VoiceNoteRecorder& VoiceNoteRecorder::instance() {
  static VoiceNoteRecorder recorder;
  return recorder;
}

void VoiceNoteRecorder::start(const std::optional<std::string>& source, StreamSink<VoiceNoteEvent> sink) {
  // Cancels a recording that is still running. Its end job is queued before the new one opens, so
  // the two do not hold the microphone together.
  end(false);
  auto rec = std::make_shared<Recording>();
  rec->sink = sink;
  OpusEncCallbacks callbacks{
      [](void* user, const unsigned char* ptr, opus_int32 len) {
        auto* r = static_cast<Recording*>(user);
        // Runs inside the encoder's write and drain calls, whose callers already hold the
        // recording's mutex. Locking it again here would deadlock.
        r->ogg.insert(r->ogg.end(), ptr, ptr + len);
        return 0;
      },
      [](void*) { return 0; }};
  OggOpusComments* comments = ope_comments_create();
  int error = OPE_OK;
  rec->encoder = ope_encoder_create_callbacks(&callbacks, rec.get(), comments, kNoteRate, 1, 0, &error);
  ope_comments_destroy(comments);
  // Thrown to the caller before current_ is set, so a failed start leaves no recording behind for
  // finish or cancel.
  if (!rec->encoder) throw Failure(std::string("the voice encoder did not start: ") + ope_strerror(error));
  ope_encoder_ctl(rec->encoder, OPUS_SET_BITRATE(32000));
  ope_encoder_ctl(rec->encoder, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
  // Held from setting current_ until the job is posted. Otherwise finish or cancel on another
  // thread could queue its end job ahead of the one that opens the stream.
  std::lock_guard lock(mutex_);
  current_ = rec;
  // Opening the stream may have to connect to the sound server first, which can take up to its
  // time limit: the caller gets the stream at once, and a failure arrives on it. Ending runs on
  // the same worker, so it always finds the stream that this made.
  if (!worker_) worker_ = std::make_unique<Worker>("orvel-notes");
  worker_->post([rec, source] {
    // The user may finish or cancel before the worker gets here, and then the microphone is not
    // opened at all.
    if (rec->ended != Recording::Ended::no) return;
    Recording* raw = rec.get();
    try {
      rec->stream = std::make_unique<RecordStream>(
          source, kNoteRate, 1, [raw](std::span<const float> pcm) { raw->hear(pcm); },
          [raw](const std::string& message) { raw->fail(message); });
    } catch (const Failure& e) {
      rec->fail(e.what());
    }
  });
}

void VoiceNoteRecorder::finish() {
  end(true);
}

void VoiceNoteRecorder::cancel() {
  end(false);
}

// Taking current_ out under the lock lets only one caller end a recording; a second finish or
// cancel finds null and returns. `ended` is set before the job is posted, so a stream still
// waiting to open and a failure arriving meanwhile see it at once.
void VoiceNoteRecorder::end(bool keep) {
  std::shared_ptr<Recording> rec;
  {
    std::lock_guard lock(mutex_);
    rec = std::exchange(current_, nullptr);
  }
  if (!rec) return;
  rec->ended = keep ? Recording::Ended::finished : Recording::Ended::cancelled;
  // Ending a recording stops its stream on the server's loop and drains the encoder: work that
  // waits, off the caller's thread.
  std::lock_guard lock(mutex_);
  if (!worker_) worker_ = std::make_unique<Worker>("orvel-notes");
  worker_->post([rec, keep] {
    // Done before the mutex is taken: a running callback may be waiting for that mutex in hear,
    // and closing the stream while holding it could hang.
    rec->stream.reset();  // no more samples after this
    std::lock_guard lock(rec->mutex);
    if (rec->closed) return;
    rec->closed = true;
    if (!keep) {
      rec->sink.end();
      return;
    }
    if (!rec->encodeError.empty()) {
      rec->sink.item(VoiceNoteEvent{NoteFailedEvent{"the voice note was not encoded: " + rec->encodeError}});
      rec->sink.end();
      return;
    }
    // Pushes the sound still held in the encoder through the write callback, so `ogg` is complete
    // only after this.
    ope_encoder_drain(rec->encoder);
    // The last, partly filled window still counts: 100000 samples give 41 full windows and one
    // short one, so 42 bytes, and a duration of 2083 ms.
    if (rec->windowFill > 0) rec->waveform.push_back(waveformByte(rec->windowPeak));
    const auto durationMs = static_cast<std::uint32_t>(rec->samples * 1000 / kNoteRate);
    rec->sink.item(VoiceNoteEvent{NoteDoneEvent{std::move(rec->ogg), durationMs, rec->waveform}});
    rec->sink.end();
  });
}

// The cancel job has to be queued before the worker is moved out. A later start makes a new
// worker.
void VoiceNoteRecorder::shutdown() {
  end(false);
  std::unique_ptr<Worker> stopping;
  {
    std::lock_guard lock(mutex_);
    stopping = std::move(worker_);
  }
  // Joined outside the lock: the last job may still be ending a recording.
  stopping.reset();
}

DecodedVoiceNote decodeVoiceNote(const Bytes& ogg) {
  int error = 0;
  OggOpusFile* file = op_open_memory(ogg.data(), ogg.size(), &error);
  if (!file) throw Failure("not an Ogg Opus voice message (error " + std::to_string(error) + ")");
  const int channels = std::max(1, op_channel_count(file, -1));
  std::vector<std::int16_t> pcm;
  // 5760 samples are 120 ms at 48 kHz, the longest Opus packet. opusfile decodes to 48 kHz
  // whatever rate was recorded, which is why kNoteRate fits here.
  std::vector<std::int16_t> buffer(static_cast<std::size_t>(5760 * channels));
  for (;;) {
    const int n = op_read(file, buffer.data(), static_cast<int>(buffer.size()), nullptr);
    if (n == OP_HOLE) continue;  // a gap in the file: what follows still plays
    if (n < 0) {
      op_free(file);
      throw Failure("the voice message is damaged (error " + std::to_string(n) + ")");
    }
    if (n == 0) break;
    // op_read counts samples per channel, so the number of values is n times the channels.
    pcm.insert(pcm.end(), buffer.begin(), buffer.begin() + n * channels);
  }
  op_free(file);
  DecodedVoiceNote note;
  const std::size_t frames = pcm.size() / static_cast<std::size_t>(channels);
  note.durationMs = static_cast<std::uint32_t>(frames * 1000 / kNoteRate);
  const std::size_t window = kWindow * static_cast<std::size_t>(channels);
  for (std::size_t at = 0; at < pcm.size(); at += window) {
    int peak = 0;
    // Widened to int first, because -32768 has no positive counterpart in 16 bits. It then gives
    // 32768 / 32768 = 1, the byte 255. The min keeps a short last window inside the data.
    for (std::size_t i = at; i < std::min(pcm.size(), at + window); ++i) peak = std::max(peak, std::abs(int(pcm[i])));
    note.waveform.push_back(waveformByte(static_cast<float>(peak) / 32768.0f));
  }
  note.audio = wavFile(pcm, kNoteRate, static_cast<std::uint16_t>(channels));
  return note;
}

// The id decides when both are given; a name alone is compared with the sink's description. If
// several sinks share that description, the last one is used.
void playTestTone(const std::optional<std::string>& id, const std::optional<std::string>& name,
                  const std::vector<std::int16_t>& samples, std::uint32_t rate) {
  if (rate == 0) throw Failure("a tone needs a sample rate");
  std::optional<std::string> sink;
  if (id || name) {
    for (const PulseSink& s : Pulse::instance().sinks()) {
      if ((id && s.name == *id) || (!id && name && s.description == *name)) sink = s.name;
    }
    if (!sink) throw Failure("no such playback device: " + (id ? *id : *name));
  }
  // Counts the samples as one channel: 24000 at 48 kHz are 500 ms, so playing may take up to 5.5
  // seconds. The check for a zero rate protects this division.
  const Millis length(samples.size() * 1000 / rate);
  playSamples(sink, samples, rate, length + Millis(5000));
}

}  // namespace orvel::native
