/*
 * Runs audio jobs one at a time on a single long-lived thread and gives each caller the outcome
 * within a bounded wait. The first job, release or question for the thread's id starts it through
 * started(); jobs then go over one channel, and each call from another thread waits on a reply
 * channel of its own. Held objects sit in a map local to the thread that stores them, so releasing
 * one means running the erase there. Dropping the job sender is what ends the thread.
 */
#include "media/audio_owner.hpp"

#include <atomic>
#include <map>
#include <system_error>

#include "base/log.hpp"
#include "base/thread_name.hpp"

namespace orvel::media {

std::string AudioError::display() const {
  if (kind == Kind::threadStopped) return "audio thread stopped unexpectedly";
  return "audio device error: " + text;
}

namespace {

constexpr std::string_view kNoAnswer = "the audio owner did not answer within two seconds";

void log(base::LogLevel level, std::string_view message,
         std::initializer_list<base::LogField> fields = {}) {
  base::logEvent(level, kAudioOwnerTarget, message, fields);
}

// Only ever touched on an owner thread, by one job at a time.
thread_local std::map<std::uint64_t, std::unique_ptr<HeldObject>> tHeld;

std::atomic<std::uint64_t> gNextHeldId{1};

}  // namespace

AudioOwner::AudioOwner(Spawn spawn) : spawn_(std::move(spawn)) {
  if (!spawn_) {
    spawn_ = [](std::function<void()> body) -> std::optional<std::thread> {
      try {
        return std::thread(std::move(body));
      } catch (const std::system_error& e) {
        log(base::LogLevel::error, "audio owner thread could not start", {{"error", e.what()}});
        return std::nullopt;
      }
    };
  }
}

AudioOwner& AudioOwner::process() {
  static AudioOwner owner;
  return owner;
}

// A start that fails without throwing is final: call_once does not run again, so later calls
// return null and runJob answers threadStopped.
AudioOwner::Started* AudioOwner::started() {
  std::call_once(once_, [this] {
    auto [jobsTx, jobsRx] = base::makeChannel<Job>();
    auto [readyTx, readyRx] = base::makeChannel<std::thread::id>();
    auto [endedTx, endedRx] = base::makeChannel<bool>();
    struct Ends {
      base::Receiver<Job> jobs;
      base::Sender<std::thread::id> ready;
      base::Sender<bool> ended;
    };
    // std::function needs a copyable callable; sharing the channel ends through a pointer meets
    // that whether or not they can be copied.
    auto ends = std::make_shared<Ends>(
        Ends{std::move(jobsRx), std::move(readyTx), std::move(endedTx)});
    auto thread = spawn_([ends]() mutable {
      auto& jobs = ends->jobs;
      auto& ready = ends->ready;
      base::nameThisThread("orvel-audio-owner");
      // No apartment to join here: the thread keeps what it has.
      log(base::LogLevel::info, "audio owner thread up", {{"apartment", "unchanged"}});
      // Reports that the thread is up, and gives the id by which runJob recognises calls made from
      // inside a job.
      ready.send(std::this_thread::get_id());
      ready.reset();
      for (;;) {
        // No job means either a second without work, which just loops, or the end of the channel,
        // which the destructor is then told of through `ended`.
        auto job = jobs.recvFor(std::chrono::seconds(1));
        if (job) {
          (*job)();
        } else if (jobs.ended()) {
          ends->ended.send(true);
          return;
        }
      }
    });
    if (!thread) return;
    // Detached: a thread stuck in a sound server must not hold up the owner's end.
    thread->detach();
    if (auto id = readyRx.recvFor(kAudioOwnerWait)) {
      started_ = Started{std::move(jobsTx), *id, std::move(endedRx)};
    } else {
      // jobsTx dies with this lambda, so a thread that comes up late finds its jobs ended and
      // leaves.
      log(base::LogLevel::error, "audio owner thread could not start",
          {{"error", "it did not report within two seconds"}});
    }
  });
  return started_ ? &*started_ : nullptr;
}

AudioOwner::~AudioOwner() {
  if (!started_) return;
  // Taken out first, because the reset below destroys the Started that holds it.
  auto ended = std::move(started_->ended);
  started_.reset();  // the thread sees the end of its jobs
  if (!ended.recvFor(kAudioOwnerWait)) {
    log(base::LogLevel::warn, "the audio owner thread did not end in time; left behind");
  }
}

std::optional<std::thread::id> AudioOwner::ownerThread() {
  if (Started* s = started()) return s->thread;
  return std::nullopt;
}

// Returns nothing on success, else the error. A job must own what it uses: after a timeout it is
// not cancelled and may still run when the caller has moved on.
std::optional<AudioError> AudioOwner::runJob(Job job) {
  Started* s = started();
  if (!s) return AudioError::threadStopped();
  // Queued from its own thread, the job would wait behind the one now waiting for it until the
  // time ran out.
  if (std::this_thread::get_id() == s->thread) {
    job();  // inline: an escaping error goes to the job that called
    return std::nullopt;
  }
  // The reply: none when the job ran, a text when an error escaped it.
  auto [replyTx, replyRx] = base::makeChannel<std::optional<std::string>>();
  // Turns an escaping exception into a reply; left uncaught on the owner thread it would terminate
  // the process.
  Job guarded = [job = std::move(job), reply = std::move(replyTx)]() mutable {
    try {
      job();
      reply.send(std::nullopt);
    } catch (const std::exception& e) {
      reply.send(std::string(e.what()));
    } catch (...) {
      reply.send(std::string("unknown"));
    }
  };
  if (!s->jobs.send(std::move(guarded))) return AudioError::threadStopped();
  auto answer = replyRx.recvFor(kAudioOwnerWait);
  if (!answer) {
    // The reply sender was destroyed unused, so the job will never answer; otherwise the wait
    // simply ran out.
    if (replyRx.ended()) return AudioError::threadStopped();
    log(base::LogLevel::warn, kNoAnswer);
    return AudioError::device(std::string(kNoAnswer));
  }
  if (*answer) return AudioError::device("the audio owner's job panicked");
  return std::nullopt;
}

void AudioOwner::releaseHeldStream(std::uint64_t id) {
  Started* s = started();
  if (s && std::this_thread::get_id() == s->thread) {
    tHeld.erase(id);
    return;
  }
  // A value from runJob is an error, so the warning covers a timeout as well as a thread that is
  // gone. Erasing an unknown id does nothing.
  if (!s || runJob([id] { tHeld.erase(id); })) {
    log(base::LogLevel::warn, "audio owner gone; a held stream could not be released", {{"id", id}});
  }
}

// Call it from a job: on another thread the object would land in that thread's own map, out of
// reach of releaseHeldStream. Returns what the id held before, or null, so the caller decides when
// the old object is destroyed.
std::unique_ptr<HeldObject> AudioOwner::holdStream(std::uint64_t id, std::unique_ptr<HeldObject> object) {
  auto& slot = tHeld[id];
  std::swap(slot, object);
  return object;
}

std::uint64_t AudioOwner::nextHeldId() {
  return gNextHeldId.fetch_add(1);
}

void releaseHeldStream(std::uint64_t id) {
  AudioOwner::process().releaseHeldStream(id);
}

}  // namespace orvel::media
