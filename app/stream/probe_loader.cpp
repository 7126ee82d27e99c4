/*
 * Asks the helper once which codecs this PC can encode and decode, and picks a stream's codec from
 * such lists. ProbeLoader makes at most two attempts: start() the first, and voiceJoined() the
 * second, called on a voice join or by the retry timer, if the first gave nothing. Each finished
 * attempt reports through onProbe_ unless stop() came first.
 */
#include "app/stream/probe_loader.hpp"

#include <algorithm>

#include "app/log/logging.hpp"
#include "proto/json_text.hpp"

namespace orvel::stream {

namespace {

const log::Logger& probeLog() {
  static const log::Logger log("stream.probe");
  return log;
}

bool holds(const std::vector<proto::VideoCodec>& codecs, proto::VideoCodec codec) {
  return std::find(codecs.begin(), codecs.end(), codec) != codecs.end();
}

std::string codecList(const std::vector<proto::VideoCodec>& codecs) {
  std::string out = "(";
  for (std::size_t i = 0; i < codecs.size(); ++i) {
    if (i) out += ", ";
    out += proto::writeValue(codecs[i]).get<std::string>();
  }
  return out + ")";
}

}  // namespace

std::string probeLine(const proto::Probe& probe) {
  return "stream probe: encoders " + codecList(probe.encoders) + ", decoders " +
         codecList(probe.decoders);
}

// No output and unreadable output both give an empty result; only the unreadable one is logged
// here.
QCoro::Task<std::optional<proto::Probe>> loadProbe(HelperLauncher& launcher) {
  auto running = launcher.runOnce({"probe"});
  const std::optional<std::string> line = co_await std::move(running);
  if (!line) co_return std::nullopt;
  try {
    const proto::Json object = proto::parseJson(*line);
    if (!object.is_object()) proto::throwMismatch("an object", object);
    co_return proto::readValue<proto::Probe>(object);
  } catch (const std::exception& error) {
    probeLog().warning(std::string("probe output not understood: ") + error.what());
  }
  co_return std::nullopt;
}

// AV1 needs the encoder and every viewer. With viewers {h264, av1} and {h264} the answer is H264;
// with no viewers it rests on the encoder alone. A viewer with an empty list forces H264.
proto::VideoCodec chooseCodec(const std::vector<proto::VideoCodec>& encoders,
                              const std::vector<std::vector<proto::VideoCodec>>& decoders) {
  if (!holds(encoders, proto::VideoCodec::av1)) return proto::VideoCodec::h264;
  for (const auto& viewer : decoders)
    if (!holds(viewer, proto::VideoCodec::av1)) return proto::VideoCodec::h264;
  return proto::VideoCodec::av1;
}

QCoro::Task<> ProbeLoader::start() {
  if (attempts_ > 0 || running_ || stopped_) co_return;
  co_await attempt();
}

void ProbeLoader::voiceJoined() {
  // Exactly one finished attempt without a result lets this through, so a join before start() or
  // after the second attempt does nothing.
  if (attempts_ != 1 || running_ || result_ || stopped_) return;
  // The loader is passed as a parameter, not captured: the coroutine keeps its parameters, while
  // the lambda object is gone after this statement.
  [](std::shared_ptr<ProbeLoader> self) -> QCoro::Task<> {
    co_await self->attempt();
  }(shared_from_this());
}

void ProbeLoader::stop() {
  stopped_ = true;
  retry_.cancel();
  if (running_) launcher_->endRuns();
}

QCoro::Task<> ProbeLoader::attempt() {
  auto keep = shared_from_this();
  // A voice join may beat the timer; the pending retry is then no longer needed.
  retry_.cancel();
  running_ = true;
  ++attempts_;
  auto loading = loadProbe(*launcher_);
  std::optional<proto::Probe> result = co_await std::move(loading);
  running_ = false;
  // A quit's cut-off attempt says nothing about this PC.
  if (stopped_) co_return;
  result_ = result;
  probeLog().info(result_ ? probeLine(*result_) : "stream probe failed: no streaming for now");
  // Called for a failure too, with an empty result, and again after a second attempt.
  if (onProbe_) onProbe_(result_);
  if (!result_ && attempts_ == 1) {
    probeLog().info("stream probe failed; asking again on joining voice or in 30 s");
    // The loader owns the timer, so the callback holds it only weakly and does not keep it alive
    // for the delay.
    std::weak_ptr<ProbeLoader> weak = weak_from_this();
    retry_ = clock_.start(kRetryAfter, [weak] {
      if (auto self = weak.lock()) self->voiceJoined();
    });
  }
}

}  // namespace orvel::stream
