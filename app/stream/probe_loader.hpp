#pragma once

// Which codecs this PC encodes and decodes is known only to the helper's `probe`. The loader asks
// once after start-up and, after a failure, once more: on joining voice or 30 s later, whichever
// comes first. `chooseCodec` picks the codec of the user's own stream from that and the viewers.

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/platform/clock.hpp"
#include "app/stream/helper_process.hpp"
#include "proto/helper_lines.hpp"

namespace orvel::stream {

class ProbeLoader : public std::enable_shared_from_this<ProbeLoader> {
 public:
  static constexpr platform::Millis kRetryAfter{30000};

  using OnProbe = std::function<void(const std::optional<proto::Probe>&)>;

  ProbeLoader(std::shared_ptr<HelperLauncher> launcher, platform::Clock& clock, OnProbe onProbe)
      : launcher_(std::move(launcher)), clock_(clock), onProbe_(std::move(onProbe)) {}

  // The first attempt; completes when it has finished. Does nothing once one was made.
  QCoro::Task<> start();
  // The call became connected or resuming: the second attempt after a failed first one.
  void voiceJoined();
  // The app quits: no attempt follows and the one under way ends without a result.
  void stop();

  const std::optional<proto::Probe>& result() const { return result_; }
  int attempts() const { return attempts_; }
  bool running() const { return running_; }

 private:
  QCoro::Task<> attempt();

  std::shared_ptr<HelperLauncher> launcher_;
  platform::Clock& clock_;
  OnProbe onProbe_;
  std::optional<proto::Probe> result_;
  int attempts_ = 0;
  bool running_ = false;
  bool stopped_ = false;
  platform::Timer retry_;
};

// `probe` through the launcher (its one line, at most 10 s); none when it gives no readable line.
QCoro::Task<std::optional<proto::Probe>> loadProbe(HelperLauncher& launcher);

// "stream probe: encoders (h264), decoders (h264, av1)"
std::string probeLine(const proto::Probe& probe);

// AV1 when the encoders hold it and every viewer decodes it (also with no viewers); else H.264.
proto::VideoCodec chooseCodec(const std::vector<proto::VideoCodec>& encoders,
                              const std::vector<std::vector<proto::VideoCodec>>& decoders);

}  // namespace orvel::stream
