#pragma once

// The playback side of the sound server as a mixer: the sinks with their volume, the default
// sink, the sink inputs (sessions) with their process, and a peak meter on every sink and every
// sink input. The server's change events keep it up to date on the server's thread, so that a
// snapshot is read from memory. The watch starts with the first snapshot and ends once nobody
// asked for one for a while, so that no meter runs outside a call.

#include <pulse/pulseaudio.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "native/native_types.hpp"
#include "native/pulse_audio.hpp"

namespace orvel::native {

class MixerWatch {
 public:
  using Time = std::chrono::steady_clock::time_point;

  static MixerWatch& instance();
  ~MixerWatch();
  MixerWatch(const MixerWatch&) = delete;
  MixerWatch& operator=(const MixerWatch&) = delete;

  // Every sink with its sessions: volumes, the master volume in dB (in `masterPeak`) and the
  // peaks of the last moments. The first snapshot of a watch waits for the server's lists (at
  // most the server's time limit) and briefly for the meters' first readings; throws Failure
  // without a server.
  std::vector<AudioEndpointSnapshot> snapshot();
  // Ends the watch and its meters; the server's loop goes on.
  void shutdown();

 private:
  struct Meter;
  struct SinkRow {
    std::string name;
    std::string description;
    std::string monitor;
    std::string format;
    float volume = 0;
    float volumeDb = -120;
  };
  using InputRow = PulseSinkInput;
  struct Readings {
    std::deque<std::pair<Time, float>> recent;
    bool heard = false;
  };

  MixerWatch();

  // On the loop's lock.
  void start(pa_context* context, pa_mainloop_api* api);
  void stop();
  void track(pa_operation* operation);
  // Meters for rows without one; with `replaceBroken` also new ones for those that failed.
  void ensureMeters(bool replaceBroken);
  std::unique_ptr<Meter> makeMeter(bool input, std::uint32_t index, const std::string& source,
                                   std::uint32_t sink);
  static void dropMeter(Meter& meter);
  void takeSink(const pa_sink_info& info);
  void takeInput(const pa_sink_input_info& info);
  void listed(const std::string& failure);

  static void onEvent(pa_context* c, pa_subscription_event_type_t type, std::uint32_t index,
                      void* self);
  static void onServer(pa_context* c, const pa_server_info* info, void* self);
  static void onServerListed(pa_context* c, const pa_server_info* info, void* self);
  static void onSink(pa_context* c, const pa_sink_info* info, int eol, void* self);
  static void onSinksListed(pa_context* c, const pa_sink_info* info, int eol, void* self);
  static void onInput(pa_context* c, const pa_sink_input_info* info, int eol, void* self);
  static void onInputsListed(pa_context* c, const pa_sink_input_info* info, int eol, void* self);
  static void onIdleCheck(pa_mainloop_api* api, pa_time_event* event, const struct timeval* tv,
                          void* self);
  static void onMeterState(pa_stream* stream, void* meter);
  static void onMeterRead(pa_stream* stream, std::size_t bytes, void* meter);

  // Under the loop's lock.
  pa_context* context_ = nullptr;  // a reference of our own
  pa_mainloop_api* api_ = nullptr;
  pa_time_event* idleCheck_ = nullptr;
  std::vector<pa_operation*> operations_;
  std::map<std::uint32_t, std::unique_ptr<Meter>> sinkMeters_;
  std::map<std::uint32_t, std::unique_ptr<Meter>> inputMeters_;
  Time askedAt_{};

  // What a snapshot reads, under mutex_ (taken inside the loop's lock, never around it).
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::uint32_t, SinkRow> sinks_;
  std::map<std::uint32_t, InputRow> inputs_;
  std::string defaultSink_;
  int listsPending_ = 0;
  std::string listFailure_;
  std::map<std::uint32_t, Readings> sinkPeaks_;
  std::map<std::uint32_t, Readings> inputPeaks_;
};

}  // namespace orvel::native
