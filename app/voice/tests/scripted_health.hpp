/*
 * Plays the audio system from plain public fields: queries read them, and mute, volume and ducking
 * writes change them, so a later query sees what an earlier write did. Actions such as writes,
 * page openings and probe starts and stops are also logged as text in one list, which lets a test
 * check their order across kinds; plain queries leave no trace there. Ducking events go the other
 * way, pushed by the test into the streams handed out earlier.
 */
#pragma once

// A scripted audio-health access for timelines on the fake clock: the test sets what the system
// shows (endpoints, consent, counters, probe levels, the ducking preference) and how writes
// behave, and reads back what was asked of it. Every call answers at once.

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/native/native_bridge.hpp"
#include "app/voice/voice_health_io.hpp"

namespace orvel::voice::testing {

class ScriptedHealth final : public HealthIo {
 public:
  // The two timeouts throw the same error and differ only in whether the device changed, so code
  // under test can tell them apart only by reading the endpoint again. The last outcome throws a
  // NativeError and changes nothing.
  enum class WriteOutcome { lands, timesOutButLands, timesOut, fails };

  std::map<std::string, native::EndpointHealth> capture;   // microphones by id
  std::map<std::string, native::EndpointHealth> playback;  // playback devices by id
  native::Consent consentNow;
  // Holds the total frames and the current silent run, in that order; nullopt until the test sets
  // it or first calls count().
  std::optional<std::pair<std::int64_t, std::int64_t>> counters;
  std::vector<native::ProbeLevel> probeLevels;
  std::optional<std::int64_t> ducking = 1;
  std::optional<std::string> defaultInput;
  std::optional<std::string> defaultOutput;
  WriteOutcome writes = WriteOutcome::lands;
  bool probeFails = false;
  // Set: a probe takes 100 ms on this clock to start.
  platform::Clock* slowProbe = nullptr;

  std::vector<std::string> calls;  // "setMute mic 0", "openPage soundControlPanel", "probeStart 0 mic", ...
  std::vector<native::Stream<bool>> duckStreams;
  int probesRunning = 0;

  void duck(bool ducked) {
    // Every stream handed out by ducks() is kept here, so several listeners hear the same event;
    // closed ones are passed over.
    for (auto& s : duckStreams)
      if (s.open()) s.push(ducked);
  }
  // Frames grow by `frames`, with `silentRun` frames without signal in a row.
  void count(std::int64_t frames, std::int64_t silentRun = 0) {
    // The first number adds up while the second is replaced: count(480) and then count(480, 480)
    // leave {960, 480}, and another count(480) leaves {1440, 0}.
    if (!counters) counters = std::pair<std::int64_t, std::int64_t>{0, 0};
    counters->first += frames;
    counters->second = silentRun;
  }

  native::Consent consent() override { return consentNow; }
  QCoro::Task<std::vector<native::ProbeLevel>> probeStart(bool includeHandsFree,
                                                          std::vector<std::string> exclude) override {
    // Logged before the wait and the failure, so a test sees a start that is still pending or that
    // fails. The hands-free flag is only logged and filters nothing.
    std::string call = "probeStart " + std::to_string(includeHandsFree);
    for (const auto& e : exclude) call += " " + e;
    calls.push_back(call);
    if (slowProbe) co_await slowProbe->sleep(platform::Millis(100));
    if (probeFails) throw std::runtime_error("no probe");
    // Raised only after the wait and the failure check, so probeRead() stays empty until a probe
    // has really started.
    ++probesRunning;
    std::vector<native::ProbeLevel> start;
    for (const auto& l : probeLevels) {
      if (std::find(exclude.begin(), exclude.end(), l.id) != exclude.end()) continue;
      // Only the identity is copied and the other fields keep their defaults; levels come from
      // probeRead(), which returns the whole scripted list, excluded devices included.
      start.push_back(native::ProbeLevel{.id = l.id, .name = l.name, .bluetooth = l.bluetooth});
    }
    co_return start;
  }
  std::vector<native::ProbeLevel> probeRead() override { return probesRunning ? probeLevels : std::vector<native::ProbeLevel>{}; }
  QCoro::Task<> probeStop() override {
    calls.push_back("probeStop");
    // Set to zero instead of counted down, so one stop ends however many starts came before it.
    probesRunning = 0;
    co_return;
  }
  QCoro::Task<std::optional<native::EndpointHealth>> endpointHealth(std::string id, bool isCapture) override {
    const auto& map = isCapture ? capture : playback;
    const auto it = map.find(id);
    if (it == map.end()) co_return std::nullopt;
    co_return it->second;
  }
  QCoro::Task<std::vector<native::EndpointHealth>> captureEndpoints() override {
    std::vector<native::EndpointHealth> out;
    for (const auto& [id, e] : capture) out.push_back(e);
    co_return out;
  }
  std::optional<std::pair<std::int64_t, std::int64_t>> captureHealth() override { return counters; }
  native::Stream<bool> ducks() override {
    native::Stream<bool> stream;
    duckStreams.push_back(stream);
    return stream;
  }
  void openPage(native::SystemPage page) override {
    calls.push_back(std::string("openPage ") + (page == native::SystemPage::micPrivacy ? "micPrivacy"
                                                : page == native::SystemPage::sound   ? "sound"
                                                                                      : "soundControlPanel"));
  }
  QCoro::Task<std::optional<std::string>> defaultInputDevice() override {
    co_return std::optional<std::string>(defaultInput);  // a copy: co_return moves from lvalues
  }
  QCoro::Task<std::optional<std::string>> defaultOutputDevice() override { co_return std::optional<std::string>(defaultOutput); }

  QCoro::Task<std::optional<settings::EndpointState>> endpoint(std::string id,
                                                               bool isCapture) override {
    const auto& map = isCapture ? capture : playback;
    const auto it = map.find(id);
    if (it == map.end()) co_return std::nullopt;
    co_return settings::EndpointState{it->second.muted, it->second.volume};
  }
  QCoro::Task<> setMute(std::string id, bool muted) override {
    calls.push_back("setMute " + id + " " + std::to_string(muted));
    write([&](native::EndpointHealth& e) { e.muted = muted; }, id);
    co_return;
  }
  QCoro::Task<> setVolume(std::string id, double scalar) override {
    // std::to_string writes six decimals, so 0.5 is logged as "0.500000" and expected strings must
    // match that.
    calls.push_back("setVolume " + id + " " + std::to_string(scalar));
    write([&](native::EndpointHealth& e) { e.volume = scalar; }, id);
    co_return;
  }
  std::optional<std::int64_t> duckingPreference() override { return ducking; }
  QCoro::Task<> setDuckingPreference(std::optional<std::int64_t> value) override {
    calls.push_back("setDuckingPreference " + (value ? std::to_string(*value) : std::string("none")));
    ducking = value;
    co_return;
  }

 private:
  template <class F>
  void write(F&& change, const std::string& id) {
    // Runs after the caller has logged the attempt, so refused writes appear in the log too.
    if (writes == WriteOutcome::fails) throw native::NativeError("access denied");
    if (writes != WriteOutcome::timesOut) {
      // The contains() check keeps operator[] from creating a device for an unknown id; such a
      // write changes nothing but still ends in the scripted outcome. An id present in both maps
      // is changed in both.
      if (capture.contains(id)) change(capture[id]);
      if (playback.contains(id)) change(playback[id]);
    }
    // Thrown last, after any change has been made, so that timesOutButLands leaves the new value
    // behind.
    if (writes != WriteOutcome::lands) throw native::EndpointTimeout();
  }
};

}  // namespace orvel::voice::testing
