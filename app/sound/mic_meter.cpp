/*
 * Feeds the microphone meter and plays the test tone. A level source is a function that opens a
 * new stream on each call; the meter subscribes to it, smooths the levels, passes them to the clip
 * detector and emits changed. When a stream ends by itself the meter calls the source again, while
 * an error or a stop drops the source. The three source builders adapt a recording, a speaking
 * flag and the capture chain's state to that one stream type.
 */
#include "app/sound/mic_meter.hpp"

#include <algorithm>
#include <cmath>

#include "app/native/native_bridge.hpp"
#include "app/sound/note_renderer.hpp"

namespace orvel::sound {

using namespace std::chrono_literals;

bool ClipDetector::note(platform::Millis time, double level) {
  if (level >= -0.5) {
    times_.push_back(time);
    std::erase_if(times_, [&](platform::Millis t) { return t < time - 2s; });
    // Each loud level that finds more than four in the window moves the mark forward. Loud levels
    // at 0, 0.1, 0.2, 0.3 and 0.4 s set it at 0.4 s, and one more at 1 s moves it to 1 s.
    if (times_.size() > 4) clipSince_ = time;
  }
  // Checked only when a level arrives. Clearing the times as well means five new loud levels are
  // needed to set clipping again.
  if (clipSince_ && *clipSince_ < time - 5s) {
    clipSince_.reset();
    times_.clear();
  }
  return clipSince_.has_value();
}

MicMeter::~MicMeter() {
  dispose();
}

double MicMeter::fillOf(double level) {
  // NaN would pass through clamp unchanged, so it is handled first. Otherwise -60 gives 0, -30
  // gives 0.5 and 0 gives 1.
  if (std::isnan(level)) return 0;
  return std::clamp((level + 60.0) / 60.0, 0.0, 1.0);
}

void MicMeter::notify() {
  if (!disposed_) emit changed();
}

void MicMeter::start(LevelSource source) {
  if (subscription_) subscription_->cancel();
  subscription_.reset();
  source_ = std::move(source);
  error_.reset();
  level_ = -120;
  samples_ = 0;
  clip_ = ClipDetector();
  subscribe();
  notify();
}

void MicMeter::subscribe() {
  if (!source_ || disposed_) return;
  Stream<double> stream = source_();
  // Stored before listening, so that a callback which runs at once can clear it and is not
  // overwritten afterwards.
  subscription_ = stream;
  stream.listen(
      [this](double v) {
        ++samples_;
        // Rises at once but falls by at most 3 dB a sample: after -12, a run of -120 shows -15,
        // -18 and so on.
        level_ = std::max(v, level_ - 3.0);
        // Gets the raw level, since the slowly falling one would count a single peak several
        // times.
        clip_.note(clock_.now(), v);
        notify();
      },
      [this](std::exception_ptr error) {
        try {
          std::rethrow_exception(error);
        } catch (const std::exception& e) {
          error_ = e.what();
        } catch (...) {
          error_ = "unknown error";
        }
        subscription_.reset();
        // Dropping the source makes running() false and keeps the end handler from subscribing
        // again; the error text stays until the next start.
        source_ = nullptr;
        level_ = -120;
        notify();
      },
      [this] {
        subscription_.reset();
        if (source_ && !disposed_) subscribe();
      });
}

void MicMeter::stop() {
  if (!source_ && !subscription_) return;
  if (subscription_) subscription_->cancel();
  subscription_.reset();
  source_ = nullptr;
  level_ = -120;
  notify();
}

void MicMeter::dispose() {
  // Set before the cancel, so that a callback it may trigger neither emits nor subscribes again.
  disposed_ = true;
  if (subscription_) subscription_->cancel();
  subscription_.reset();
  source_ = nullptr;
}

MicMeter::LevelSource recorderLevels(std::shared_ptr<native::VoiceNotes> recorder,
                                     std::optional<std::string> deviceId) {
  return [recorder, deviceId] {
    Stream<double> out;
    auto recording = recorder->record(deviceId);
    // Shared by the callbacks and the cancel handler, so that the recorder is cancelled only while
    // this recording is still under way.
    auto ended = std::make_shared<bool>(false);
    recording.listen(
        [out, ended](native::NoteEvent e) mutable {
          if (const auto* level = std::get_if<native::NoteLevel>(&e)) {
            out.push(level->level);
          } else if (std::holds_alternative<native::NoteDone>(e)) {
            *ended = true;
          } else {
            *ended = true;
            out.fail(std::make_exception_ptr(MicCheckFailure(std::get<native::NoteFailed>(e).message)));
          }
        },
        [out, ended](std::exception_ptr error) mutable {
          *ended = true;
          std::string text = "unknown error";
          try {
            std::rethrow_exception(error);
          } catch (const std::exception& e) {
            text = e.what();
          } catch (...) {
          }
          out.fail(std::make_exception_ptr(MicCheckFailure(text)));
        },
        [out, ended]() mutable {
          *ended = true;
          out.end();
        });
    out.onCancel([recorder, recording, ended]() mutable {
      if (!*ended) recorder->cancel();
      recording.cancel();
    });
    return out;
  };
}

MicMeter::LevelSource speakingLevels(platform::Clock& clock, std::function<bool()> speaking) {
  // The clock is captured by reference and must outlive the source and its streams.
  return [&clock, speaking] {
    Stream<double> out;
    auto timer = std::make_shared<platform::Timer>(clock.startRepeating(
        50ms, [out, speaking]() mutable { out.push(speaking() ? -12.0 : -120.0); }));
    out.onCancel([timer] { timer->cancel(); });
    return out;
  };
}

MicMeter::LevelSource chainLevels(platform::Clock& clock,
                                  std::function<std::optional<native::CaptureState>()> state) {
  return [&clock, state] {
    Stream<double> out;
    auto previous = std::make_shared<std::optional<std::uint64_t>>();
    auto timer = std::make_shared<platform::Timer>(
        clock.startRepeating(50ms, [out, state, previous]() mutable {
          const auto s = state();
          double level = -120;
          if (s && s->installed) {
            // The peak hold counts only if the frame counter moved since the last tick, so a
            // stalled chain reads as -120. The first tick has no earlier count and also gives
            // -120.
            if (*previous && **previous != s->frames && std::isfinite(s->inPeakHoldDb))
              level = s->inPeakHoldDb;
            *previous = s->frames;
          }
          out.push(level);
        }));
    out.onCancel([timer] { timer->cancel(); });
    return out;
  };
}

const std::vector<std::int16_t>& NativeTestTone::samples() {
  static const std::vector<std::int16_t> tone = renderNotes(testToneNotes(), kTestToneGain);
  return tone;
}

QCoro::Task<> NativeTestTone::play(std::optional<std::string> deviceId, std::optional<std::string> deviceName) {
  std::optional<std::string> failure;
  try {
    // Only native errors are turned into TestToneFailure; other exceptions reach the caller as
    // they are.
    co_await native::testTonePlay(std::move(deviceId), std::move(deviceName), samples(), std::uint32_t{48000});
  } catch (const native::NativeError& e) {
    failure = e.what();
  }
  if (failure) throw TestToneFailure(*failure);
}

std::shared_ptr<TestTonePlayer> platformTestTone(const platform::Capabilities& caps,
                                                 const native::PttHook& hook) {
  if (!caps.deviceChoice || !caps.nativeLibrary || !hook.available()) return nullptr;
  return std::make_shared<NativeTestTone>();
}

}  // namespace orvel::sound
