#pragma once

// One thread of the process, "orvel-audio-owner", opens, keeps and drops the audio device
// streams; other threads hand it jobs and wait for them. A stream that must outlive its job is
// held in the owner's table under an id and dropped there later. Every wait for the owner is
// bounded by two seconds, so a hung sound server cannot freeze the viewer or the session.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "base/channel.hpp"

namespace orvel::media {

inline constexpr std::string_view kAudioOwnerTarget = "orvel_client::audio::owner";
inline constexpr std::chrono::seconds kAudioOwnerWait{2};

struct AudioError {
  enum class Kind { device, threadStopped };
  Kind kind = Kind::device;
  std::string text;  // for device errors

  static AudioError device(std::string text) { return {Kind::device, std::move(text)}; }
  static AudioError threadStopped() { return {Kind::threadStopped, {}}; }
  // "audio device error: <text>" or "audio thread stopped unexpectedly".
  std::string display() const;
  bool operator==(const AudioError&) const = default;
};

template <class T>
using AudioResult = std::variant<T, AudioError>;

// Anything the owner keeps alive for a caller.
struct HeldObject {
  virtual ~HeldObject() = default;
};
template <class T>
struct Held final : HeldObject {
  explicit Held(T v) : value(std::move(v)) {}
  T value;
};

class AudioOwner {
 public:
  using Job = std::function<void()>;
  // Starts threads; tests give one that fails.
  using Spawn = std::function<std::optional<std::thread>(std::function<void()>)>;

  explicit AudioOwner(Spawn spawn = {});
  AudioOwner(const AudioOwner&) = delete;
  AudioOwner& operator=(const AudioOwner&) = delete;
  // Ends the owner thread and waits for it a bounded time; a stuck thread is left behind.
  ~AudioOwner();

  // The process's owner; its thread starts on first use and runs until the process ends.
  static AudioOwner& process();

  // Runs `job` on the owner thread (at once when called there) and gives its result.
  template <class T>
  AudioResult<T> run(std::function<T()> job);

  // Drops what is held under `id`, on the owner thread; waits at most two seconds.
  void releaseHeldStream(std::uint64_t id);

  // On the owner thread, inside a job: keeps `object` under `id`; gives what was held there.
  static std::unique_ptr<HeldObject> holdStream(std::uint64_t id, std::unique_ptr<HeldObject> object);
  static std::uint64_t nextHeldId();

  // The owner thread's id; none when it could not start.
  std::optional<std::thread::id> ownerThread();

 private:
  struct Started {
    base::Sender<Job> jobs;
    std::thread::id thread;
    base::Receiver<bool> ended;  // the thread's last word
  };
  Started* started();
  // Runs the job on the owner and waits; none when it ran, else why not.
  std::optional<AudioError> runJob(Job job);

  Spawn spawn_;
  std::once_flag once_;
  std::optional<Started> started_;
};

template <class T>
AudioResult<T> AudioOwner::run(std::function<T()> job) {
  auto result = std::make_shared<std::optional<T>>();
  if (auto error = runJob([job = std::move(job), result] { *result = job(); })) {
    return *error;
  }
  if (!*result) return AudioError::threadStopped();
  return std::move(**result);
}

// The process's owner, as the rest of the helper calls it.
template <class T>
AudioResult<T> runOnAudioOwner(std::function<T()> job) {
  return AudioOwner::process().run<T>(std::move(job));
}
void releaseHeldStream(std::uint64_t id);

}  // namespace orvel::media
