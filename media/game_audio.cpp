/*
 * Records the sound of one process tree, or of everything outside it, from the PulseAudio server
 * and turns it into frames of fixed length with positions and capture times. captureProcessAudio
 * starts a worker thread and waits for its first answer. The worker runs the server's main loop,
 * keeps one recording per matching playback stream and mixes them about every 10 ms through
 * GameAudioTimeline. Server callbacks run inside that loop, so the recordings need no lock; only
 * the stop flag, the loop pointer and the done flag are shared with the owner. The owner ends it
 * by setting the flag, waking the loop and waiting for done.
 */
#include "media/game_audio.hpp"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <system_error>

#include "base/log.hpp"
#include "base/thread_name.hpp"
#include "media/captured_frame.hpp"

namespace orvel::media {

using base::Error;

std::uint32_t packetLevel(const float* samples, std::uint32_t frames) {
  float peak = 0;
  for (std::size_t i = 0; i < std::size_t{frames} * 2; ++i) {
    const float v = samples[i];
    if (std::isnan(v)) continue;
    peak = std::max(peak, std::fabs(v));
  }
  const double level = std::trunc(static_cast<double>(peak) * 1000.0);
  return level >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(level);
}

std::uint32_t timelineStart() {
  timespec now{};
  if (clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec < 0) return 0;
  // The multiplication wraps at 32 bits on purpose. As the factor is odd, two different nanosecond
  // values never give the same start.
  return static_cast<std::uint32_t>(static_cast<std::uint32_t>(now.tv_nsec) * 0x9E3779B1u);
}

// Appends a packet to the samples left from earlier calls and cuts off as many whole frames as
// they hold. `position_` belongs to the first sample still pending and counts sample pairs,
// wrapping at 32 bits. Less than one whole frame stays pending after each call.
std::vector<GameAudioFrame> GameAudioTimeline::packet(const float* samples, std::uint32_t frames,
                                                      std::uint64_t time100ns) {
  std::uint32_t expected = position_;
  if (!anchor_) {
    // The first packet ties its time to the current position; later positions are measured from
    // this pair, so rounding errors do not add up from packet to packet.
    anchor_ = {time100ns, position_};
  } else {
    const std::uint64_t elapsed100ns = time100ns > anchor_->first ? time100ns - anchor_->first : 0;
    const std::uint64_t elapsed = elapsed100ns * kGameAudioRate / 10'000'000;
    expected = static_cast<std::uint32_t>(anchor_->second + elapsed);
  }
  const auto pendingFrames = static_cast<std::uint32_t>(pending_.size() / 2);
  // The signed view of the wrapped difference keeps working across the 32-bit wrap: expected 5
  // against an end at 4294967290 gives 11, not a huge gap.
  const auto drift = static_cast<std::int32_t>(expected - (position_ + pendingFrames));
  // Up to 1920 sample pairs of jitter either way are ignored and the samples follow on without a
  // gap. Beyond that the pending rest is dropped and the position jumps to where the clock says,
  // so the receiver can see the break.
  if (drift < -1920 || drift > 1920) {
    pending_.clear();
    position_ = expected;
  }
  if (samples) {
    pending_.insert(pending_.end(), samples, samples + std::size_t{frames} * 2);
  } else {
    // Null samples stand for silence of the same length, which keeps positions advancing while
    // nothing plays.
    pending_.resize(pending_.size() + std::size_t{frames} * 2, 0.0f);
  }
  std::vector<GameAudioFrame> out;
  std::size_t taken = 0;
  while (pending_.size() - taken >= kGameAudioFrameSamples) {
    GameAudioFrame frame;
    frame.samples.assign(pending_.begin() + static_cast<std::ptrdiff_t>(taken),
                         pending_.begin() + static_cast<std::ptrdiff_t>(taken + kGameAudioFrameSamples));
    frame.position = position_;
    position_ += kGameAudioFrameLength;
    taken += kGameAudioFrameSamples;
    out.push_back(std::move(frame));
  }
  // Erased once after the loop rather than per frame, so the remaining samples are moved only
  // once.
  if (taken > 0) pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(taken));
  return out;
}

// Climbs from `pid` through its parents until it meets `root`; a process counts as part of its own
// tree. A process that has gone leaves no readable stat file and gives false. The 64-step limit
// ends the climb even if ids are reused while it runs.
bool inProcessTree(std::uint32_t pid, std::uint32_t root) {
  for (int depth = 0; depth < 64 && pid > 1; ++depth) {
    if (pid == root) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // "pid (name) state ppid ...": the name may hold blanks and brackets.
    const auto close = text.rfind(')');
    // Searching from the end skips brackets inside the name: for "12 (a) b) S 7" the text after
    // the last bracket is " S 7", so the parent is 7.
    if (close == std::string::npos) return false;
    char state = 0;
    unsigned parent = 0;
    if (std::sscanf(text.c_str() + close + 1, " %c %u", &state, &parent) != 2) return false;
    pid = parent;
  }
  return pid == root;
}

// Owned jointly by the capture object and the worker, so it outlives whichever goes first, even
// when the worker is detached. `loop` and `done` are guarded by `mutex`; `stop` is atomic and read
// without it.
struct GameAudioCapture::Shared {
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::condition_variable changed;
  pa_mainloop* loop = nullptr;  // while the thread runs its loop
  bool done = false;

  // Cuts short the worker's wait so that it looks at `stop` at once. Holding the mutex during the
  // call matters: finish() clears the pointer under the same mutex before it frees the loop.
  void wake() {
    std::lock_guard lock(mutex);
    if (loop) pa_mainloop_wakeup(loop);
  }
};

namespace {

void log(base::LogLevel level, std::string_view message, std::initializer_list<base::LogField> fields = {}) {
  base::logEvent(level, kGameAudioTarget, message, fields);
}

constexpr std::uint32_t kTickFrames = kGameAudioRate / 100;         // 10 ms
constexpr std::size_t kPrimeSamples = 2 * kGameAudioRate / 50;      // 20 ms before a stream counts
// Both limits count single samples, two per moment in time, hence the factor 2.
constexpr std::size_t kMostBufferedSamples = 2 * kGameAudioRate / 5;  // 200 ms

// One sink input recorded through its sink's monitor.
struct Recorded {
  std::uint32_t sinkInput = 0;
  std::uint32_t sink = 0;
  pa_stream* stream = nullptr;
  // Interleaved stereo, filled by onRead and drained from the front by tick.
  std::deque<float> buffered;
  // Set by onRead once 20 ms are held and cleared by tick when the stream runs dry.
  bool primed = false;
  // Only a mark set from the callbacks; dropEnded does the release later, outside them.
  bool ended = false;
};

// Lives on the worker thread: run() connects, mixes until told to stop and then tears everything
// down.
class AudioThread {
 public:
  AudioThread(LoopbackMode mode, std::uint32_t pid, base::Sender<GameAudioFrame> frames,
              std::shared_ptr<GameAudioStats> stats,
              std::shared_ptr<GameAudioCapture::Shared> shared,
              base::Sender<std::optional<std::string>> ready)
      : mode_(mode),
        pid_(pid),
        frames_(std::move(frames)),
        stats_(std::move(stats)),
        shared_(std::move(shared)),
        ready_(std::move(ready)),
        timeline_(timelineStart()) {}

  // Gives the opener one answer: empty when start() succeeded, otherwise the error text. finish()
  // runs on either path, as start() may leave a loop or context behind when it fails.
  void run() {
    if (auto started = start(); !started) {
      ready_.send(started.error());
    } else if (!ready_.send(std::nullopt)) {
      shared_->stop.store(true);  // the opener gave up meanwhile
    }
    ready_.reset();
    if (context_ && pa_context_get_state(context_) == PA_CONTEXT_READY) loop();
    finish();
  }

 private:
  static std::string paError(pa_context* context) {
    return pa_strerror(pa_context_errno(context));
  }

  // One turn of the sound server's loop, waiting at most `limit_us`.
  bool iterate(std::int64_t limit_us) {
    if (pa_mainloop_prepare(mainloop_, static_cast<int>(limit_us)) < 0) return false;
    if (pa_mainloop_poll(mainloop_) < 0) return false;
    // The callbacks below run from this call. It returns the number of sources served, so zero is
    // a normal turn.
    return pa_mainloop_dispatch(mainloop_) >= 0;
  }

  base::Status start() {
    mainloop_ = pa_mainloop_new();
    if (!mainloop_) return Error{"pa_mainloop_new: out of memory"};
    {
      std::lock_guard lock(shared_->mutex);
      // Published before the connection is tried, so that wake() can also cut short the wait
      // below.
      shared_->loop = mainloop_;
    }
    context_ = pa_context_new(pa_mainloop_get_api(mainloop_), "orvel-stream game audio");
    if (!context_) return Error{"pa_context_new: out of memory"};
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return Error{"pa_context_connect: " + paError(context_)};
    }
    // Five seconds in units of 100 ns. Each turn below waits 100 ms at most, and `left / 10` turns
    // those units into microseconds.
    const std::int64_t until = systemTime100ns() + 50'000'000;
    for (;;) {
      const pa_context_state_t state = pa_context_get_state(context_);
      if (state == PA_CONTEXT_READY) break;
      if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
        return Error{"pa_context_connect: " + paError(context_)};
      }
      const std::int64_t left = until - systemTime100ns();
      if (left <= 0 || shared_->stop.load()) return Error{"game audio: activation did not complete"};
      if (!iterate(std::min<std::int64_t>(left / 10, 100'000))) {
        return Error{"pa_mainloop_iterate: the loop failed"};
      }
    }
    // Subscribing comes before listing, so a stream that starts between the two is still reported.
    // One reported twice does no harm, as onSinkInput leaves a known stream on the same sink
    // alone.
    pa_context_set_subscribe_callback(context_, &AudioThread::onSubscription, this);
    if (pa_operation* op = pa_context_subscribe(context_, PA_SUBSCRIPTION_MASK_SINK_INPUT, nullptr, nullptr)) {
      pa_operation_unref(op);
    } else {
      return Error{"pa_context_subscribe: " + paError(context_)};
    }
    if (pa_operation* op = pa_context_get_sink_input_info_list(context_, &AudioThread::onSinkInput, this)) {
      // Dropping the reference does not cancel the request; its callback still comes.
      pa_operation_unref(op);
    } else {
      return Error{"pa_context_get_sink_input_info_list: " + paError(context_)};
    }
    return base::done();
  }

  void loop() {
    started100ns_ = systemTime100ns();
    while (!shared_->stop.load()) {
      const std::int64_t now = systemTime100ns();
      // Tick n is due n times 10 ms after the start, whatever the earlier ticks did, so one late
      // tick does not shift the rest. An overdue tick makes the wait zero and the loop catches up.
      const std::int64_t next = started100ns_ + static_cast<std::int64_t>(ticks_ + 1) * 100'000;
      if (!iterate(std::max<std::int64_t>((next - now) / 10, 0))) {
        log(base::LogLevel::debug, "game audio GetNextPacketSize", {{"error", "the sound server's loop failed"}});
        break;
      }
      if (pa_context_get_state(context_) != PA_CONTEXT_READY) {
        log(base::LogLevel::debug, "game audio GetBuffer", {{"error", paError(context_)}});
        break;
      }
      // Done between dispatch and mixing, when no stream callback is running.
      dropEnded();
      if (systemTime100ns() >= next) tick();
    }
  }

  // Mixes what every recorded stream has for the time that passed, as one packet.
  void tick() {
    const std::int64_t now = systemTime100ns();
    ++ticks_;
    // The amount to mix comes from the clock, not from the tick count. At a rate of 48000, a first
    // tick running 12 ms after the start makes 576 sample pairs, and the next one makes only what
    // has come due since.
    const std::uint64_t due64 = static_cast<std::uint64_t>(now - started100ns_) * kGameAudioRate / 10'000'000;
    if (due64 <= produced_) return;
    // One packet covers a second at most. `produced_` grows by what was really made, so any
    // remainder stays due for the next ticks.
    const auto due = static_cast<std::uint32_t>(std::min<std::uint64_t>(due64 - produced_, kGameAudioRate));
    produced_ += due;
    mix_.assign(std::size_t{due} * 2, 0.0f);
    bool sound = false;
    for (auto& [index, recorded] : recorded_) {
      // A stream still filling up keeps its samples and adds nothing, which spares it a string of
      // short gaps.
      if (!recorded->primed) continue;
      // A stream with too little gives what it has; the zeros already in `mix_` stand for the
      // rest.
      const std::size_t take = std::min(recorded->buffered.size(), mix_.size());
      for (std::size_t i = 0; i < take; ++i) mix_[i] += recorded->buffered[i];
      recorded->buffered.erase(recorded->buffered.begin(), recorded->buffered.begin() + static_cast<std::ptrdiff_t>(take));
      if (take < mix_.size()) recorded->primed = false;  // ran dry: wait for 20 ms again
      sound = sound || take > 0;
    }
    // Silence goes on as null, so the timeline advances even when no stream had anything to give.
    const float* samples = sound ? mix_.data() : nullptr;
    if (samples) stats_->level.store(packetLevel(samples, due), std::memory_order_relaxed);
    auto frames = timeline_.packet(samples, due, static_cast<std::uint64_t>(now));
    if (!samples) stats_->level.store(0, std::memory_order_relaxed);
    // The packet's last sample was recorded before what the streams still hold; each frame is
    // as much older as the samples behind it.
    std::size_t held = 0;
    // The stream with the most left over sets the age for the whole mix.
    for (const auto& [index, recorded] : recorded_) held = std::max(held, recorded->buffered.size() / 2);
    const std::uint32_t end = timeline_.position() + static_cast<std::uint32_t>(timeline_.pendingFrames());
    for (auto& frame : frames) {
      // With position 1000 and 100 pairs pending, `end` is 1100. A frame at 520 is 580 pairs
      // behind, and with 960 held it is 1540, which at a rate of 48000 makes its first sample
      // 32083 microseconds older than `now`.
      const auto behind = static_cast<std::int64_t>(end - frame.position) + static_cast<std::int64_t>(held);
      frame.capture_us = captureUs(now) - behind * 1'000'000 / kGameAudioRate;
    }
    for (auto& frame : frames) {
      stats_->frames.fetch_add(1);
      // A failed send means nobody takes the frames any more; loop() sees the flag after this tick
      // and ends.
      if (!frames_.send(std::move(frame))) shared_->stop.store(true);
    }
  }

  // Decides by the process id the stream carries as a text property. A missing or unreadable id
  // becomes 0 and counts as outside the tree: such a stream is left out in process-tree mode and
  // recorded in the other.
  bool wanted(const pa_sink_input_info& info) const {
    const char* text = pa_proplist_gets(info.proplist, PA_PROP_APPLICATION_PROCESS_ID);
    std::uint32_t pid = 0;
    if (text) pid = static_cast<std::uint32_t>(std::strtoul(text, nullptr, 10));
    const bool tree = pid != 0 && inProcessTree(pid, pid_);
    return mode_ == kLoopbackProcessTree ? tree : !tree;
  }

  static void onSubscription(pa_context* context, pa_subscription_event_type_t type,
                             std::uint32_t index, void* self) {
    auto* thread = static_cast<AudioThread*>(self);
    const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
      thread->forget(index);
      return;
    }
    // New and changed streams take the same path: their details are asked for again and
    // onSinkInput works out what to do. The index is that of a sink input, the one kind subscribed
    // to.
    if (pa_operation* op = pa_context_get_sink_input_info(context, index, &AudioThread::onSinkInput, self)) {
      pa_operation_unref(op);
    }
  }

  // Brings one entry of `recorded_` in line with what the server reports, and may run many times
  // for the same stream. An unwanted stream is dropped, one on the same sink is kept as it is, and
  // one that moved to another sink is dropped and set up anew on that sink's monitor.
  static void onSinkInput(pa_context* context, const pa_sink_input_info* info, int eol, void* self) {
    if (eol != 0 || !info) return;
    auto* thread = static_cast<AudioThread*>(self);
    const auto known = thread->recorded_.find(info->index);
    if (!thread->wanted(*info)) {
      if (known != thread->recorded_.end()) thread->forget(info->index);
      return;
    }
    if (known != thread->recorded_.end() && known->second->sink == info->sink) return;
    if (known != thread->recorded_.end()) thread->forget(info->index);
    auto recorded = std::make_unique<Recorded>();
    recorded->sinkInput = info->index;
    recorded->sink = info->sink;
    Recorded* raw = recorded.get();
    // Entered before its stream exists, so that further events for the same sink do not ask again
    // while the answer is under way.
    thread->recorded_[info->index] = std::move(recorded);
    // Carries the index, not a pointer to the entry, because the entry may be forgotten before the
    // answer arrives; record() looks it up again.
    struct Ask {
      AudioThread* thread;
      std::uint32_t sinkInput;
    };
    auto* ask = new Ask{thread, raw->sinkInput};
    pa_operation* op = pa_context_get_sink_info_by_index(
        context, info->sink,
        [](pa_context* c, const pa_sink_info* sink, int end, void* data) {
          auto* a = static_cast<Ask*>(data);
          // The closing call, at the list's end or on an error, frees the request. The call with
          // the sink's details comes before it, so nothing may be freed there.
          if (end != 0) {
            delete a;
            return;
          }
          if (sink) a->thread->record(c, a->sinkInput, sink->monitor_source_name);
        },
        ask);
    if (op) {
      pa_operation_unref(op);
    } else {
      // Without an operation no callback will come, so the request is freed here.
      delete ask;
    }
  }

  void record(pa_context* context, std::uint32_t sinkInput, const char* monitor) {
    const auto it = recorded_.find(sinkInput);
    // A late answer may find the entry gone, or already recording after a quick move; both are
    // left alone.
    if (it == recorded_.end() || it->second->stream) return;
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kGameAudioRate, 2};
    pa_stream* stream = pa_stream_new(context, "game audio", &spec, nullptr);
    if (!stream) return;
    it->second->stream = stream;
    // Narrows the sink's monitor to this one sink input; without it the stream would record
    // everything the sink plays. It has to be set before the stream connects.
    pa_stream_set_monitor_stream(stream, sinkInput);
    // The callbacks keep the entry's address, so release() must take them off before the entry is
    // destroyed.
    pa_stream_set_read_callback(stream, &AudioThread::onRead, it->second.get());
    pa_stream_set_state_callback(
        stream,
        [](pa_stream* s, void* data) {
          const auto state = pa_stream_get_state(s);
          if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
            static_cast<Recorded*>(data)->ended = true;
          }
        },
        it->second.get());
    // Fragments of 10 ms; the server picks the rest.
    constexpr auto kServerPicks = static_cast<std::uint32_t>(-1);
    // The fragment size is in bytes: two channels of four-byte floats make 8 per sample pair.
    pa_buffer_attr attr{kServerPicks, kServerPicks, kServerPicks, kServerPicks, kTickFrames * 8};
    if (pa_stream_connect_record(stream, monitor, &attr,
                                 static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY |
                                                                PA_STREAM_DONT_MOVE)) < 0) {
      log(base::LogLevel::debug, "game audio GetBuffer", {{"error", pa_strerror(pa_context_errno(context))}});
      it->second->ended = true;
    }
  }

  // Reads until the server has nothing more, which peek reports as size zero. A null pointer with
  // a size is a gap in the recording, filled with silence of equal length so that later samples
  // keep their place in time. It must be dropped like real data or the read would not move on.
  static void onRead(pa_stream* stream, std::size_t, void* data) {
    auto* recorded = static_cast<Recorded*>(data);
    for (;;) {
      const void* bytes = nullptr;
      std::size_t size = 0;
      if (pa_stream_peek(stream, &bytes, &size) < 0 || size == 0) return;
      const std::size_t count = size / sizeof(float);
      if (bytes) {
        const auto* samples = static_cast<const float*>(bytes);
        recorded->buffered.insert(recorded->buffered.end(), samples, samples + count);
      } else {
        recorded->buffered.insert(recorded->buffered.end(), count, 0.0f);  // a hole
      }
      pa_stream_drop(stream);
      // Keeps the newest 200 ms and discards the oldest, which bounds the delay when samples
      // arrive faster than tick takes them.
      if (recorded->buffered.size() > kMostBufferedSamples) {
        recorded->buffered.erase(recorded->buffered.begin(),
                                 recorded->buffered.end() - static_cast<std::ptrdiff_t>(kMostBufferedSamples));
      }
      if (recorded->buffered.size() >= kPrimeSamples) recorded->primed = true;
    }
  }

  // Takes the callbacks off first, since disconnecting changes the stream's state and could
  // otherwise call back into an entry about to go. An entry still waiting for its sink has no
  // stream and needs nothing.
  static void release(Recorded& recorded) {
    if (!recorded.stream) return;
    pa_stream_set_read_callback(recorded.stream, nullptr, nullptr);
    pa_stream_set_state_callback(recorded.stream, nullptr, nullptr);
    pa_stream_disconnect(recorded.stream);
    pa_stream_unref(recorded.stream);
    recorded.stream = nullptr;
  }

  void forget(std::uint32_t sinkInput) {
    const auto it = recorded_.find(sinkInput);
    if (it == recorded_.end()) return;
    release(*it->second);
    recorded_.erase(it);
  }

  void dropEnded() {
    for (auto it = recorded_.begin(); it != recorded_.end();) {
      if (it->second->ended) {
        release(*it->second);
        it = recorded_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Tears down in order of dependence: streams, then their context, then the loop that both run
  // on. The shared pointer is cleared before the loop is freed, so wake() finds either a live loop
  // or null. Each step copes with a start that never got that far.
  void finish() {
    for (auto& [index, recorded] : recorded_) release(*recorded);
    recorded_.clear();
    if (context_) {
      pa_context_set_subscribe_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
      context_ = nullptr;
    }
    {
      std::lock_guard lock(shared_->mutex);
      shared_->loop = nullptr;
    }
    if (mainloop_) pa_mainloop_free(mainloop_);
    mainloop_ = nullptr;
    frames_.reset();
  }

  LoopbackMode mode_;
  std::uint32_t pid_;
  base::Sender<GameAudioFrame> frames_;
  std::shared_ptr<GameAudioStats> stats_;
  std::shared_ptr<GameAudioCapture::Shared> shared_;
  base::Sender<std::optional<std::string>> ready_;
  GameAudioTimeline timeline_;
  pa_mainloop* mainloop_ = nullptr;
  pa_context* context_ = nullptr;
  // Keyed by sink input index. Each entry is allocated on its own so that its address stays fixed
  // for the stream callbacks.
  std::map<std::uint32_t, std::unique_ptr<Recorded>> recorded_;
  std::int64_t started100ns_ = 0;
  std::uint64_t ticks_ = 0;
  // Sample pairs mixed since `started100ns_`.
  std::uint64_t produced_ = 0;
  // A member so that its storage is reused from tick to tick.
  std::vector<float> mix_;
};

}  // namespace

GameAudioCapture::GameAudioCapture(std::shared_ptr<Shared> shared, std::thread worker)
    : shared_(std::move(shared)), worker_(std::move(worker)) {}

GameAudioCapture::~GameAudioCapture() {
  stop();
}

// May be called again, by the destructor for one: after a join or detach the worker is no longer
// joinable and the call returns at once. The flag is set before the wake, so the woken loop finds
// it.
void GameAudioCapture::stop() {
  if (!worker_.joinable()) return;
  shared_->stop.store(true);
  shared_->wake();
  std::unique_lock lock(shared_->mutex);
  // The wait is bounded so that a stuck sound server cannot hang the caller. A worker detached
  // below keeps its own reference to the shared state.
  const bool ended = shared_->changed.wait_for(lock, std::chrono::seconds(1), [&] { return shared_->done; });
  lock.unlock();
  if (ended) {
    worker_.join();
  } else {
    log(base::LogLevel::warn, "the game audio thread did not stop within a second");
    worker_.detach();
  }
}

// Blocks until the worker reports that it has connected, for five seconds at most. The frames'
// sender moves into the worker.
base::Result<std::unique_ptr<GameAudioCapture>> captureProcessAudio(
    LoopbackMode mode, std::uint32_t pid, base::Sender<GameAudioFrame> frames,
    std::shared_ptr<GameAudioStats> stats) {
  auto shared = std::make_shared<GameAudioCapture::Shared>();
  auto [readyTx, readyRx] = base::makeChannel<std::optional<std::string>>();
  std::thread worker;
  try {
    worker = std::thread([mode, pid, frames = std::move(frames), stats = std::move(stats), shared,
                          readyTx = std::move(readyTx)]() mutable {
      base::nameThisThread("orvel-game-audio");
      {
        // The inner scope destroys the AudioThread before `done` is set, so whoever sees `done`
        // knows its members are gone.
        AudioThread thread(mode, pid, std::move(frames), std::move(stats), shared, std::move(readyTx));
        thread.run();
      }
      {
        std::lock_guard lock(shared->mutex);
        shared->done = true;
      }
      shared->changed.notify_all();
    });
  } catch (const std::system_error& e) {
    return Error{std::string("game audio thread: ") + e.what()};
  }
  auto answer = readyRx.recvFor(std::chrono::seconds(5));
  // No answer in time. Should the worker connect after all, the stop flag set here ends its loop.
  if (!answer) {
    shared->stop.store(true);
    shared->wake();
    worker.detach();
    return Error{"game audio: the device did not answer within five seconds"};
  }
  // The outer optional says whether an answer came; the inner one holds the error text and is
  // empty on success.
  if (*answer) {
    worker.join();
    return Error{**answer};
  }
  return std::make_unique<GameAudioCapture>(std::move(shared), std::move(worker));
}

}  // namespace orvel::media
