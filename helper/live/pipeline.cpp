/*
 * Builds a live stream's pipeline from the source to the pump and takes it down again. Starting
 * resolves the source to a capture target, opening a test window when one is asked for, then
 * starts the encode chain, a watcher for the capture's closing, and the pump that takes the
 * encoder's units. What must outlast the start is kept in the StreamState, while the threads get
 * their own channel ends and shared counters. A failed step returns an error text instead of the
 * state. Stopping works on the same state and depends on its order.
 */
#include "helper/live/pipeline.hpp"

#include <unistd.h>

#include <algorithm>
#include <limits>

#include "base/log.hpp"
#include "helper/live/sync_marks.hpp"
#include "media/unit_pump.hpp"
#include "media/encode_chain.hpp"
#include "helper/sources/desktop.hpp"

namespace orvel::helper::live {

namespace {

void log(base::LogLevel level, std::string_view message,
         std::initializer_list<base::LogField> fields = {}) {
  base::logEvent(level, kLiveTarget, message, fields);
}

// Clamps before the cast, which alone would wrap: -5 becomes 0 here, not 4294967291.
std::uint32_t u32Of(std::int64_t value) {
  return static_cast<std::uint32_t>(
      std::clamp<std::int64_t>(value, 0, std::numeric_limits<std::uint32_t>::max()));
}

// A sending end whose receiver is already gone: later sends are lost without a word.
template <class T>
base::Sender<T> closedSender() {
  // Assigning the result over a sender in the state drops the state's hold on the real channel and
  // leaves a valid object in its place.
  auto [tx, rx] = base::makeChannel<T>();
  rx.close();
  return tx;
}

// The wait for one step: the budget, cut to the time left before the deadline and never negative.
// With a budget of 1000 ms and 300 ms left it gives 300 ms, with the deadline past 0, and without
// a deadline the full 1000 ms.
std::chrono::milliseconds limitOf(std::optional<std::chrono::steady_clock::time_point> deadline,
                                  std::chrono::milliseconds budget) {
  if (!deadline) return budget;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      *deadline - std::chrono::steady_clock::now());
  return std::clamp(left, std::chrono::milliseconds(0), budget);
}

// The capture's target and the source record, with the test source opened when it is one.
base::Result<media::CaptureTarget> checkSource(const sources::SourceId& id, StreamState& state) {
  if (const auto* window = std::get_if<sources::WindowSource>(&id)) {
    // The handle is looked up in the window list at the start: a match supplies the title and size
    // for the record, and no match is an error rather than a capture of a stale id.
    for (const auto& info : sources::listWindows()) {
      if (info.handle != window->handle) continue;
      state.source = {.title = info.title,
                      .exe = info.exe,
                      .handle = info.handle,
                      .pid = info.pid,
                      .width = u32Of(info.width),
                      .height = u32Of(info.height),
                      .screen = false};
      return media::CaptureTarget::window(static_cast<std::uint32_t>(info.handle));
    }
    return base::Error{"the window to stream is gone"};
  }
  if (const auto* monitor = std::get_if<sources::MonitorSource>(&id)) {
    for (const auto& info : sources::listMonitors()) {
      if (info.index != monitor->index) continue;
      state.source = {.title = info.title,
                      .exe = std::nullopt,
                      .handle = static_cast<std::int64_t>(info.handle),
                      .pid = std::nullopt,
                      .width = info.width,
                      .height = info.height,
                      .screen = true};
      return media::CaptureTarget::monitor(static_cast<std::uint32_t>(info.handle));
    }
    return base::Error{"that screen is not there any more"};
  }
  // Only the test pattern is left here; std::get would throw if the id gained another kind without
  // a branch above.
  const auto& test = std::get<sources::TestPatternSource>(id);
  constexpr auto kMax = static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());
  if (test.width > kMax || test.height > kMax) return base::Error{"the test pattern is too large"};
  std::uint32_t window = 0;
  switch (test.kind) {
    case sources::TestPatternKind::plain: {
      auto opened = media::openTestWindowCapture(test.width, test.height);
      if (!opened) return base::Error{opened.error()};
      state.testWindow = opened.take();
      window = state.testWindow->window();
      break;
    }
    case sources::TestPatternKind::noise: {
      auto opened = openNoiseSource(test.width, test.height);
      if (!opened) return base::Error{opened.error()};
      state.noiseSource = opened.take();
      window = state.noiseSource->window();
      break;
    }
    case sources::TestPatternKind::syncMarks: {
      // Fixed before the window opens and copied into the painter, which then measures its frames
      // from the same instant as the tone thread.
      const auto epoch = markEpoch();
      auto opened = openNoiseTestSource(
          test.width, test.height, "marks",
          [epoch](std::uint32_t* pixels, std::size_t length, std::uint32_t width, std::uint32_t frame) {
            drawSyncMark(pixels, length, width, frame, std::chrono::steady_clock::now() - epoch);
          });
      if (!opened) return base::Error{opened.error()};
      state.noiseSource = opened.take();
      window = state.noiseSource->window();
      state.syncMarksSource = true;
      break;
    }
  }
  state.source = {.title = "Test pattern",
                  .exe = std::nullopt,
                  .handle = window,
                  .pid = static_cast<std::uint32_t>(::getpid()),
                  .width = test.width,
                  .height = test.height,
                  .screen = false};
  return media::CaptureTarget::window(window);
}

}  // namespace

base::Result<std::unique_ptr<StreamState>> startPipeline(const sources::SourceId& source,
                                                         const proto::ToLiveStart& start,
                                                         std::uint32_t appPid,
                                                         base::Sender<LiveEvent> events) {
  auto state = std::make_unique<StreamState>();
  state->appPid = appPid;
  state->quality = liveQualityOf(start.quality);
  state->events = events;

  auto target = checkSource(source, *state);
  if (!target) return base::Error{target.error()};

  const std::uint32_t fps = std::max<std::uint32_t>(state->quality.fps, 1);
  // The encoder starts at the lower of the quality's cap and the start ceiling; the pump below
  // still gets the full cap as its upload limit.
  const std::uint32_t targetKbps = std::min(state->quality.maxKbps, media::kStartKbpsCeiling);
  const bool autoEncoder = start.encoder == proto::StreamEncoder::auto_;
  if (start.encoder == proto::StreamEncoder::x264 && start.codec == VideoCodec::av1) {
    log(base::LogLevel::info, "live: x264 encodes H.264 only", {{"asked", "av1"}});
  }
  // AV1 needs both the automatic encoder choice and a request for it; every other combination gets
  // H.264.
  state->wantedCodec = autoEncoder && start.codec == VideoCodec::av1 ? VideoCodec::av1 : VideoCodec::h264;
  const media::Ceiling ceiling = media::ceilingForMaxHeight(start.quality.maxHeight);
  auto chain = media::startEncodeChain({.target = target.value(),
                                        .fps = fps,
                                        .bitrate = media::kbpsToBps(targetKbps),
                                        .codec = state->wantedCodec,
                                        .x264 = !autoEncoder,
                                        .ceiling = ceiling,
                                        .logTarget = kLiveTarget});
  if (!chain) return base::Error{chain.error()};
  state->capture = std::move(chain.value().capture);
  state->captureStats = std::move(chain.value().captureStats);
  state->encodeStats = std::move(chain.value().encodeStats);
  state->encodeThread = std::move(chain.value().encodeThread);
  // Copied before the move below, because the state and the pump each need a sender to the
  // encoder.
  state->encoderCommands = chain.value().encoderCommands;
  state->encoderIsX264 = chain.value().encoderIsX264;
  auto commandsTx = std::move(chain.value().encoderCommands);
  auto unitsRx = std::move(chain.value().units);
  auto closedRx = std::move(chain.value().closed);

  {
    auto closed = std::make_shared<base::Receiver<media::CaptureClosed>>(std::move(closedRx));
    auto watcher = LiveThread::start("orvel-capture-events", [closed, events]() mutable {
      // Only a received close notice sends SourceEnded; a channel that ends without one lets the
      // thread finish silently.
      if (closed->recv()) events.send(LiveEvent{SourceEnded{}});
    });
    if (!watcher) return base::Error{"capture events thread: " + watcher.error()};
    // Not joined: it ends with the capture.
  }

  state->sendStats = std::make_shared<SendStats>();
  // Stored before the pump starts, so the counters already hold the start rate when its thread
  // first sees them.
  state->sendStats->targetKbps.store(targetKbps);
  // The pump's two ends are the session's events.
  auto pump = media::startUnitPump({
      .units = std::move(unitsRx),
      .encoderCommands = commandsTx,
      .encodeStats = state->encodeStats,
      .sendStats = state->sendStats,
      .uploadCapKbps = state->quality.maxKbps,
      .encoderStopped = [events]() mutable { events.send(LiveEvent{EncoderStopped{}}); },
      .codecSwitched = [events]() mutable { events.send(LiveEvent{CodecSwitched{}}); },
      .logTarget = kLiveTarget});
  if (!pump) return base::Error{"pump thread: " + pump.error()};
  state->pumpThread = std::move(pump.value().thread);
  state->pumpControl = std::move(pump.value().control);

  if (!media::adaptEnabled()) {
    log(base::LogLevel::info, "live: GPU adapt off (ORVEL_NO_ADAPT=1)");
  } else {
    state->ladder = media::createFpsLadder(fps, ceiling);
  }
  // Taken last, so that the first tick's interval leaves out the time spent on starting.
  state->lastTick = std::chrono::steady_clock::now();
  return state;
}

void stopPipeline(StreamState& state, std::optional<std::chrono::steady_clock::time_point> deadline,
                  std::chrono::milliseconds budget) {
  // Replacing the sender closes the control channel, which ends the pump silently, so a requested
  // stop is not reported as a stopped encoder.
  state.pumpControl = closedSender<PumpCommand>();
  // The limit is worked out anew for each join. With a budget of 1000 ms and a deadline 1500 ms
  // away, a pump that uses its full 1000 ms leaves the encode thread at most 500 ms.
  if (state.pumpThread.running() && !state.pumpThread.joinUntil(limitOf(deadline, budget))) {
    log(base::LogLevel::warn, "live: the pump did not end in time");
  }
  // The capture is closed while the test window it takes pictures from still exists; only then may
  // the window go.
  if (state.capture) {
    state.capture->closeCaptureSession();
    state.capture.reset();
  }
  state.noiseSource.reset();
  state.testWindow.reset();
  // Gives up the state's own command sender before the wait for the encode thread.
  state.encoderCommands = closedSender<media::EncoderCommand>();
  if (state.encodeThread.running() && !state.encodeThread.joinUntil(limitOf(deadline, budget))) {
    log(base::LogLevel::warn, "live: the encode thread did not end in time");
  }
}

}  // namespace orvel::helper::live
