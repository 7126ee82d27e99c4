/*
 * Runs a loop on its own thread that hands encoded units to a track's source and turns what the
 * track asks for into encoder commands. Each pass waits briefly for a unit, applies the queued
 * control commands, polls the source and delivers the unit last, so a unit meets the source and
 * codec those commands left. PumpRules makes the rate and keyframe decisions without touching a
 * channel; Pump does the sending and updates the shared SendStats.
 */
#include "media/unit_pump.hpp"

#include <algorithm>
#include <limits>

#include "base/log.hpp"

namespace orvel::media {

// Dividing the limit, not multiplying the input, keeps the test itself from overflowing: 4294967
// gives 4294967000, 4294968 gives 4294967295.
std::uint32_t kbpsToBps(std::uint64_t kbps) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  return kbps > kMax / 1000 ? static_cast<std::uint32_t>(kMax) : static_cast<std::uint32_t>(kbps * 1000);
}

// Until a network rate is known, a cap of 8000 yields the 5000 ceiling. Afterwards the ceiling no
// longer counts: cap 8000 with network 6500 yields 6500. The floor is applied last, so it also
// outranks a cap below 300.
std::uint32_t PumpRules::targetFor(std::uint32_t cap) const {
  if (!network_) return std::min(cap, kStartKbpsCeiling);
  const std::uint64_t lower = std::min<std::uint64_t>(cap, *network_);
  return static_cast<std::uint32_t>(std::max<std::uint64_t>(kNetworkFloorKbps, lower));
}

std::uint32_t PumpRules::uploadCap(std::uint32_t capKbps) {
  cap_ = capKbps;
  target_ = targetFor(cap_);
  return target_;
}

// The rate is stored even when the target stays the same, because a later uploadCap() computes
// from it. With cap 3000, going from 4000000 to 5000000 bps returns nothing.
std::optional<std::uint32_t> PumpRules::networkRate(std::uint64_t bps) {
  network_ = bps / 1000;
  const std::uint32_t next = targetFor(cap_);
  if (next == target_) return std::nullopt;
  target_ = next;
  return next;
}

bool PumpRules::keyframeRequest(std::chrono::steady_clock::time_point now) {
  if (lastForced_ && now - *lastForced_ < std::chrono::seconds(1)) return false;
  lastForced_ = now;
  return true;
}

namespace {

class Pump {
 public:
  Pump(UnitPumpParts parts, base::Receiver<PumpCommand> control)
      : parts_(std::move(parts)),
        control_(std::move(control)),
        rules_(parts_.uploadCapKbps, parts_.sendStats->targetKbps.load()),
        started_(std::chrono::steady_clock::now()) {}

  void run() {
    for (;;) {
      auto unit = parts_.units.recvFor(kPumpReceiveLimit);
      if (!unit && parts_.units.ended()) {
        if (parts_.encoderStopped) parts_.encoderStopped();
        return;
      }
      if (!drainControl()) return;  // the session closed the control channel
      // Without a source the unit is dropped, not kept for a later attach.
      if (!source_) continue;
      takeRequests();
      if (!unit) continue;
      deliver(*unit);
    }
  }

 private:
  // False once the control channel is closed.
  bool drainControl() {
    for (;;) {
      auto command = control_.tryRecv();
      // No command can mean an empty queue or a closed one; ended() tells them apart.
      if (!command) return !control_.ended();
      switch (command->kind) {
        case PumpCommand::Kind::uploadCap: {
          const std::uint32_t target = rules_.uploadCap(command->kbps);
          log(base::LogLevel::info, "live: new upload cap",
              {{"cap_kbps", command->kbps}, {"to_kbps", target}});
          setTarget(target);
          break;
        }
        case PumpCommand::Kind::attach:
          source_ = std::move(command->source);
          sourceCodec_ = command->codec;
          waitingForKeyframe_ = true;
          switchReported_ = false;
          break;
        case PumpCommand::Kind::detach:
          source_.reset();
          waitingForKeyframe_ = true;
          switchReported_ = false;
          break;
      }
    }
  }

  void setTarget(std::uint32_t kbps) {
    parts_.sendStats->targetKbps.store(kbps);
    parts_.encoderCommands.send(SetBitrate{kbpsToBps(kbps)});
  }

  // Needs a non-null source_, which run() checks first. The counter includes requests the
  // one-second rule refuses.
  void takeRequests() {
    if (source_->takeKeyframeRequest()) {
      parts_.sendStats->keyframeRequests.fetch_add(1);
      if (rules_.keyframeRequest(std::chrono::steady_clock::now())) {
        parts_.encoderCommands.send(RequestKeyframe{});
      }
    }
    const auto rate = source_->takeRateUpdate();
    if (!rate.updated) return;
    // Read before networkRate(), which overwrites the target.
    const std::uint32_t from = rules_.target();
    if (auto target = rules_.networkRate(rate.target_bitrate_bps)) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - started_)
                          .count();
      log(base::LogLevel::info, "live: rate change",
          {{"t_ms", static_cast<std::int64_t>(ms)},
           {"req_kbps", static_cast<std::uint64_t>(*rules_.network())},
           {"from_kbps", from},
           {"to_kbps", *target}});
      setTarget(*target);
    }
  }

  // After an encoder switch from H.264 to AV1 on an H.264 track, every AV1 unit is dropped, but
  // codecSwitched runs once; an attach or detach rearms it.
  void deliver(EncodedUnit& unit) {
    const auto codec = unit.codec == base::EncodedVideoCodec::AV1 ? VideoCodec::av1 : VideoCodec::h264;
    if (codec != sourceCodec_) {
      if (!switchReported_) {
        if (parts_.codecSwitched) parts_.codecSwitched();
        switchReported_ = true;
      }
      return;
    }
    if (!unit.keyframe && waitingForKeyframe_) return;
    unit.width = parts_.encodeStats->width.load();
    unit.height = parts_.encodeStats->height.load();
    if (source_->captureEncodedUnit(unit)) {
      parts_.sendStats->framesSent.fetch_add(1);
      parts_.sendStats->bytesSent.fetch_add(unit.size());
    }
    waitingForKeyframe_ = false;
  }

  void log(base::LogLevel level, std::string_view message,
           std::initializer_list<base::LogField> fields = {}) const {
    base::logEvent(level, parts_.logTarget, message, fields);
  }

  // Must stay declared before rules_: members initialise in declaration order, and rules_ reads
  // parts_ because the constructor's parameter is already moved from.
  UnitPumpParts parts_;
  base::Receiver<PumpCommand> control_;
  PumpRules rules_;
  std::chrono::steady_clock::time_point started_;
  std::shared_ptr<rtc::bridge::VideoTrackSource> source_;
  VideoCodec sourceCodec_ = VideoCodec::h264;
  bool waitingForKeyframe_ = true;
  bool switchReported_ = false;
};

}  // namespace

base::Result<RunningPump> startUnitPump(UnitPumpParts parts) {
  auto [controlTx, controlRx] = base::makeChannel<PumpCommand>();
  // The thread's lambda shares ownership, as RunningPump holds no pointer to the Pump.
  auto pump = std::make_shared<Pump>(std::move(parts), std::move(controlRx));
  auto thread = LiveThread::start("orvel-stream-pump", [pump] { pump->run(); });
  if (!thread) return base::Error{thread.error()};
  return RunningPump{.thread = thread.take(), .control = std::move(controlTx)};
}

}  // namespace orvel::media
