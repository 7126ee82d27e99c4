/*
 * Lets a test hold a voice session at its asynchronous steps and steer it from outside. Gates
 * suspend a coroutine until the test releases them, public fields script answers and failures, and
 * the raise, change, press and shortcut helpers send events inwards. Requests are kept either as
 * text in call order or as a last value or counter, depending on whether their sequence is of
 * interest. Gates still closed when their owner is destroyed are released in its destructor body,
 * while its fields are still alive for the resumed code to read.
 */
#pragma once

// Scripted stand-ins for what a voice session reaches outside the app: the media transport, the
// device lists, the capture chain, the push-to-talk hook and the cue output. Each records what it
// was asked and answers what the test scripted; every wait it makes can be released by the test
// and is released when it goes, so no coroutine is left behind.

#include <coroutine>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/native/ptt_hook.hpp"
#include "app/settings/settings_rules.hpp"
#include "app/sound/cue.hpp"
#include "app/voice/chain_control.hpp"
#include "app/voice/media_transport.hpp"

namespace orvel::voice::testing {

// A wait the test ends with success or a failure text.
class Gate {
 public:
  // Shared by all copies of a gate, so releasing one copy wakes the waits made through another.
  struct State {
    bool open = false;
    std::optional<std::string> failure;
    std::vector<std::coroutine_handle<>> waiting;
  };

  Gate() : state_(std::make_shared<State>()) {}
  void release(std::optional<std::string> failure = std::nullopt) const {
    // The first release decides the outcome; a later one, such as the "gone" from a destructor,
    // leaves an already open gate as it is.
    if (state_->open) return;
    state_->open = true;
    state_->failure = std::move(failure);
    // Waiters run inside this call, up to their next suspension. The outcome is set beforehand
    // because await_resume reads it at once, and the list is emptied first so that it does not
    // change under the loop.
    for (auto h : std::exchange(state_->waiting, {})) h.resume();
  }
  // Tells a test that the code has reached the gate and is suspended there.
  bool waiting() const { return !state_->waiting.empty(); }

  // A plain pointer: the awaited gate keeps the state, and g++ 12 may destroy a temporary
  // awaiter twice.
  struct Awaiter {
    State* state;
    // An open gate does not suspend, but await_resume still runs, so arriving after a failed
    // release throws just as waiting for it would.
    bool await_ready() const noexcept { return state->open; }
    void await_suspend(std::coroutine_handle<> h) { state->waiting.push_back(h); }
    void await_resume() const {
      if (state->failure) throw std::runtime_error(*state->failure);
    }
  };
  Awaiter operator co_await() const { return Awaiter{state_.get()}; }

 private:
  std::shared_ptr<State> state_;
};

class ScriptedMedia final : public MediaTransport {
 public:
  ~ScriptedMedia() override {
    // Covers gates not yet used by a connect; those already handed out are in given_. Their
    // waiters resume with an exception instead of being left suspended.
    for (auto& g : connects) g.release("gone");
    for (auto& g : given_) g.release("gone");
    if (cameraGate) cameraGate->release("gone");
  }

  // What the transport was asked, in order: "connect url token in out", "mic on", ...
  std::vector<std::string> calls;
  // Each connect waits for the next scripted gate; none scripted: it succeeds at once.
  std::deque<Gate> connects;
  // Used only when no gate is scripted; a gated connect fails through the text given to its
  // release.
  std::optional<std::string> connectFailure;
  std::optional<std::string> micFailure;
  std::optional<std::string> cameraFailure;  // a runtime_error
  std::optional<CameraProblem> cameraProblem;
  bool allowCamera = true;
  std::map<std::int64_t, settings::LevelMemory> memory;
  std::map<std::int64_t, settings::LevelMemory> seeded;
  std::map<std::int64_t, double> volumes;
  std::map<std::int64_t, int> senderLevels;
  int senderLevelUpdates = 0;
  bool playback = true;
  bool echo = true;
  bool levelling = true;
  bool subscribed = false;
  std::optional<Gate> cameraGate;

  int count(const std::string& prefix) const {
    int n = 0;
    // Matches at the start only: "mic" counts both "mic on" and "mic off", but not a call that has
    // the word further in.
    for (const auto& c : calls) n += c.rfind(prefix, 0) == 0;
    return n;
  }

  void raise(const TransportEvent& e) { emit event(e); }

  QCoro::Task<> connect(std::string url, std::string token, std::optional<std::string> in,
                        std::optional<std::string> out) override {
    calls.push_back("connect " + url + " " + token + " " + in.value_or("-") + " " + out.value_or("-"));
    if (!connects.empty()) {
      // The local copy keeps the gate's state alive through the wait, since the awaiter holds just
      // a raw pointer. The copy in given_ lets the destructor reach the gate once it has left the
      // queue.
      const Gate gate = connects.front();
      connects.pop_front();
      given_.push_back(gate);
      co_await gate;
      co_return;
    }
    if (connectFailure) throw std::runtime_error(*connectFailure);
  }
  QCoro::Task<> disconnect() override {
    calls.push_back("disconnect");
    co_return;
  }
  QCoro::Task<> ensureSubscribed() override {
    calls.push_back("ensureSubscribed");
    co_return;
  }
  QCoro::Task<> setMicEnabled(bool on) override {
    // Logged before the failure, so a refused attempt counts as a call.
    calls.push_back(on ? "mic on" : "mic off");
    if (micFailure) throw std::runtime_error(*micFailure);
    co_return;
  }
  QCoro::Task<> setEchoCancellation(bool on) override {
    echo = on;
    calls.push_back(on ? "echo on" : "echo off");
    co_return;
  }
  QCoro::Task<> setInputDevice(std::optional<std::string> id) override {
    calls.push_back("input " + id.value_or("-"));
    co_return;
  }
  QCoro::Task<> setOutputDevice(std::optional<std::string> id) override {
    calls.push_back("output " + id.value_or("-"));
    co_return;
  }
  // Kept per user as the last value and not added to calls, so a test sees where a volume ended
  // and not how it got there.
  void setVolume(std::int64_t user, double volume) override { volumes[user] = volume; }
  void setPlaybackEnabled(bool on) override { playback = on; }
  void setLevelling(bool on) override { levelling = on; }
  std::map<std::int64_t, settings::LevelMemory> levelMemory() const override { return memory; }
  void seedLevels(const std::map<std::int64_t, settings::LevelMemory>& m) override { seeded = m; }
  void setSenderLevels(std::map<std::int64_t, int> levels) override {
    // Each update replaces the whole map, so a user missing from the new one is gone; the counter
    // shows updates that changed nothing.
    senderLevels = std::move(levels);
    ++senderLevelUpdates;
  }
  std::optional<proto::Json> outputSelection() const override { return std::nullopt; }
  bool cameraAllowed() const override { return allowCamera; }
  QCoro::Task<> setCameraEnabled(bool on, std::optional<std::string> device) override {
    calls.push_back(std::string(on ? "camera on " : "camera off ") + device.value_or("-"));
    // Turning the camera off finishes here, whatever gate or failure is scripted.
    if (!on) co_return;
    if (cameraGate) {
      // The gate is copied but stays set, unlike a connect's, so later attempts meet it too: once
      // released they pass straight through, or throw again if it was released with a failure.
      const Gate gate = *cameraGate;
      co_await gate;
    }
    // Checked before cameraFailure, so with both set the typed error is the one thrown.
    if (cameraProblem) throw CameraUnavailable(*cameraProblem);
    if (cameraFailure) throw std::runtime_error(*cameraFailure);
  }
  void setCameraPaused(bool paused) override { calls.push_back(paused ? "pause" : "resume"); }
  void switchCamera() override { calls.push_back("switch camera"); }
  void setCamerasSubscribed(bool on) override {
    subscribed = on;
    calls.push_back(on ? "cameras on" : "cameras off");
  }
  void setCameraHidden(std::int64_t user, bool hidden) override {
    calls.push_back((hidden ? "hide " : "show ") + std::to_string(user));
  }
  void setCameraQuality(std::int64_t user, CameraQuality quality) override {
    // Appended and not overwritten, so repeated choices for one user remain visible in order.
    qualities.emplace_back(user, quality);
  }
  std::vector<std::pair<std::int64_t, CameraQuality>> qualities;

 private:
  std::vector<Gate> given_;
};

class ScriptedDevices final : public DeviceLists {
 public:
  std::vector<DeviceEntry> ins, outs, cams;
  bool failing = false;
  int reads = 0;

  void change() { emit changed(); }

  QCoro::Task<std::vector<DeviceEntry>> inputs() override {
    // Only inputs() counts, and it does so before failing, so the number is of attempts to read
    // the lists and not of successes.
    ++reads;
    if (failing) throw std::runtime_error("no lists");
    co_return std::vector<DeviceEntry>(ins); /* a copy: co_return moves */
  }
  QCoro::Task<std::vector<DeviceEntry>> outputs() override {
    if (failing) throw std::runtime_error("no lists");
    co_return std::vector<DeviceEntry>(outs); /* a copy: co_return moves */
  }
  // Not affected by failing: cameras can still be listed while the audio lists throw.
  QCoro::Task<std::vector<DeviceEntry>> cameras() override { co_return std::vector<DeviceEntry>(cams); /* a copy: co_return moves */ }
};

class ScriptedChain final : public CaptureChain {
 public:
  CaptureChainState chainState{.installed = true, .enabled = true};
  std::optional<double> gainDb;
  std::optional<double> error;
  std::vector<std::string> calls;
  int configures = 0;
  bool lastGate = false;

  std::optional<CaptureChainState> state() override { return chainState; }
  void configure(const settings::VoiceProcessing&, bool voiceGate) override {
    ++configures;
    // Of the configuration only the gate flag is kept, from the latest call; the processing
    // settings are dropped.
    lastGate = voiceGate;
  }
  std::optional<double> gain() override { return gainDb; }
  std::optional<double> levelError() override { return error; }
  void seedGain(double db) override {
    calls.push_back("seed " + std::to_string(db));
    // The seed becomes the current gain, so gain() returns it until the test or another seed sets
    // a new value.
    gainDb = db;
  }
  void setLearning(bool on) override { calls.push_back(on ? "learn on" : "learn off"); }
  std::optional<StrongState> strongState() override { return StrongState::running; }
  void strongReset() override { calls.push_back("strong reset"); }
};

// The key source as the session sees it: the test presses keys and answers captures.
class ScriptedHook final : public native::PttHook {
 public:
  ~ScriptedHook() override {
    // Released without a failure, so a pending capture goes on to read the scripted answers, which
    // still exist in the destructor's body.
    if (captureGate) captureGate->release();
  }

  // Unset means the hook is available; setting a text makes both queries below report it
  // unavailable.
  std::optional<std::string> reason;
  int watches = 0;
  int stops = 0;
  std::optional<settings::HotKey> watchedKey;
  settings::ShortcutMap watchedShortcuts;
  native::Stream<native::HookEvent> stream;
  // The next capture waits for this gate, then answers these.
  std::optional<Gate> captureGate;
  std::optional<settings::HotKey> capturedKey;
  std::optional<settings::Shortcut> capturedShortcut;
  bool captureFails = false;

  void press(bool held) { stream.push(native::PttHeldEvent{held}); }
  void shortcut(settings::ShortcutAction action) { stream.push(native::ShortcutPressed{action}); }

  bool available() const override { return !reason; }
  std::optional<std::string> unavailable() const override { return reason; }
  native::Stream<native::HookEvent> watch(std::optional<settings::HotKey> key,
                                          const settings::ShortcutMap& shortcuts) override {
    ++watches;
    watchedKey = key;
    watchedShortcuts = shortcuts;
    // A fresh stream for each watch, so press() and shortcut() reach the latest watcher only.
    // Events pushed before the first watch go to a stream nobody was given.
    stream = native::Stream<native::HookEvent>();
    return stream;
  }
  QCoro::Task<std::optional<settings::HotKey>> capture() override {
    // The gate is not used up: after its release further captures pass it without waiting. It must
    // not be replaced while a capture waits, because the awaiter points into its state.
    if (captureGate) co_await *captureGate;
    if (captureFails) throw native::PttHookFailure("refused");
    co_return capturedKey;
  }
  QCoro::Task<std::optional<settings::Shortcut>> captureShortcut() override {
    if (captureGate) co_await *captureGate;
    if (captureFails) throw native::PttHookFailure("refused");
    co_return capturedShortcut;
  }
  std::string label(const settings::HotKey& key) override {
    return native::fallbackHotKeyLabel(key);
  }
  void stop() override { ++stops; }
};

// Held through a shared pointer by the output that fills it, so a test can read it after the
// session has destroyed that output.
struct CueLog {
  std::vector<sound::Cue> played;
  std::vector<double> volumes;
  int disposed = 0;
  bool disposeFails = false;
  int count(sound::Cue cue) const {
    int n = 0;
    for (auto c : played) n += c == cue;
    return n;
  }
};

class RecordingCues : public sound::CueOutput {
 public:
  explicit RecordingCues(std::shared_ptr<CueLog> log) : log_(std::move(log)) {}
  void play(sound::Cue cue) override { log_->played.push_back(cue); }
  void setVolume(double volume) override { log_->volumes.push_back(volume); }
  void dispose() override {
    // Counted before the throw, so a failing dispose is seen as tried.
    ++log_->disposed;
    if (log_->disposeFails) throw std::logic_error("already gone");
  }

 private:
  std::shared_ptr<CueLog> log_;
};

}  // namespace orvel::voice::testing
