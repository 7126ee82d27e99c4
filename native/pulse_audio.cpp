/*
 * Talks to the PulseAudio server: lists devices and playing streams, sets volume and mute, records
 * and plays samples. One threaded main loop and one context serve all of this; they are made on
 * first use, and a broken context is replaced at the next request. A query starts its operation
 * inside withContext() with the loop locked and waits outside it, while the loop's thread runs the
 * callback that fills a shared Pending. Streams also get their callbacks on that thread and are
 * taken down under the loop's lock. Failures and expired time limits reach the caller as Failure.
 */
#include "native/pulse_audio.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <thread>

#include "native/native_runtime.hpp"

namespace orvel::native {

std::string noAnswerText(Millis limit) {
  return "the sound server gave no answer within " + std::to_string(limit.count()) + " ms";
}

// The channels are averaged and the server's 100 % counts as 1: an average of 32768 against 65536
// gives 0.5. Amplified levels above that are cut to 1.
float volumeScalar(const pa_cvolume& volume) {
  return std::min(1.0f,
                  static_cast<float>(pa_cvolume_avg(&volume)) / static_cast<float>(PA_VOLUME_NORM));
}

// Nominal volume is 0 dB and an amplified level comes out positive, as only the lower end is
// bounded. The server's scale is cubic, so half volume is 0.125 of the amplitude, about -18 dB.
float volumeDb(const pa_cvolume& volume) {
  // A muted level is minus infinity; the mixer's readers count nothing below -120 dB.
  const double db = pa_sw_volume_to_dB(pa_cvolume_avg(&volume));
  return static_cast<float>(std::isfinite(db) ? std::max(db, -120.0) : -120.0);
}

// A missing list or property reads as empty text, so callers can compare the result directly.
std::string propText(pa_proplist* list, const char* key) {
  const char* value = list ? pa_proplist_gets(list, key) : nullptr;
  return value ? value : "";
}

namespace {

// One question to the server: filled on the server's thread, waited for with a time limit on
// the caller's. Shared, so that an answer after the time limit finds it still there.
template <class T>
struct Pending {
  std::mutex mutex;
  std::condition_variable ready;
  // Lets wait() return at once when the answer came first, and go on waiting after a spurious
  // wakeup.
  bool done = false;
  T value{};
  std::string error;

  // Empty text means success, so a failure has to bring a text of its own.
  void finish(std::string failure = {}) {
    {
      std::lock_guard lock(mutex);
      done = true;
      error = std::move(failure);
    }
    ready.notify_all();
  }
  // The value, or Failure.
  T wait(Millis limit) {
    // Not for the loop's thread, nor for a caller holding the loop's lock: the callback that sets
    // done could not run, and the wait would last to its limit.
    std::unique_lock lock(mutex);
    if (!ready.wait_for(lock, limit, [&] { return done; })) throw Failure(noAnswerText(limit));
    if (!error.empty()) throw Failure(error);
    return value;
  }
};

template <class T>
using PendingRef = std::shared_ptr<Pending<T>>;

// userdata for the server's callbacks: one reference, dropped by the last callback.
template <class T>
void* hold(const PendingRef<T>& pending) {
  // A hold() is paired with one release(). List callbacks run many times on the same reference and
  // release it only at the end mark.
  return new PendingRef<T>(pending);
}
template <class T>
PendingRef<T>& held(void* userdata) {
  return *static_cast<PendingRef<T>*>(userdata);
}
template <class T>
void release(void* userdata) {
  // The reference that held() gave is gone after this, so it comes last in a callback.
  delete static_cast<PendingRef<T>*>(userdata);
}

// Either property is enough. The protocol must equal a listed name, while the profile need only
// contain one of two words: headset-head-unit matches, a2dp-sink does not.
bool isHandsFree(pa_proplist* list) {
  const std::string protocol = propText(list, "bluetooth.protocol");
  const std::string profile = propText(list, "api.bluez5.profile");
  return protocol == "hfp_hf" || protocol == "hsp_hs" || protocol == "headset_head_unit" ||
         protocol == "hfp_ag" || protocol == "hsp_ag" || profile.find("head-unit") != std::string::npos ||
         profile.find("headset") != std::string::npos;
}

std::string contextError(pa_context* context) {
  return pa_strerror(pa_context_errno(context));
}

}  // namespace

Pulse& Pulse::instance() {
  static Pulse pulse;
  return pulse;
}

Pulse::~Pulse() {
  shutdown();
}

// Connects first, so a dead server throws here. The loop comes back unlocked.
pa_threaded_mainloop* Pulse::loop() {
  std::unique_lock guard(mutex_);
  readyContext(guard);
  return loop_;
}

// Returns a connected context, starting the loop and connecting as needed, or throws Failure. The
// guard is not read; it makes the caller hold mutex_, which protects loop_ and context_. The loop
// is unlocked on the way out, so the caller must lock it before using the context.
pa_context* Pulse::readyContext(std::unique_lock<std::mutex>&) {
  if (!loop_) {
    loop_ = pa_threaded_mainloop_new();
    if (!loop_ || pa_threaded_mainloop_start(loop_) < 0) {
      if (loop_) pa_threaded_mainloop_free(loop_);
      // Cleared so that the next request tries again from the start.
      loop_ = nullptr;
      throw Failure("the sound server's loop did not start");
    }
  }
  pa_threaded_mainloop_lock(loop_);
  if (context_) {
    const pa_context_state_t state = pa_context_get_state(context_);
    if (state == PA_CONTEXT_READY) {
      pa_threaded_mainloop_unlock(loop_);
      return context_;
    }
    // Gone or broken: start over.
    pa_context_set_state_callback(context_, nullptr, nullptr);
    // The state callback is removed before this, as disconnecting is itself a state change that
    // would run it.
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
  }
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Orvel");
  pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "orvel");
  context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), "Orvel", props);
  pa_proplist_free(props);
  pa_context_set_state_callback(
      context_, [](pa_context*, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); },
      loop_);
  // With NOAUTOSPAWN a missing server is reported and not launched.
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    const std::string error = "no sound server: " + contextError(context_);
    pa_context_unref(context_);
    context_ = nullptr;
    pa_threaded_mainloop_unlock(loop_);
    throw Failure(error);
  }
  // The state callback signals the loop; a connection that hangs is given up after the limit.
  const auto deadline = std::chrono::steady_clock::now() + kPulseLimit;
  for (;;) {
    const pa_context_state_t state = pa_context_get_state(context_);
    if (state == PA_CONTEXT_READY) break;
    // The good states include those on the way to ready. A failed context thus ends the wait at
    // once, a connecting one at the deadline, and the message tells the two apart.
    if (!PA_CONTEXT_IS_GOOD(state) || std::chrono::steady_clock::now() > deadline) {
      const std::string error = PA_CONTEXT_IS_GOOD(state)
                                    ? noAnswerText(kPulseLimit)
                                    : "no sound server: " + contextError(context_);
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
      context_ = nullptr;
      pa_threaded_mainloop_unlock(loop_);
      throw Failure(error);
    }
    // Woken by the state callback; the time limit is checked on each change, and a short sleep
    // keeps a silent server from holding us past it.
    pa_threaded_mainloop_unlock(loop_);
    // The loop's thread needs the lock to move the connection on, so sleeping with it held would
    // stall the very change awaited.
    std::this_thread::sleep_for(Millis(5));
    pa_threaded_mainloop_lock(loop_);
  }
  pa_threaded_mainloop_unlock(loop_);
  return context_;
}

// Runs f with mutex_ and the loop's lock held, taken in that order. So f must not call a Pulse
// method that takes mutex_, which is not recursive, and must not wait for an answer, whose
// callback needs the loop. An exception from f passes on after the loop is unlocked.
void Pulse::withContext(const std::function<void(pa_context*)>& f) {
  std::unique_lock guard(mutex_);
  pa_context* context = readyContext(guard);
  pa_threaded_mainloop_lock(loop_);
  try {
    f(context);
  } catch (...) {
    pa_threaded_mainloop_unlock(loop_);
    throw;
  }
  pa_threaded_mainloop_unlock(loop_);
}

// Unlike withContext(), this does not start the loop or connect: without a loop f is silently
// skipped. The context may be missing or broken, and f is handed none.
void Pulse::whileRunning(const std::function<void()>& f) {
  std::lock_guard guard(mutex_);
  if (!loop_) return;
  pa_threaded_mainloop_lock(loop_);
  try {
    f();
  } catch (...) {
    pa_threaded_mainloop_unlock(loop_);
    throw;
  }
  pa_threaded_mainloop_unlock(loop_);
}

// Needs a loop that has already been started, and takes no lock itself.
pa_mainloop_api* Pulse::api() const {
  return pa_threaded_mainloop_get_api(loop_);
}

// May be called again; a later request starts a new loop.
void Pulse::shutdown() {
  std::lock_guard guard(mutex_);
  if (!loop_) return;
  pa_threaded_mainloop_lock(loop_);
  if (context_) {
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
  }
  pa_threaded_mainloop_unlock(loop_);
  // Stopping waits for the loop's thread to end, and that thread needs the lock, so the loop is
  // unlocked first.
  pa_threaded_mainloop_stop(loop_);
  pa_threaded_mainloop_free(loop_);
  loop_ = nullptr;
}

namespace {

struct ServerNames {
  std::string sink;
  std::string source;
};

}  // namespace

std::optional<std::string> Pulse::defaultSink() {
  auto pending = std::make_shared<Pending<ServerNames>>();
  withContext([&](pa_context* c) {
    // Dropping the operation only gives up the handle; the request itself goes on.
    pa_operation_unref(pa_context_get_server_info(
        c,
        [](pa_context*, const pa_server_info* info, void* userdata) {
          auto& p = held<ServerNames>(userdata);
          // Without info the query failed: the names stay empty and the caller gets none.
          if (info) {
            p->value.sink = info->default_sink_name ? info->default_sink_name : "";
            p->value.source = info->default_source_name ? info->default_source_name : "";
          }
          p->finish();
          release<ServerNames>(userdata);
        },
        hold(pending)));
  });
  // Reached once withContext() has unlocked the loop, so that the callback can run.
  const auto names = pending->wait(kPulseLimit);
  if (names.sink.empty()) return std::nullopt;
  return names.sink;
}

std::optional<std::string> Pulse::defaultSource() {
  auto pending = std::make_shared<Pending<ServerNames>>();
  withContext([&](pa_context* c) {
    pa_operation_unref(pa_context_get_server_info(
        c,
        [](pa_context*, const pa_server_info* info, void* userdata) {
          auto& p = held<ServerNames>(userdata);
          if (info) p->value.source = info->default_source_name ? info->default_source_name : "";
          p->finish();
          release<ServerNames>(userdata);
        },
        hold(pending)));
  });
  // The name does not tell a monitor from a microphone, so the source list is asked next, as a
  // second query with its own time limit. A default missing from that list gives none.
  const auto names = pending->wait(kPulseLimit);
  if (names.source.empty()) return std::nullopt;
  // A monitor as the default input hears the speakers, not the user: no microphone then.
  for (const PulseSource& s : sources())
    if (s.name == names.source) return s.monitor ? std::nullopt : std::optional<std::string>(s.name);
  return std::nullopt;
}

std::vector<PulseSource> Pulse::sources() {
  using List = std::vector<PulseSource>;
  auto pending = std::make_shared<Pending<List>>();
  withContext([&](pa_context* c) {
    pa_operation_unref(pa_context_get_source_info_list(
        c,
        [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
          auto& p = held<List>(userdata);
          // An eol of 0 brings one source, a positive one marks the end and a negative one a
          // failure. The last two bring no source, so they are handled before info is read, and
          // only they release the reference.
          if (eol) {
            p->finish(eol < 0 ? "sources not listed" : "");
            release<List>(userdata);
            return;
          }
          PulseSource s;
          s.name = info->name ? info->name : "";
          s.description = info->description ? info->description : s.name;
          s.index = info->index;
          // A monitor source belongs to a sink and records what that sink plays; a real input has
          // no such sink.
          s.monitor = info->monitor_of_sink != PA_INVALID_INDEX;
          s.muted = info->mute != 0;
          s.volume = volumeScalar(info->volume);
          s.bluetooth = propText(info->proplist, PA_PROP_DEVICE_BUS) == "bluetooth";
          s.handsFree = s.bluetooth && isHandsFree(info->proplist);
          // setVolume() needs this count to build a volume that fits the device.
          s.channels = info->volume.channels;
          std::lock_guard lock(p->mutex);
          p->value.push_back(std::move(s));
        },
        hold(pending)));
  });
  return pending->wait(kPulseLimit);
}

std::vector<PulseSink> Pulse::sinks() {
  using List = std::vector<PulseSink>;
  auto pending = std::make_shared<Pending<List>>();
  withContext([&](pa_context* c) {
    pa_operation_unref(pa_context_get_sink_info_list(
        c,
        [](pa_context*, const pa_sink_info* info, int eol, void* userdata) {
          auto& p = held<List>(userdata);
          // The end mark works as in sources(): release once, after the last item.
          if (eol) {
            p->finish(eol < 0 ? "sinks not listed" : "");
            release<List>(userdata);
            return;
          }
          PulseSink s;
          s.name = info->name ? info->name : "";
          s.description = info->description ? info->description : s.name;
          s.index = info->index;
          s.muted = info->mute != 0;
          s.volume = volumeScalar(info->volume);
          s.monitorSource = info->monitor_source_name ? info->monitor_source_name : "";
          s.channels = info->volume.channels;
          char spec[PA_SAMPLE_SPEC_SNPRINT_MAX];
          pa_sample_spec_snprint(spec, sizeof spec, &info->sample_spec);
          // A text such as s16le 2ch 48000Hz.
          s.format = spec;
          std::lock_guard lock(p->mutex);
          p->value.push_back(std::move(s));
        },
        hold(pending)));
  });
  return pending->wait(kPulseLimit);
}

std::vector<PulseSinkInput> Pulse::sinkInputs() {
  using List = std::vector<PulseSinkInput>;
  auto pending = std::make_shared<Pending<List>>();
  withContext([&](pa_context* c) {
    pa_operation_unref(pa_context_get_sink_input_info_list(
        c,
        [](pa_context*, const pa_sink_input_info* info, int eol, void* userdata) {
          auto& p = held<List>(userdata);
          if (eol) {
            p->finish(eol < 0 ? "sink inputs not listed" : "");
            release<List>(userdata);
            return;
          }
          PulseSinkInput s;
          s.index = info->index;
          // An index and not a name; it corresponds to PulseSink::index.
          s.sink = info->sink;
          const std::string pid = propText(info->proplist, PA_PROP_APPLICATION_PROCESS_ID);
          // The property is text; when it is missing it parses to 0, so 0 means an unknown
          // process.
          s.pid = static_cast<std::uint32_t>(std::strtoul(pid.c_str(), nullptr, 10));
          s.binary = propText(info->proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
          // Clients that give no binary are shown by their application name.
          if (s.binary.empty()) s.binary = propText(info->proplist, PA_PROP_APPLICATION_NAME);
          s.corked = info->corked != 0;
          s.muted = info->mute != 0;
          s.volume = volumeScalar(info->volume);
          std::lock_guard lock(p->mutex);
          p->value.push_back(std::move(s));
        },
        hold(pending)));
  });
  return pending->wait(kPulseLimit);
}

namespace {

// Serves mute and volume changes alike. It runs once for an operation, so it can release its
// reference at once.
void successCallback(pa_context* context, int success, void* userdata) {
  auto& p = held<bool>(userdata);
  p->finish(success ? "" : contextError(context));
  release<bool>(userdata);
}

}  // namespace

// Sources are the capture side, sinks the playback side. The limit covers only the wait for the
// answer; connecting has its own. A refusal by the server throws Failure with the server's text.
void Pulse::setMute(bool capture, const std::string& name, bool mute, Millis limit) {
  auto pending = std::make_shared<Pending<bool>>();
  withContext([&](pa_context* c) {
    pa_operation* op = capture
                           ? pa_context_set_source_mute_by_name(c, name.c_str(), mute, successCallback, hold(pending))
                           : pa_context_set_sink_mute_by_name(c, name.c_str(), mute, successCallback, hold(pending));
    if (op) pa_operation_unref(op);
  });
  pending->wait(limit);
}

void Pulse::setVolume(bool capture, const std::string& name, float scalar, Millis limit) {
  // Every channel of the endpoint gets the same level.
  std::uint8_t channels = 0;
  // Looked up before withContext(), because sources() and sinks() take mutex_ themselves. If
  // channels stays 0, no device has this name.
  if (capture) {
    for (const auto& s : sources())
      if (s.name == name) channels = s.channels;
  } else {
    for (const auto& s : sinks())
      if (s.name == name) channels = s.channels;
  }
  if (!channels) throw Failure("no such " + std::string(capture ? "microphone" : "playback device") + ": " + name);
  pa_cvolume volume;
  // Clamped before scaling, so nothing is amplified: 0.25 becomes 16384, and 1.7 becomes 65536.
  pa_cvolume_set(&volume, channels,
                 static_cast<pa_volume_t>(std::lround(std::clamp(scalar, 0.0f, 1.0f) * PA_VOLUME_NORM)));
  auto pending = std::make_shared<Pending<bool>>();
  withContext([&](pa_context* c) {
    pa_operation* op =
        capture ? pa_context_set_source_volume_by_name(c, name.c_str(), &volume, successCallback, hold(pending))
                : pa_context_set_sink_volume_by_name(c, name.c_str(), &volume, successCallback, hold(pending));
    if (op) pa_operation_unref(op);
  });
  pending->wait(limit);
}

// --- streams ---------------------------------------------------------------------------------

struct RecordStream::State {
  // Called on the loop's thread with the loop locked, so it has to be quick and must not call into
  // Pulse.
  OnSamples onSamples;
  OnFailure onFailure;
  pa_stream* stream = nullptr;
  // Guards ready and error, which the state callback sets and waitReady() reads.
  std::mutex mutex;
  std::condition_variable changed;
  bool ready = false;
  std::string error;
};

RecordStream::RecordStream(const std::optional<std::string>& source, std::uint32_t rate,
                           std::uint32_t channels, OnSamples onSamples, OnFailure onFailure)
    : state_(std::make_shared<State>()) {
  // Both are in place before connecting, since callbacks can come as soon as the loop is unlocked.
  state_->onSamples = std::move(onSamples);
  state_->onFailure = std::move(onFailure);
  Pulse::instance().withContext([&](pa_context* c) {
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, rate, static_cast<std::uint8_t>(channels)};
    pa_stream* s = pa_stream_new(c, "Orvel capture", &spec, nullptr);
    if (!s) throw Failure("record stream not made: " + contextError(c));
    state_->stream = s;
    // The callbacks get a plain pointer that owns nothing, so the destructor must detach them
    // before the state goes.
    State* st = state_.get();
    pa_stream_set_state_callback(
        s,
        [](pa_stream* stream, void* userdata) {
          auto* st = static_cast<State*>(userdata);
          const pa_stream_state_t state = pa_stream_get_state(stream);
          std::string error;
          {
            // The text is copied under the lock so that onFailure can run without it, after the
            // waiters are woken.
            std::lock_guard lock(st->mutex);
            if (state == PA_STREAM_READY) st->ready = true;
            if (state == PA_STREAM_FAILED) {
              st->error = "the microphone could not be opened: " +
                          std::string(pa_strerror(pa_context_errno(pa_stream_get_context(stream))));
              error = st->error;
            }
          }
          st->changed.notify_all();
          if (!error.empty() && st->onFailure) st->onFailure(error);
        },
        st);
    pa_stream_set_read_callback(
        s,
        [](pa_stream* stream, std::size_t, void* userdata) {
          auto* st = static_cast<State*>(userdata);
          const void* data = nullptr;
          std::size_t bytes = 0;
          while (pa_stream_readable_size(stream) > 0) {
            if (pa_stream_peek(stream, &data, &bytes) < 0) return;
            // Zero bytes mean that nothing is buffered, and there is then no fragment to drop.
            if (bytes == 0) break;
            if (data) {
              // The span points into the stream's own buffer and ends with the drop below, so a
              // receiver copies what it keeps.
              st->onSamples({static_cast<const float*>(data), bytes / sizeof(float)});
            } else {
              // A hole in the stream: silence of that length.
              std::vector<float> silence(bytes / sizeof(float), 0.0f);
              st->onSamples(silence);
            }
            // Holes are dropped too; otherwise the next peek would return the same one.
            pa_stream_drop(stream);
          }
        },
        st);
    // 10 ms fragments keep the level events and the voice detection prompt.
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    // For mono at 48000 Hz this is 480 samples of 4 bytes, 1920 bytes. The -1 above leaves the
    // maximum to the server.
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(10'000, &spec));
    // A null name picks the server's default source. DONT_MOVE ties the stream to the source it
    // was opened on.
    if (pa_stream_connect_record(s, source ? source->c_str() : nullptr, &attr,
                                 static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY |
                                                                PA_STREAM_DONT_MOVE)) < 0) {
      // Stored and not thrown, so the constructor still succeeds: waitReady() reports it, and
      // onFailure is not called.
      state_->error = "the microphone could not be opened: " + contextError(c);
    }
  });
}

RecordStream::~RecordStream() {
  if (!state_->stream) return;
  try {
    Pulse::instance().withContext([&](pa_context*) {
      // Detached under the loop's lock, so no callback is running now or can start later with this
      // state.
      pa_stream_set_state_callback(state_->stream, nullptr, nullptr);
      pa_stream_set_read_callback(state_->stream, nullptr, nullptr);
      pa_stream_disconnect(state_->stream);
      pa_stream_unref(state_->stream);
    });
  } catch (const Failure&) {
    // The server went away; its stream with it.
  }
}

// Must run off the loop's thread, which is the one that sets ready. An error wins over ready, so a
// later call also reports a stream that failed after opening.
void RecordStream::waitReady(Millis limit) {
  std::unique_lock lock(state_->mutex);
  if (!state_->changed.wait_for(lock, limit, [&] { return state_->ready || !state_->error.empty(); }))
    throw Failure(noAnswerText(limit));
  if (!state_->error.empty()) throw Failure(state_->error);
}

namespace {

// What the playback callbacks share with the caller; freed once the stream is gone.
struct Playback {
  std::vector<std::int16_t> samples;
  // Counts samples, not bytes.
  std::size_t written = 0;
  bool draining = false;
  PendingRef<bool> pending;
};

// Runs whenever the server wants more data, until all samples are handed over; that call also
// starts the drain.
void writeMore(pa_stream* stream, std::size_t wanted, void* userdata) {
  auto* p = static_cast<Playback*>(userdata);
  const std::size_t left = (p->samples.size() - p->written) * sizeof(std::int16_t);
  // Rounded down to whole samples: 101 wanted bytes become 100, which is 50 samples.
  const std::size_t n = std::min(wanted, left) / sizeof(std::int16_t) * sizeof(std::int16_t);
  if (n > 0) {
    // With no free function given, libpulse copies the data.
    pa_stream_write(stream, p->samples.data() + p->written, n, nullptr, 0, PA_SEEK_RELATIVE);
    p->written += n / sizeof(std::int16_t);
  }
  // The server may ask for more while the drain is under way; the flag keeps a second one from
  // starting.
  if (p->written < p->samples.size() || p->draining) return;
  p->draining = true;
  // Complete once the server has played the last sample.
  pa_operation* op = pa_stream_drain(
      stream,
      [](pa_stream*, int success, void* userdata) {
        static_cast<Playback*>(userdata)->pending->finish(success ? "" : "the tone was not played to its end");
      },
      p);
  if (op) pa_operation_unref(op);
}

}  // namespace

// Blocks until the last sample has been played, the stream fails or the limit passes.
void playSamples(const std::optional<std::string>& sink, std::span<const std::int16_t> samples,
                 std::uint32_t rate, Millis limit) {
  auto playback = std::make_unique<Playback>();
  playback->samples.assign(samples.begin(), samples.end());
  playback->pending = std::make_shared<Pending<bool>>();
  // Nothing to play counts as success, without connecting to the server.
  if (playback->samples.empty()) return;
  pa_stream* stream = nullptr;
  Pulse::instance().withContext([&](pa_context* c) {
    const pa_sample_spec spec{PA_SAMPLE_S16LE, rate, 1};
    stream = pa_stream_new(c, "Orvel test tone", &spec, nullptr);
    if (!stream) throw Failure("playback stream not made: " + contextError(c));
    pa_stream_set_state_callback(
        stream,
        [](pa_stream* s, void* userdata) {
          // Only a failure ends the wait here; success comes from the drain.
          if (pa_stream_get_state(s) != PA_STREAM_FAILED) return;
          static_cast<Playback*>(userdata)->pending->finish(
              "the playback device could not be opened: " +
              std::string(pa_strerror(pa_context_errno(pa_stream_get_context(s)))));
        },
        playback.get());
    pa_stream_set_write_callback(stream, writeMore, playback.get());
    // A short buffer: the drain, and so the answer, comes soon after the last sample sounds.
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    // 60 ms of 16-bit mono: at 48000 Hz that is 2880 samples, 5760 bytes.
    attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(60'000, &spec));
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    if (pa_stream_connect_playback(stream, sink ? sink->c_str() : nullptr, &attr, PA_STREAM_ADJUST_LATENCY,
                                   nullptr, nullptr) < 0) {
      const std::string error = "the playback device could not be opened: " + contextError(c);
      pa_stream_unref(stream);
      stream = nullptr;
      throw Failure(error);
    }
  });
  std::string failure;
  try {
    playback->pending->wait(limit);
  } catch (const Failure& e) {
    // Kept and thrown at the end, because the stream has to be taken down after a failure too.
    failure = e.what();
  }
  // Disconnected under the loop's lock: no callback runs with `playback` after this.
  Pulse::instance().withContext([&](pa_context*) {
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_write_callback(stream, nullptr, nullptr);
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
  });
  if (!failure.empty()) throw Failure(failure);
}

// Gives one value for each source, in the order asked, and 0 for one that delivered nothing. The
// streams record side by side, so the sleep is one span however many there are.
std::vector<float> measurePeaks(const std::vector<std::string>& sources, Millis span) {
  struct Peak {
    std::mutex mutex;
    float value = 0;
  };
  std::vector<std::shared_ptr<Peak>> peaks;
  std::vector<std::unique_ptr<RecordStream>> streams;
  for (const auto& name : sources) {
    auto peak = std::make_shared<Peak>();
    peaks.push_back(peak);
    try {
      // Opening is not waited for, so the time a stream needs to start comes out of its span.
      streams.push_back(std::make_unique<RecordStream>(
          name, 8000, 1, [peak](std::span<const float> samples) {
            float m = 0;
            // The magnitude counts: samples of -0.7 and 0.3 give 0.7.
            for (float s : samples) m = std::max(m, std::fabs(s));
            std::lock_guard lock(peak->mutex);
            peak->value = std::max(peak->value, m);
          }));
    } catch (const Failure&) {
      streams.push_back(nullptr);
    }
  }
  std::this_thread::sleep_for(span);
  // Ends the recordings before the peaks are read.
  streams.clear();
  std::vector<float> out;
  for (const auto& p : peaks) {
    std::lock_guard lock(p->mutex);
    out.push_back(std::min(1.0f, p->value));
  }
  return out;
}

}  // namespace orvel::native
