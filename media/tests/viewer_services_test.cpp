// The viewer's small services: the audio owner thread with its bounded waits, the keep-awake
// guard (and its screen-saver hooks against a private session bus), and the sound ring.

#include <dbus/dbus.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/log_capture.hpp"
#include "media/audio_owner.hpp"
#include "media/keep_awake.hpp"
#include "media/sound_ring.hpp"
#include "media/x11/testing/child_process.hpp"

namespace orvel::media {
namespace {

using namespace std::chrono_literals;

TEST(AudioOwner, JobsRunOnOneThreadThatStartsOnFirstUse) {
  AudioOwner owner;
  // The result is a variant, holding either the job's value or an AudioError, so the tests check
  // which one it is before reading it.
  const auto first = owner.run<std::thread::id>([] { return std::this_thread::get_id(); });
  const auto second = owner.run<std::thread::id>([] { return std::this_thread::get_id(); });
  ASSERT_TRUE(std::holds_alternative<std::thread::id>(first));
  EXPECT_EQ(std::get<std::thread::id>(first), std::get<std::thread::id>(second));
  EXPECT_NE(std::get<std::thread::id>(first), std::this_thread::get_id());
  EXPECT_EQ(owner.ownerThread(), std::get<std::thread::id>(first));
}

TEST(AudioOwner, AJobThatThrowsGivesADeviceErrorAndTheNextJobRuns) {
  AudioOwner owner;
  const auto failed = owner.run<int>([]() -> int { throw std::runtime_error("no device"); });
  ASSERT_TRUE(std::holds_alternative<AudioError>(failed));
  EXPECT_EQ(std::get<AudioError>(failed).display(), "audio device error: the audio owner's job panicked");
  // The exception must end neither the owner thread nor its queue. std::get throws if this second
  // job gave an error instead of 5.
  EXPECT_EQ(std::get<int>(owner.run<int>([] { return 5; })), 5);
}

TEST(AudioOwner, JobsInsideJobsRunInlineAndHeldStreamsGoOnTheOwner) {
  AudioOwner owner;
  // Notes the thread its destructor runs on, which is how the test learns where a held stream was
  // dropped.
  struct Stream {
    std::atomic<std::thread::id>* droppedOn;
    ~Stream() {
      if (droppedOn) *droppedOn = std::this_thread::get_id();
    }
    Stream(std::atomic<std::thread::id>* d) : droppedOn(d) {}
    // The pointer is taken from the source, so the temporaries that are moved into Held say
    // nothing when they die.
    Stream(Stream&& o) noexcept : droppedOn(std::exchange(o.droppedOn, nullptr)) {}
  };
  // A default id belongs to no thread and so means "not dropped yet".
  std::atomic<std::thread::id> droppedOn{};
  const std::uint64_t id = AudioOwner::nextHeldId();
  EXPECT_EQ(AudioOwner::nextHeldId(), id + 1);
  // The outer job already occupies the owner thread. If the inner one were queued behind it, each
  // would wait for the other until the time limit.
  const auto nested = owner.run<bool>([&] {
    const auto inner = owner.run<int>([] { return 1; });
    // Holding twice under one id hands back the first.
    AudioOwner::holdStream(id, std::make_unique<Held<Stream>>(Stream(nullptr)));
    // The handed-back stream is the first one, made with a null pointer, so its end at this
    // statement records nothing. The second, which does record, stays held under the id.
    const bool handedBack =
        AudioOwner::holdStream(id, std::make_unique<Held<Stream>>(Stream(&droppedOn))) != nullptr;
    return std::get<int>(inner) == 1 && handedBack;
  });
  EXPECT_TRUE(std::get<bool>(nested));
  EXPECT_EQ(droppedOn.load(), std::thread::id{}) << "still held";
  owner.releaseHeldStream(id);
  // Read straight after the call without any wait, so releaseHeldStream must not return before the
  // owner has dropped the stream.
  EXPECT_EQ(droppedOn.load(), owner.ownerThread()) << "dropped on the owner thread";
  owner.releaseHeldStream(id);  // no longer held: quietly nothing
  owner.releaseHeldStream(999'999);
}

TEST(AudioOwner, AnOwnerThatCouldNotStartRunsNothingAndSaysSo) {
  base::LogCapture logs;
  // The argument replaces the way the thread is started; giving back no thread plays the part of a
  // failed start.
  AudioOwner owner([](std::function<void()>) -> std::optional<std::thread> { return std::nullopt; });
  bool ran = false;
  const auto result = owner.run<int>([&] {
    ran = true;
    return 1;
  });
  ASSERT_TRUE(std::holds_alternative<AudioError>(result));
  EXPECT_EQ(std::get<AudioError>(result).display(), "audio thread stopped unexpectedly");
  // Running the job on the caller's thread instead would be wrong too: the flag must stay
  // untouched.
  EXPECT_FALSE(ran);
  // There is no thread to do the release, so the call can just warn, and it names the id so that
  // the lost stream can be traced.
  owner.releaseHeldStream(7);
  const auto warned = logs.withMessage("audio owner gone; a held stream could not be released");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned.front().field("id"), "7");
}

TEST(AudioOwner, AHungOwnerIsWaitedForTwoSecondsAtMost) {
  base::LogCapture logs;
  // Declared before the owner, so the owner's end (which waits for its thread to finish the
  // job that hangs on them) comes first.
  std::mutex gate;
  // Taken by the test thread before any job exists, so the first job is sure to block on it.
  gate.lock();
  std::atomic<bool> hanging{false};
  AudioOwner owner;
  // The first job hangs on the gate, as a call into a stuck sound server would.
  std::jthread caller([&] {
    // This call itself waits for the stuck job, so it needs a thread of its own to leave the test
    // free to go on.
    owner.run<int>([&] {
      // Set before the lock is tried: once the test sees it, the owner is busy and the next job
      // can't slip in ahead.
      hanging = true;
      std::lock_guard g(gate);
      return 0;
    });
  });
  while (!hanging) std::this_thread::yield();
  // Opens the gate on each way out, a failed ASSERT included. Being declared last it is destroyed
  // first, before the caller is joined and the owner waits for its thread; otherwise both would
  // wait on a locked gate.
  struct Open {
    std::mutex& m;
    ~Open() { m.unlock(); }
  } open{gate};
  const auto began = std::chrono::steady_clock::now();
  const auto second = owner.run<int>([] { return 2; });
  const auto waited = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(std::holds_alternative<AudioError>(second));
  EXPECT_EQ(std::get<AudioError>(second).text, "the audio owner did not answer within two seconds");
  // Far above the two seconds, so that a loaded machine does not fail the test while an endless
  // wait still would.
  EXPECT_LT(waited, 10s) << "bounded";
  owner.releaseHeldStream(3);
  EXPECT_EQ(logs.withMessage("audio owner gone; a held stream could not be released").size(), 1u);
  // A lower bound, as three calls wait on the stuck owner here: the first job's, the second job's
  // and the release.
  EXPECT_GE(logs.withMessage("the audio owner did not answer within two seconds").size(), 2u);
}

struct HookCalls {
  int acquired = 0;
  int released = 0;
  // The hooks hold a pointer to this object, so it has to outlive the guard that uses them; the
  // tests declare it first.
  KeepAwakeHooks hooks() {
    return {[this] { ++acquired; }, [this] { ++released; }};
  }
};

TEST(KeepAwake, AcquiresOnceReleasesOnceAndOnDrop) {
  base::LogCapture logs;
  HookCalls calls;
  {
    KeepAwake guard(calls.hooks(), "while watching", true);
    guard.setKeepAwake(false);
    EXPECT_EQ(calls.released, 0) << "nothing held, nothing to release";
    guard.setKeepAwake(true);
    // Asking again while held must not call the hook again, since one release at the end would
    // then leave an acquire open.
    guard.setKeepAwake(true);
    EXPECT_EQ(calls.acquired, 1);
    EXPECT_EQ(logs.withMessage("display kept awake while watching").size(), 1u);
  }
  // Nobody switched the guard off: its destructor made the one release at the end of the block.
  EXPECT_EQ(calls.released, 1);
  EXPECT_EQ(logs.withMessage("display keep-awake released (while watching)").size(), 1u);
}

TEST(KeepAwake, SwitchedOffItNeverAcquiresNorLogs) {
  base::LogCapture logs;
  HookCalls calls;
  ::setenv("ORVEL_NO_KEEP_AWAKE", " 1 ", 1);
  // Spaces around the 1 are ignored, while the word "true" below does not count as a switch-off.
  // The answer is kept here because the variable is changed before the guard is made.
  const bool enabled = keepAwakeEnabled();
  ::setenv("ORVEL_NO_KEEP_AWAKE", "true", 1);
  EXPECT_TRUE(keepAwakeEnabled());
  ::unsetenv("ORVEL_NO_KEEP_AWAKE");
  EXPECT_FALSE(enabled);
  {
    KeepAwake guard(calls.hooks(), "while watching", enabled);
    guard.setKeepAwake(true);
  }
  EXPECT_EQ(calls.acquired + calls.released, 0);
  EXPECT_TRUE(logs.events().empty());
}

// A private session bus with a stand-in screen saver that records what it is asked.
class ScreenSaverBus {
 public:
  // The daemon prints its address on standard output, where readLine picks it up; five seconds
  // without a line count as a failed start.
  ScreenSaverBus() {
    x11::testing::ChildProcess::Options options;
    options.argv = {"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"};
    options.pipeStdin = false;
    daemon_ = std::make_unique<x11::testing::ChildProcess>(std::move(options));
    const auto address = daemon_->readLine(5s);
    if (!address) throw std::runtime_error("dbus-daemon did not start");
    address_ = *address;
    DBusError error;
    dbus_error_init(&error);
    // A private connection, because libdbus does not allow a shared one to be closed as the
    // destructor does. It must be registered with the bus before it can ask for a name.
    conn_ = dbus_connection_open_private(address_.c_str(), &error);
    if (!conn_ || !dbus_bus_register(conn_, &error)) throw std::runtime_error("no bus");
    dbus_bus_request_name(conn_, "org.freedesktop.ScreenSaver", DBUS_NAME_FLAG_DO_NOT_QUEUE, &error);
    dbus_error_free(&error);
    // Started last, when the connection and all the members that serve() uses are ready.
    thread_ = std::thread([this] { serve(); });
  }
  ~ScreenSaverBus() {
    // The thread is joined before the connection is closed, as serve() uses it until it sees the
    // flag.
    stop_ = true;
    thread_.join();
    dbus_connection_close(conn_);
    dbus_connection_unref(conn_);
  }
  const std::string& address() const { return address_; }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  void serve() {
    while (!stop_) {
      // Waits at most 50 ms for traffic, which bounds how long the destructor waits for the flag
      // to be seen. One read can bring several messages, so the inner loop empties the queue.
      dbus_connection_read_write(conn_, 50);
      while (DBusMessage* message = dbus_connection_pop_message(conn_)) {
        if (dbus_message_get_type(message) == DBUS_MESSAGE_TYPE_METHOD_CALL &&
            std::string(dbus_message_get_interface(message) ? dbus_message_get_interface(message) : "") ==
                "org.freedesktop.ScreenSaver") {
          const std::string member = dbus_message_get_member(message);
          // Made for any method of the interface, so a caller of an unknown one gets an empty
          // reply instead of waiting for its timeout.
          DBusMessage* reply = dbus_message_new_method_return(message);
          if (member == "Inhibit") {
            const char* app = nullptr;
            const char* why = nullptr;
            dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &app, DBUS_TYPE_STRING, &why,
                                  DBUS_TYPE_INVALID);
            // The number is what the caller has to bring back: the tests look for "UnInhibit 41"
            // to see that the right inhibit was let go.
            dbus_uint32_t cookie = 41;
            dbus_message_append_args(reply, DBUS_TYPE_UINT32, &cookie, DBUS_TYPE_INVALID);
            // Recorded before the reply is sent, so a caller that waited for the reply finds its
            // call in the list. The text is copied, as `app` points into the message that is freed
            // below.
            record("Inhibit " + std::string(app ? app : ""));
          } else if (member == "UnInhibit") {
            dbus_uint32_t cookie = 0;
            dbus_message_get_args(message, nullptr, DBUS_TYPE_UINT32, &cookie, DBUS_TYPE_INVALID);
            record("UnInhibit " + std::to_string(cookie));
          }
          dbus_connection_send(conn_, reply, nullptr);
          // Sending takes its own reference to the reply, so this one has to be given up here.
          dbus_message_unref(reply);
        }
        dbus_message_unref(message);
      }
    }
  }
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }

  std::unique_ptr<x11::testing::ChildProcess> daemon_;
  std::string address_;
  DBusConnection* conn_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

TEST(KeepAwake, TheScreenSaverIsInhibitedWhileWatchingAndLetGoAfter) {
  ScreenSaverBus bus;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  {
    KeepAwake guard(screenSaverHooks(), "while watching", true);
    guard.setKeepAwake(true);
    // Checked with no wait in between, which relies on the inhibit having been answered when
    // setKeepAwake returns.
    EXPECT_EQ(bus.calls(), (std::vector<std::string>{"Inhibit orvel-stream"}));
  }
  EXPECT_EQ(bus.calls(), (std::vector<std::string>{"Inhibit orvel-stream", "UnInhibit 41"}));
}

TEST(KeepAwake, WithoutASessionBusTheGuardWarnsAndStillCountsAsHeld) {
  base::LogCapture logs;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/orvel-bus", 1);
  KeepAwake guard(screenSaverHooks(), "while watching", true);
  guard.setKeepAwake(true);
  // A failed inhibit does not undo the guard's state: it counts as held, and the user gets one
  // warning.
  EXPECT_TRUE(guard.held());
  EXPECT_EQ(logs.withMessage("screen saver inhibit failed: the display may still turn off").size(), 1u);
}

// A display without an announced session bus: libdbus would start a bus of its own for it
// (fork and exec of dbus-launch), and a child forked from a busy helper can hang before its exec,
// holding the inhibit and the loop that asked for it. No bus is started; the guard warns.
TEST(KeepAwake, WithoutAnAnnouncedSessionBusNoneIsStartedForTheInhibit) {
  // The value is copied because a later setenv or unsetenv may invalidate the pointer that getenv
  // gave.
  const auto saved = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  };
  // A variable that was not set is removed again; setting it to an empty text would leave a
  // different environment for later tests.
  const auto restore = [](const char* name, const std::optional<std::string>& value) {
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  };
  const auto address = saved("DBUS_SESSION_BUS_ADDRESS");
  const auto runtime = saved("XDG_RUNTIME_DIR");
  const auto display = saved("DISPLAY");
  // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char dir[] = "/tmp/orvel-runtime-XXXXXX";
  ASSERT_TRUE(::mkdtemp(dir));
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::setenv("XDG_RUNTIME_DIR", dir, 1);  // no "bus" socket in it
  ::setenv("DISPLAY", ":99", 1);
  {
    base::LogCapture logs;
    // The inner block ends the guard while the changed environment still applies, before the old
    // values come back.
    KeepAwake guard(screenSaverHooks(), "while watching", true);
    guard.setKeepAwake(true);
    EXPECT_TRUE(guard.held());
    const auto warned =
        logs.withMessage("screen saver inhibit failed: the display may still turn off");
    ASSERT_EQ(warned.size(), 1u);
    // The text shows that the guard gave up for lack of an address, before any connection was
    // tried.
    EXPECT_EQ(warned[0].field("error"), "no session bus address");
  }
  restore("DBUS_SESSION_BUS_ADDRESS", address);
  restore("XDG_RUNTIME_DIR", runtime);
  restore("DISPLAY", display);
  ::rmdir(dir);
}

// The process names its session bus before any library looks for one, so none starts a bus.
TEST(KeepAwake, TheSessionBusIsPinnedToTheAnnouncedOneOrTheUsersSocket) {
  const char* before = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::optional<std::string> address = before ? std::optional<std::string>(before) : std::nullopt;
  const char* runtimeBefore = std::getenv("XDG_RUNTIME_DIR");
  const std::optional<std::string> runtime =
      runtimeBefore ? std::optional<std::string>(runtimeBefore) : std::nullopt;
  char dir[] = "/tmp/orvel-runtime-XXXXXX";
  ASSERT_TRUE(::mkdtemp(dir));
  ::setenv("XDG_RUNTIME_DIR", dir, 1);
  const std::string socketPath = std::string(dir) + "/bus";

  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/somewhere/else", 1);
  // An announced address is kept as it is, even though nothing listens there.
  pinSessionBusAddress();
  EXPECT_STREQ(std::getenv("DBUS_SESSION_BUS_ADDRESS"), "unix:path=/somewhere/else");

  // No bus at all: the usual place, which fails at once instead of starting one.
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  // The two functions differ here: with no socket file the lookup finds nothing, yet pinning still
  // writes the usual path.
  EXPECT_FALSE(sessionBusAddress());
  pinSessionBusAddress();
  EXPECT_EQ(std::string(std::getenv("DBUS_SESSION_BUS_ADDRESS")), "unix:path=" + socketPath);

  // The user's bus socket is there.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un where{};
  where.sun_family = AF_UNIX;
  // sun_path is a short fixed array; snprintf stops at its size and always ends the text.
  std::snprintf(where.sun_path, sizeof where.sun_path, "%s", socketPath.c_str());
  // Binding creates the socket file. Nothing listens on it, so the lookup below must be content
  // with the file being there.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  EXPECT_EQ(sessionBusAddress(), "unix:path=" + socketPath);
  pinSessionBusAddress();
  EXPECT_EQ(std::string(std::getenv("DBUS_SESSION_BUS_ADDRESS")), "unix:path=" + socketPath);
  ::close(fd);
  ::unlink(socketPath.c_str());
  ::rmdir(dir);

  // Later tests in this program share the environment, so both variables go back to what they
  // were, or to being unset.
  if (address) ::setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), 1);
  else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  if (runtime) ::setenv("XDG_RUNTIME_DIR", runtime->c_str(), 1);
  else ::unsetenv("XDG_RUNTIME_DIR");
}

TEST(SoundRing, AShortRingGivesItsSamplesAndSilenceAfter) {
  SoundRing ring(1000);
  SoundRingConsumer consumer(ring);
  std::vector<float> in(400, 0.25f);
  EXPECT_EQ(ring.write(in.data(), in.size()), 400u);
  // Filled with 9 so that a sample the read left alone would stand out from real sound and from
  // silence.
  std::vector<float> block(960, 9.0f);
  // The count is of samples taken from the ring, 400, not of the 960 written to the block; the
  // rest is filled with zeros.
  EXPECT_EQ(consumer.readSoundRing(block.data(), block.size(), 1.0f), 400u);
  EXPECT_EQ(block[399], 0.25f);
  EXPECT_EQ(block[400], 0.0f);
  EXPECT_EQ(block[959], 0.0f);
  EXPECT_EQ(consumer.readSoundRing(block.data(), block.size(), 1.0f), 0u) << "the ring is empty";
}

TEST(SoundRing, GainIsClampedAndReadsWrapInOrder) {
  SoundRing ring(8);
  SoundRingConsumer consumer(ring);
  std::vector<float> block(8);
  const std::vector<float> first{0.7f, -0.7f, 0.1f, 0.1f, 0.1f, 0.1f};
  ring.write(first.data(), first.size());
  // 0.7 times 2 is 1.4 and is cut to 1, and likewise -1.4 to -1. Reading all six empties the ring
  // with its positions moved on, so the next write has to wrap.
  EXPECT_EQ(consumer.readSoundRing(block.data(), 6, 2.0f), 6u);
  EXPECT_EQ(block[0], 1.0f);
  EXPECT_EQ(block[1], -1.0f);
  // Six more go in across the end of storage; a full ring takes no more than it holds.
  const std::vector<float> second{1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(ring.write(second.data(), second.size()), 8u);
  EXPECT_EQ(consumer.readSoundRing(block.data(), 8, 0.1f), 8u);
  // Samples up to 8 come back as 0.8, so the ring stores them unclamped and the limit applies
  // after the gain.
  for (int i = 0; i < 8; ++i) EXPECT_FLOAT_EQ(block[i], std::min(1.0f, (i + 1) * 0.1f)) << i;
  ring.write(first.data(), 2);
  // Silenced samples are still taken from the ring, so muting does not let old sound pile up.
  EXPECT_EQ(consumer.readSoundRing(block.data(), 2, 0.0f), 2u);
  EXPECT_EQ(block[0], 0.0f) << "gain 0 silences";
}

}  // namespace
}  // namespace orvel::media
