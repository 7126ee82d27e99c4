/*
 * Keeps a live picture of the PulseAudio sinks, the streams playing into them and their peak
 * levels, and hands it out as snapshots. The first snapshot subscribes to server events, lists
 * everything and connects a small recording stream as a meter for each sink with a monitor and
 * each stream playing into one; later ones read what the callbacks have kept current. Rows, peaks
 * and the count of pending lists are shared with the callbacks under mutex_, while the context,
 * meters and operations are handled without it, in the server loop's callbacks and in the
 * functions passed to Pulse. A watch that nobody asks for a while stops itself, and the next
 * snapshot starts it again.
 */
#include "native/mixer_watch.hpp"

#include <algorithm>
#include <cmath>

#include "native/desktop_facts.hpp"
#include "native/native_runtime.hpp"
#include "native/pulse_audio.hpp"

namespace orvel::native {

namespace {

using Clock = std::chrono::steady_clock;

// Each meter reading is the peak of 40 ms.
constexpr std::uint32_t kMeterRate = 25;
// A snapshot's peak is the largest reading of this span, the same for the mix and its sessions
// so that the two compare.
constexpr Millis kPeakSpan{250};
// How long the first snapshot of a watch waits for its meters to speak.
constexpr Millis kFirstReadings{300};
// Snapshots come about once a second during a call; this long without one ends the watch.
constexpr Millis kIdle{10'000};
// The check runs once a second, so an unused watch ends about 10 to 11 seconds after its last
// snapshot.
constexpr pa_usec_t kIdleCheckUsec = 1'000'000;

}  // namespace

// One recording stream that delivers peaks. Its address is the user data of the stream's
// callbacks, so it lives behind a unique_ptr and must go through dropMeter before it is freed.
struct MixerWatch::Meter {
  MixerWatch* owner = nullptr;
  pa_stream* stream = nullptr;
  bool input = false;  // a sink input's meter, else a sink's
  // The server's index of the sink or sink input, which is also the key under which onMeterRead
  // files the peaks.
  std::uint32_t index = 0;
  std::string source;  // the monitor it listens on
  // The sink an input plays into, kept to notice when it moves; a sink's own meter leaves it
  // invalid.
  std::uint32_t sink = PA_INVALID_INDEX;
  // Set when the stream could not be made or connected, or has ended. The meter then stays in its
  // map, which keeps ensureMeters from trying again on every event.
  bool broken = false;
};

namespace {

// Adds a reading and drops those older than the span. At 25 readings a second, 250 ms holds about
// six of them.
void note(std::deque<std::pair<MixerWatch::Time, float>>& recent, MixerWatch::Time now,
          float peak) {
  recent.emplace_back(now, peak);
  while (!recent.empty() && now - recent.front().first > kPeakSpan) recent.pop_front();
}

// Checks the age again because old readings are dropped only when a new one arrives: after a meter
// goes quiet, its last peak would otherwise stay forever. With 0.8 from 300 ms ago and 0.1 from
// 100 ms ago the answer is 0.1. An index without readings gives 0.
template <class Readings>
float peakOf(const std::map<std::uint32_t, Readings>& peaks, std::uint32_t index,
             MixerWatch::Time now) {
  const auto it = peaks.find(index);
  if (it == peaks.end()) return 0;
  float peak = 0;
  for (const auto& [at, value] : it->second.recent)
    if (now - at <= kPeakSpan) peak = std::max(peak, value);
  return peak;
}

}  // namespace

MixerWatch& MixerWatch::instance() {
  static MixerWatch watch;
  return watch;
}

MixerWatch::MixerWatch() {
  // Made first, so that the server's loop outlives the watch at exit.
  Pulse::instance();
}

MixerWatch::~MixerWatch() {
  shutdown();
}

// Brings the watch up on the current connection, waits for the three initial lists, then copies
// the rows under the lock. Throws Failure when a list fails or does not arrive in time.
std::vector<AudioEndpointSnapshot> MixerWatch::snapshot() {
  bool fresh = false;
  Pulse& pulse = Pulse::instance();
  pulse.withContext([&](pa_context* c) {
    // Counts as a sign of use and puts off the idle stop, even if this snapshot fails later.
    askedAt_ = Clock::now();
    if (context_ != c) {
      // First use, or the server went away and came back: start over on this connection.
      stop();
      start(c, pulse.api());
      fresh = true;
    } else {
      // The one place where broken meters get another try, so at most once for each snapshot.
      ensureMeters(true);
    }
  });
  std::unique_lock lock(mutex_);
  std::string failure;
  // Waiting releases mutex_, which the callbacks need to store rows and count down. A watch that
  // is already running has no lists pending and passes at once.
  if (!changed_.wait_for(lock, kPulseLimit, [&] { return listsPending_ == 0; })) {
    failure = noAnswerText(kPulseLimit);
  } else if (!listFailure_.empty()) {
    failure = listFailure_;
  }
  if (!failure.empty()) {
    // stop takes mutex_ itself, and a std::mutex must not be locked twice by one thread.
    lock.unlock();
    // The next snapshot asks again.
    pulse.whileRunning([&] { stop(); });
    throw Failure(failure);
  }
  // Only a new watch waits for its meters. The result of the wait is ignored: a meter that has not
  // spoken within 300 ms, such as that of a suspended sink, just shows a peak of 0.
  if (fresh) {
    changed_.wait_for(lock, kFirstReadings, [&] {
      for (const auto& [index, row] : sinks_)
        if (!sinkPeaks_[index].heard) return false;
      for (const auto& [index, row] : inputs_)
        if (!inputPeaks_[index].heard) return false;
      return true;
    });
  }
  const Time now = Clock::now();
  std::vector<AudioEndpointSnapshot> out;
  for (const auto& [index, s] : sinks_) {
    AudioEndpointSnapshot e;
    e.id = s.name;
    e.name = s.description;
    e.consoleDefault = s.name == defaultSink_;
    // The server's one default sink stands for both roles.
    e.communicationsDefault = e.consoleDefault;
    e.format = s.format;
    e.masterVolume = s.volume;
    e.masterPeak = s.volumeDb;
    e.mixPeak = peakOf(sinkPeaks_, index, now);
    for (const auto& [inputIndex, in] : inputs_) {
      // Sessions are grouped by the sink they play into now; an input whose sink is not listed
      // appears nowhere.
      if (in.sink != index) continue;
      AudioSessionSnapshot session;
      session.pid = in.pid;
      session.processName = in.binary;
      // A corked stream is a paused one.
      session.state = in.corked ? AudioSessionState::inactive : AudioSessionState::active;
      session.peak = peakOf(inputPeaks_, inputIndex, now);
      session.volume = in.volume;
      session.muted = in.muted;
      e.sessions.push_back(std::move(session));
    }
    out.push_back(std::move(e));
  }
  return out;
}

void MixerWatch::shutdown() {
  Pulse::instance().whileRunning([&] { stop(); });
}

// Expects a stopped watch. Clears what an earlier run left, subscribes, and asks for the server's
// defaults, the sinks and the inputs.
void MixerWatch::start(pa_context* c, pa_mainloop_api* api) {
  // The watch holds its own reference, so the context stays valid for stop even after the server
  // is gone.
  context_ = pa_context_ref(c);
  api_ = api;
  {
    std::lock_guard lock(mutex_);
    sinks_.clear();
    inputs_.clear();
    defaultSink_.clear();
    sinkPeaks_.clear();
    inputPeaks_.clear();
    // One for each question below. Every one has to end in listed, by its callback or right here
    // when it cannot be sent, or the snapshot would wait until its time limit.
    listsPending_ = 3;
    listFailure_.clear();
  }
  pa_context_set_subscribe_callback(c, &MixerWatch::onEvent, this);
  // Subscribed before the lists are asked for, so a change that happens in between arrives as an
  // event and is not missed.
  track(pa_context_subscribe(c,
                             static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK |
                                                                 PA_SUBSCRIPTION_MASK_SINK_INPUT |
                                                                 PA_SUBSCRIPTION_MASK_SERVER),
                             nullptr, nullptr));
  // Answered in this order: the sinks are known before their inputs ask for meters.
  if (pa_operation* op = pa_context_get_server_info(c, &MixerWatch::onServerListed, this)) {
    track(op);
  } else {
    listed("the sound server's defaults not read");
  }
  if (pa_operation* op = pa_context_get_sink_info_list(c, &MixerWatch::onSinksListed, this)) {
    track(op);
  } else {
    listed("sinks not listed");
  }
  if (pa_operation* op =
          pa_context_get_sink_input_info_list(c, &MixerWatch::onInputsListed, this)) {
    track(op);
  } else {
    listed("sink inputs not listed");
  }
  idleCheck_ =
      pa_context_rttime_new(c, pa_rtclock_now() + kIdleCheckUsec, &MixerWatch::onIdleCheck, this);
}

// Undoes start and does nothing when the watch is not running. Meters, questions and events are
// silenced before the context is released; the null context_ then makes the next snapshot start
// afresh.
void MixerWatch::stop() {
  if (!context_) return;
  for (auto& [index, meter] : sinkMeters_) dropMeter(*meter);
  for (auto& [index, meter] : inputMeters_) dropMeter(*meter);
  sinkMeters_.clear();
  inputMeters_.clear();
  // Cancelled questions call back no more.
  for (pa_operation* op : operations_) {
    if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
    pa_operation_unref(op);
  }
  operations_.clear();
  pa_context_set_subscribe_callback(context_, nullptr, nullptr);
  // Only a ready connection can be told to end the subscription; after a server failure there is
  // nobody to tell.
  if (pa_context_get_state(context_) == PA_CONTEXT_READY) {
    if (pa_operation* op =
            pa_context_subscribe(context_, PA_SUBSCRIPTION_MASK_NULL, nullptr, nullptr))
      pa_operation_unref(op);
  }
  if (idleCheck_) api_->time_free(idleCheck_);
  idleCheck_ = nullptr;
  pa_context_unref(context_);
  context_ = nullptr;
  std::lock_guard lock(mutex_);
  sinks_.clear();
  inputs_.clear();
  sinkPeaks_.clear();
  inputPeaks_.clear();
  listsPending_ = 0;
}

// Takes over the caller's reference to the operation, so that stop can cancel it. Null, from a
// question that could not be sent, is accepted.
void MixerWatch::track(pa_operation* operation) {
  if (!operation) return;
  // Finished ones go as new ones come.
  std::erase_if(operations_, [](pa_operation* op) {
    if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) return false;
    pa_operation_unref(op);
    return true;
  });
  operations_.push_back(operation);
}

// Marks one of the initial lists as answered; an empty text means success. The first failure is
// kept, and the count goes down on failure too, so the waiting snapshot wakes early and reports
// it.
void MixerWatch::listed(const std::string& failure) {
  {
    std::lock_guard lock(mutex_);
    if (listsPending_ > 0) --listsPending_;
    if (!failure.empty() && listFailure_.empty()) listFailure_ = failure;
  }
  changed_.notify_all();
}

// Stores a new or changed sink; the same path serves the first listing and later events. Meters
// are brought in line afterwards, outside the lock, because ensureMeters takes it again.
void MixerWatch::takeSink(const pa_sink_info& info) {
  {
    std::lock_guard lock(mutex_);
    SinkRow& row = sinks_[info.index];
    row.name = info.name ? info.name : "";
    row.description = info.description ? info.description : row.name;
    row.monitor = info.monitor_source_name ? info.monitor_source_name : "";
    row.volume = volumeScalar(info.volume);
    row.volumeDb = volumeDb(info.volume);
    char spec[PA_SAMPLE_SPEC_SNPRINT_MAX];
    pa_sample_spec_snprint(spec, sizeof spec, &info.sample_spec);
    row.format = spec;
  }
  changed_.notify_all();
  ensureMeters(false);
}

// Stores a sink input with the best name for its program: the binary the client states, else the
// executable behind its process id, else the application name. The row is built before locking, so
// the look into /proc does not hold up a snapshot.
void MixerWatch::takeInput(const pa_sink_input_info& info) {
  InputRow row;
  row.sink = info.sink;
  const std::string pid = propText(info.proplist, PA_PROP_APPLICATION_PROCESS_ID);
  // A missing or unreadable id becomes 0, which skips the /proc lookup.
  row.pid = static_cast<std::uint32_t>(std::strtoul(pid.c_str(), nullptr, 10));
  row.binary = propText(info.proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
  if (row.binary.empty() && row.pid) row.binary = executableName(row.pid).value_or("");
  if (row.binary.empty()) row.binary = propText(info.proplist, PA_PROP_APPLICATION_NAME);
  row.corked = info.corked != 0;
  row.muted = info.mute != 0;
  row.volume = volumeScalar(info.volume);
  {
    std::lock_guard lock(mutex_);
    inputs_[info.index] = std::move(row);
  }
  changed_.notify_all();
  ensureMeters(false);
}

// Brings the meters in line with the rows: drops those whose sink or input is gone, moved or
// listens on another monitor, then makes the missing ones. The needed facts are copied under the
// lock first, so no stream is made or dropped while holding it.
void MixerWatch::ensureMeters(bool replaceBroken) {
  std::map<std::uint32_t, std::string> monitors;
  std::map<std::uint32_t, std::uint32_t> inputSinks;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [index, row] : sinks_)
      if (!row.monitor.empty()) monitors[index] = row.monitor;
    for (const auto& [index, row] : inputs_) inputSinks[index] = row.sink;
  }
  // A broken meter is replaced only when a snapshot asks: a meter that keeps failing must not
  // feed a loop of the server's change events.
  const auto stale = [&](const Meter& m, bool gone, const std::string& source, std::uint32_t sink) {
    return gone || m.source != source || m.sink != sink || (replaceBroken && m.broken);
  };
  for (auto it = sinkMeters_.begin(); it != sinkMeters_.end();) {
    const auto row = monitors.find(it->first);
    const bool gone = row == monitors.end();
    if (stale(*it->second, gone, gone ? "" : row->second, PA_INVALID_INDEX)) {
      dropMeter(*it->second);
      it = sinkMeters_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = inputMeters_.begin(); it != inputMeters_.end();) {
    const auto row = inputSinks.find(it->first);
    // An input is metered through its sink's monitor, so without that monitor its meter has to go
    // as well.
    const bool gone = row == inputSinks.end() || !monitors.contains(row->second);
    // When an input moves from sink 1 to sink 2, its meter still names sink 1 and is dropped here;
    // the last loop then makes one on the monitor of sink 2.
    if (stale(*it->second, gone, gone ? "" : monitors[row->second], gone ? 0 : row->second)) {
      dropMeter(*it->second);
      it = inputMeters_.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& [index, monitor] : monitors)
    if (!sinkMeters_.contains(index))
      sinkMeters_[index] = makeMeter(false, index, monitor, PA_INVALID_INDEX);
  for (const auto& [index, sink] : inputSinks) {
    // An input may be known before its sink. It stays without a meter until takeSink stores the
    // sink and runs this again.
    const auto monitor = monitors.find(sink);
    if (monitor != monitors.end() && !inputMeters_.contains(index))
      inputMeters_[index] = makeMeter(true, index, monitor->second, sink);
  }
}

// Returns a meter even when the stream cannot be made or connected; it is then marked broken and
// holds its place in the map.
std::unique_ptr<MixerWatch::Meter> MixerWatch::makeMeter(bool input, std::uint32_t index,
                                                         const std::string& source,
                                                         std::uint32_t sink) {
  auto meter = std::make_unique<Meter>();
  meter->owner = this;
  meter->input = input;
  meter->index = index;
  meter->source = source;
  meter->sink = sink;
  // One channel at 25 samples a second: with peak detection each sample is the peak of 1/25 s, or
  // 40 ms.
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kMeterRate, 1};
  pa_stream* s =
      pa_stream_new(context_, input ? "Orvel session meter" : "Orvel mix meter", &spec, nullptr);
  if (!s) {
    meter->broken = true;
    return meter;
  }
  meter->stream = s;
  // Only what this sink input plays, out of everything the sink's monitor hears.
  if (input) pa_stream_set_monitor_stream(s, index);
  pa_stream_set_state_callback(s, &MixerWatch::onMeterState, meter.get());
  pa_stream_set_read_callback(s, &MixerWatch::onMeterRead, meter.get());
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  // Asks for fragments of one float, which is one reading, so peaks arrive one by one and not in
  // larger batches.
  attr.fragsize = sizeof(float);
  // The server computes the peaks; a meter never keeps an idle sink awake.
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_PEAK_DETECT |
                                                    PA_STREAM_ADJUST_LATENCY |
                                                    PA_STREAM_DONT_INHIBIT_AUTO_SUSPEND);
  // This only sends the request; a refusal by the server comes later, through onMeterState.
  if (pa_stream_connect_record(s, source.c_str(), &attr, flags) < 0) meter->broken = true;
  return meter;
}

// The callbacks are removed first, since disconnecting changes the stream's state and would call
// back into a meter about to be freed. Without a stream there is nothing to do.
void MixerWatch::dropMeter(Meter& meter) {
  if (!meter.stream) return;
  pa_stream_set_state_callback(meter.stream, nullptr, nullptr);
  pa_stream_set_read_callback(meter.stream, nullptr, nullptr);
  if (pa_stream_get_state(meter.stream) == PA_STREAM_READY ||
      pa_stream_get_state(meter.stream) == PA_STREAM_CREATING)
    pa_stream_disconnect(meter.stream);
  pa_stream_unref(meter.stream);
  meter.stream = nullptr;
}

// --- the server's callbacks, on its thread with the loop's lock -------------------------------

void MixerWatch::onEvent(pa_context* c, pa_subscription_event_type_t type, std::uint32_t index,
                         void* self) {
  auto* w = static_cast<MixerWatch*>(self);
  // Answers and events of a connection the watch has left are ignored; the other callbacks check
  // the same.
  if (c != w->context_) return;
  const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  const bool removed = (type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE;
  if (facility == PA_SUBSCRIPTION_EVENT_SINK) {
    if (!removed) {
      // The event carries only an index, so new and changed sinks are both asked for again, and
      // onSink stores the answer.
      w->track(pa_context_get_sink_info_by_index(c, index, &MixerWatch::onSink, w));
      return;
    }
    {
      std::lock_guard lock(w->mutex_);
      w->sinks_.erase(index);
      // The readings go with the row, so a later sink under this index would not inherit them.
      w->sinkPeaks_.erase(index);
    }
    w->ensureMeters(false);
  } else if (facility == PA_SUBSCRIPTION_EVENT_SINK_INPUT) {
    if (!removed) {
      w->track(pa_context_get_sink_input_info(c, index, &MixerWatch::onInput, w));
      return;
    }
    {
      std::lock_guard lock(w->mutex_);
      w->inputs_.erase(index);
      w->inputPeaks_.erase(index);
    }
    w->ensureMeters(false);
  } else if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
    w->track(pa_context_get_server_info(c, &MixerWatch::onServer, w));
  }
  w->changed_.notify_all();
}

void MixerWatch::onServer(pa_context* c, const pa_server_info* info, void* self) {
  auto* w = static_cast<MixerWatch*>(self);
  if (c != w->context_ || !info) return;
  {
    std::lock_guard lock(w->mutex_);
    w->defaultSink_ = info->default_sink_name ? info->default_sink_name : "";
  }
  w->changed_.notify_all();
}

void MixerWatch::onServerListed(pa_context* c, const pa_server_info* info, void* self) {
  auto* w = static_cast<MixerWatch*>(self);
  if (c != w->context_) return;
  // Stores the default before the list is counted as answered, so a waiting snapshot does not wake
  // without it.
  onServer(c, info, self);
  w->listed(info ? "" : "the sound server's defaults not read");
}

void MixerWatch::onSink(pa_context* c, const pa_sink_info* info, int eol, void* self) {
  auto* w = static_cast<MixerWatch*>(self);
  // A sink that went between its event and this answer ends the list with an error.
  if (c != w->context_ || eol || !info) return;
  w->takeSink(*info);
}

void MixerWatch::onSinksListed(pa_context* c, const pa_sink_info* info, int eol, void* self) {
  auto* w = static_cast<MixerWatch*>(self);
  if (c != w->context_) return;
  // A list arrives as one call per entry and a last one with eol set: positive at the normal end,
  // negative on an error. Only that last call counts the list as answered.
  if (eol) {
    w->listed(eol < 0 ? "sinks not listed" : "");
    return;
  }
  if (info) w->takeSink(*info);
}

void MixerWatch::onInput(pa_context* c, const pa_sink_input_info* info, int eol, void* self) {
  auto* w = static_cast<MixerWatch*>(self);
  if (c != w->context_ || eol || !info) return;
  w->takeInput(*info);
}

void MixerWatch::onInputsListed(pa_context* c, const pa_sink_input_info* info, int eol,
                                void* self) {
  auto* w = static_cast<MixerWatch*>(self);
  if (c != w->context_) return;
  if (eol) {
    w->listed(eol < 0 ? "sink inputs not listed" : "");
    return;
  }
  if (info) w->takeInput(*info);
}

void MixerWatch::onIdleCheck(pa_mainloop_api*, pa_time_event* event, const struct timeval*,
                             void* self) {
  auto* w = static_cast<MixerWatch*>(self);
  if (event != w->idleCheck_) return;
  // Stopping frees this very event, so the function has to return without arming it again.
  if (Clock::now() - w->askedAt_ > kIdle) {
    w->stop();
    return;
  }
  // A time event fires once for each time it is set, so every check has to arrange the next.
  pa_context_rttime_restart(w->context_, event, pa_rtclock_now() + kIdleCheckUsec);
}

void MixerWatch::onMeterState(pa_stream* stream, void* meter) {
  auto* m = static_cast<Meter*>(meter);
  const pa_stream_state_t state = pa_stream_get_state(stream);
  // Only marks the meter. Replacing it is left to the next snapshot, as the stream is still in the
  // middle of its callback.
  if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) m->broken = true;
}

void MixerWatch::onMeterRead(pa_stream* stream, std::size_t, void* meter) {
  auto* m = static_cast<Meter*>(meter);
  float peak = 0;
  bool heard = false;
  // Empties the buffer and folds everything waiting into one reading, the largest absolute sample.
  while (pa_stream_readable_size(stream) > 0) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    // Zero bytes means an empty buffer and nothing to drop. A hole has a length but no data, and
    // still has to be dropped to get past it.
    if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) break;
    // A hole (no data) is a stretch the server lost: no reading.
    if (data) {
      const auto* values = static_cast<const float*>(data);
      for (std::size_t i = 0; i < bytes / sizeof(float); ++i)
        peak = std::max(peak, std::fabs(values[i]));
      heard = true;
    }
    pa_stream_drop(stream);
  }
  // If there were only holes, no reading is noted, so a gap does not pass for silence and heard
  // stays as it was.
  if (!heard) return;
  MixerWatch* w = m->owner;
  {
    std::lock_guard lock(w->mutex_);
    Readings& r = (m->input ? w->inputPeaks_ : w->sinkPeaks_)[m->index];
    r.heard = true;
    // Limited to 1, full scale, as float samples may exceed it.
    note(r.recent, Clock::now(), std::min(1.0f, peak));
  }
  w->changed_.notify_all();
}

}  // namespace orvel::native
