#pragma once

// The quality record of one watch: the viewer's status and net lines become one short line per
// ten seconds of watching, and the lines with a summary become a report to the server (the
// watch-report format), once at the end of a long enough watch and every 180 lines on the way.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "proto/helper_lines.hpp"

namespace orvel::stream {

// Local wall-clock time in microseconds.
using Micros = std::int64_t;

struct WatchReport {
  std::string message;
  std::vector<std::string> lines;
  std::string gpu;
  friend bool operator==(const WatchReport&, const WatchReport&) = default;
};

class WatchTrail {
 public:
  static constexpr Micros kLineEvery = 10'000'000;
  static constexpr std::size_t kLinesPerPart = 180;
  static constexpr Micros kReportAfterPicture = 30'000'000;
  static constexpr std::size_t kLineLimit = 300;

  WatchTrail(std::string who, std::function<void(const std::string&)> lineSink,
             std::function<void(const WatchReport&)> reportSink)
      : who_(std::move(who)), lineSink_(std::move(lineSink)), reportSink_(std::move(reportSink)) {}

  void status(Micros now, const proto::FromWatchStatus& status);
  // Added to both periods; the caller adds only while the trail is not finished.
  void net(const proto::FromWatchNet& net);
  void finish(Micros now, const std::string& reason);
  bool finished() const { return finished_; }

  const std::vector<std::string>& lines() const { return lines_; }
  int partsSent() const { return parts_; }

  // "1:02:03" with an hour, else "02:03".
  static std::string clockText(Micros duration);

 private:
  struct Span {
    std::vector<double> fps;
    std::int64_t kbpsSum = 0;
    std::int64_t samples = 0;
    std::int64_t freezes = 0;
    std::vector<proto::FromWatchNet> nets;
    void clear() { *this = Span{}; }
  };

  void closeLine(Micros now);
  void sendReport(Micros now, const std::optional<std::string>& reason);
  std::vector<std::string> poorReasons() const;
  std::vector<std::string> numberLines() const;

  std::string who_;
  std::function<void(const std::string&)> lineSink_;
  std::function<void(const WatchReport&)> reportSink_;
  std::optional<Micros> watchStart_;
  std::optional<Micros> lineStart_;
  std::optional<Micros> reportStart_;
  std::optional<Micros> firstPicture_;
  std::optional<Micros> periodPicture_;
  std::optional<Micros> lastStatusAt_;
  std::optional<std::uint64_t> previousFreezes_;
  std::optional<proto::FromWatchStatus> lastStatus_;
  Span line_;
  Span report_;
  std::vector<std::string> lines_;
  int parts_ = 0;
  bool finished_ = false;
};

}  // namespace orvel::stream
