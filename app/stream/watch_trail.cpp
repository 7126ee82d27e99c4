/*
 * Turns the status and net lines of one watch into text lines and reports. Each status adds a
 * sample to two running spans, one for the current line and one for the current report, and net
 * lines join both. No timer runs here: a line closes when a status arrives late enough after the
 * line's start, and a full set of lines goes out as a report part. Finishing closes the partly
 * filled line, decides whether a last report is due, and makes later statuses count for nothing.
 */
#include "app/stream/watch_trail.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>

namespace orvel::stream {

namespace {

// The buffer bounds the result to 63 characters; a longer number is cut, not overrun.
std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

double mean(const std::vector<double>& values) {
  if (values.empty()) return 0;
  return std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
}

// Nearest rank: the value at position ceil(p * n) in sorted order. Ten values give index 0 for p
// 0.1 and index 8 for p 0.9. The vector is taken by value, so sorting leaves the caller's samples
// in arrival order.
double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto n = static_cast<std::int64_t>(values.size());
  auto index = static_cast<std::int64_t>(std::ceil(p * static_cast<double>(n))) - 1;
  // A p of 0 would give index -1, so the index is held inside the vector.
  index = std::clamp<std::int64_t>(index, 0, n - 1);
  return values[static_cast<std::size_t>(index)];
}

// `packets` is taken as not including the lost ones, so the total is the sum of both: 980 and 20
// give 2.0.
double lossPercent(std::uint64_t packets, std::uint64_t lost) {
  if (packets + lost == 0) return 0;
  return static_cast<double>(lost) * 100.0 / static_cast<double>(packets + lost);
}

std::string codecText(proto::VideoCodec codec) {
  switch (codec) {
    case proto::VideoCodec::h264:
      return "h264";
    case proto::VideoCodec::av1:
      return "av1";
    case proto::VideoCodec::unknown:
      break;
  }
  return "?";
}

std::string decoderText(proto::RunningDecoder decoder) {
  switch (decoder) {
    case proto::RunningDecoder::gpu:
      return "gpu";
    case proto::RunningDecoder::cpu:
      return "cpu";
    case proto::RunningDecoder::unknown:
      break;
  }
  return "?";
}

std::string routeText(const proto::FromWatchNet& net) {
  std::string text = net.route.value_or("-");
  if (net.relay) text += "/" + *net.relay;
  return text;
}

struct NetSums {
  std::uint64_t packets = 0;
  std::uint64_t lost = 0;
  std::uint64_t nacks = 0;
  std::uint64_t plis = 0;
  std::uint64_t afterGap = 0;
  std::uint32_t maxLag = 0;
  std::uint32_t maxHandle = 0;
};

// Counters are added up, so each net line must carry the counts of its own interval and not
// running totals. The two window times are maxima. An empty list gives zeros.
NetSums sums(const std::vector<proto::FromWatchNet>& nets) {
  NetSums s;
  for (const auto& net : nets) {
    s.packets += net.packets;
    s.lost += net.lost;
    s.nacks += net.nacks;
    s.plis += net.plis;
    s.afterGap += net.afterGap;
    s.maxLag = std::max(s.maxLag, net.windowLagMs);
    s.maxHandle = std::max(s.maxHandle, net.windowHandleMs);
  }
  return s;
}

// Needs at least one net line because it reads the last one. Counts cover the whole list, while
// jitter, buffer, round trip, route and network are those of the newest line.
std::string networkWords(const std::vector<proto::FromWatchNet>& nets) {
  const NetSums s = sums(nets);
  const auto& last = nets.back();
  std::string text = "pkts " + std::to_string(s.packets) + " lost " + std::to_string(s.lost) +
                     " (" + fixed(lossPercent(s.packets, s.lost), 1) + "%) nack " +
                     std::to_string(s.nacks) + " pli " + std::to_string(s.plis) + " jit " +
                     fixed(last.jitterMs, 1);
  if (last.bufferMs) text += " buf " + fixed(*last.bufferMs, 0);
  if (last.rttMs) text += " rtt " + fixed(*last.rttMs, 0);
  text += " " + routeText(last) + " " + last.network.value_or("-");
  text += " gap " + std::to_string(s.afterGap) + " win " + std::to_string(s.maxLag) + "/" +
          std::to_string(s.maxHandle);
  return text;
}

// The first `limit` code points of a UTF-8 text.
std::string cutCodePoints(const std::string& text, std::size_t limit) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character and are not counted, so a cut falls just
    // before a lead byte and never splits a character.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (count == limit) return text.substr(0, i);
    ++count;
  }
  return text;
}

}  // namespace

std::string WatchTrail::clockText(Micros duration) {
  // Wall-clock time can be set back, so a negative duration shows as 00:00. Parts of a second are
  // dropped: 59,999,999 gives 00:59.
  const std::int64_t total = std::max<std::int64_t>(0, duration / 1'000'000);
  const std::int64_t hours = total / 3600;
  const auto two = [](std::int64_t v) { return (v < 10 ? "0" : "") + std::to_string(v); };
  const std::string minutesSeconds = two((total / 60) % 60) + ":" + two(total % 60);
  return hours >= 1 ? std::to_string(hours) + ":" + minutesSeconds : minutesSeconds;
}

void WatchTrail::status(Micros now, const proto::FromWatchStatus& status) {
  if (finished_) return;
  // All three periods begin with the first status, so the time spent opening the viewer is not
  // counted.
  if (!watchStart_) watchStart_ = now;
  if (!lineStart_) lineStart_ = now;
  if (!reportStart_) reportStart_ = now;
  lastStatusAt_ = now;
  lastStatus_ = status;

  // The viewer reports a running total, of which only the growth is added. The first status just
  // sets the base, and a smaller total is taken as a restarted counter: totals of 5, 7 and 1 add
  // 0, 2 and 1.
  std::int64_t increment = 0;
  if (previousFreezes_) {
    increment = status.freezes >= *previousFreezes_
                    ? static_cast<std::int64_t>(status.freezes - *previousFreezes_)
                    : static_cast<std::int64_t>(status.freezes);
  }
  previousFreezes_ = status.freezes;

  // Bitrate is averaged over every sample, but the frame rate only over samples with frames, so a
  // wait without a picture does not pull it down.
  for (Span* span : {&line_, &report_}) {
    ++span->samples;
    span->kbpsSum += status.kbps;
    span->freezes += increment;
    if (status.frames > 0) span->fps.push_back(status.fps);
  }
  if (status.frames > 0) {
    // This one stays for the whole watch and decides in `finish` whether a report is due;
    // `periodPicture_` starts again after each report.
    if (!firstPicture_) firstPicture_ = now;
    if (!periodPicture_) periodPicture_ = now;
  }
  // The next line starts at this status, not at a fixed ten-second grid. After a long silence one
  // long line is written instead of several empty ones.
  if (now - *lineStart_ >= kLineEvery) {
    closeLine(now);
    lineStart_ = now;
    if (lines_.size() >= kLinesPerPart) sendReport(now, std::nullopt);
  }
}

void WatchTrail::net(const proto::FromWatchNet& net) {
  line_.nets.push_back(net);
  report_.nets.push_back(net);
}

void WatchTrail::closeLine(Micros now) {
  // The offset counts from the start of the watch, so it runs on across report parts.
  std::string text = "+" + clockText(now - watchStart_.value_or(now));
  if (!line_.fps.empty()) {
    text += " fps " + fixed(mean(line_.fps), 1) + " min " +
            fixed(*std::min_element(line_.fps.begin(), line_.fps.end()), 1);
  } else {
    text += " no picture";
  }
  // The divisor is at least 1 to rule out a division by zero; the integer division drops the
  // fraction.
  text += " kbps " + std::to_string(line_.kbpsSum / std::max<std::int64_t>(line_.samples, 1));
  text += " freezes +" + std::to_string(line_.freezes);
  if (lastStatus_ && lastStatus_->width > 0) {
    text += " " + std::to_string(lastStatus_->width) + "x" + std::to_string(lastStatus_->height);
    if (lastStatus_->codec) text += " " + codecText(*lastStatus_->codec);
    if (lastStatus_->decoder) text += " " + decoderText(*lastStatus_->decoder);
  }
  if (!line_.nets.empty()) text += " | " + networkWords(line_.nets);
  text = cutCodePoints(text, kLineLimit);
  lines_.push_back(text);
  if (lineSink_) lineSink_(text);
  line_.clear();
}

// Judges the span of the current report, so it must run before that span is cleared. An empty
// result means the report reads "ok".
std::vector<std::string> WatchTrail::poorReasons() const {
  std::vector<std::string> reasons;
  if (report_.freezes >= 2) reasons.push_back("freezes " + std::to_string(report_.freezes));
  if (!report_.nets.empty()) {
    // The worst single net line decides, not the average, so a short burst of loss still shows in
    // a long, otherwise good report.
    double worst = 0;
    for (const auto& net : report_.nets)
      worst = std::max(worst, lossPercent(net.packets, net.lost));
    if (worst >= 2.0) reasons.push_back("loss " + fixed(worst, 1) + "%");
  }
  // Below ten samples the percentiles say too little. With a p90 of 60 the limit is 36, so a p10
  // of 30 counts as dips.
  if (report_.fps.size() >= 10) {
    const double p10 = percentile(report_.fps, 0.1);
    const double p90 = percentile(report_.fps, 0.9);
    if (p90 > 0 && p10 < 0.6 * p90)
      reasons.push_back("fps dips (p10 " + fixed(p10, 0) + " of " + fixed(p90, 0) + ")");
  }
  const NetSums s = sums(report_.nets);
  if (s.maxLag >= 250) reasons.push_back("window lag " + std::to_string(s.maxLag) + " ms");
  return reasons;
}

std::vector<std::string> WatchTrail::numberLines() const {
  std::vector<std::string> out;
  if (!report_.fps.empty()) {
    out.push_back("fps avg " + fixed(mean(report_.fps), 1) + ", p10 " +
                  fixed(percentile(report_.fps, 0.1), 1) + ", p90 " +
                  fixed(percentile(report_.fps, 0.9), 1) + ", min " +
                  fixed(*std::min_element(report_.fps.begin(), report_.fps.end()), 1) +
                  "; kbps avg " +
                  std::to_string(report_.kbpsSum / std::max<std::int64_t>(report_.samples, 1)) +
                  "; freezes " + std::to_string(report_.freezes));
  } else {
    out.push_back("no picture");
  }
  if (lastStatus_ && lastStatus_->width > 0)
    out.push_back("picture " + std::to_string(lastStatus_->width) + "x" +
                  std::to_string(lastStatus_->height));
  if (!report_.nets.empty()) {
    const NetSums s = sums(report_.nets);
    double worst = 0;
    double rttSum = 0;
    int rtts = 0;
    for (const auto& net : report_.nets) {
      worst = std::max(worst, lossPercent(net.packets, net.lost));
      // The round trip is averaged only over net lines that carry one; with none, a dash is
      // printed and nothing is divided by zero.
      if (net.rttMs) {
        rttSum += *net.rttMs;
        ++rtts;
      }
    }
    const auto& last = report_.nets.back();
    out.push_back(
        "net: lost " + std::to_string(s.lost) + " of " + std::to_string(s.packets + s.lost) + " (" +
        fixed(lossPercent(s.packets, s.lost), 1) + "%, worst 10 s " + fixed(worst, 1) +
        "%), nacks " + std::to_string(s.nacks) + ", plis " + std::to_string(s.plis) + ", rtt avg " +
        (rtts ? fixed(rttSum / rtts, 0) : std::string("-")) + " ms, route " + routeText(last) +
        ", network " + last.network.value_or("-") + ", after gap " + std::to_string(s.afterGap));
    out.push_back("window: lag max " + std::to_string(s.maxLag) + " ms, handle max " +
                  std::to_string(s.maxHandle) + " ms");
  }
  return out;
}

void WatchTrail::sendReport(Micros now, const std::optional<std::string>& reason) {
  // Only a watch that fits in one closing report goes without a part number. A report sent on the
  // way has no reason and is numbered, and so is the closing one after it.
  const bool partSuffix = parts_ > 0 || !reason;
  Micros picture = 0;
  // Runs from the period's first picture to the latest status, so gaps without frames in between
  // are included.
  if (lastStatusAt_ && periodPicture_) picture = *lastStatusAt_ - *periodPicture_;
  std::string header = "watching " + who_ + " " + clockText(now - reportStart_.value_or(now)) +
                       " (picture " + clockText(picture) + ")";
  if (partSuffix) header += ", part " + std::to_string(parts_ + 1);
  const auto poor = poorReasons();
  if (poor.empty()) {
    header += ": ok";
  } else {
    std::string joined;
    for (const auto& p : poor) joined += (joined.empty() ? "" : ", ") + p;
    header += ": poor (" + joined + ")";
  }
  if (reason) header += ", closed " + *reason;

  std::string message = header;
  for (const auto& line : numberLines()) message += "\n" + line;
  WatchReport report;
  report.message = std::move(message);
  report.lines = lines_;
  const std::string decoder =
      lastStatus_ && lastStatus_->decoder ? decoderText(*lastStatus_->decoder) : "-";
  const std::string codec =
      lastStatus_ && lastStatus_->codec ? codecText(*lastStatus_->codec) : "-";
  report.gpu = "decoder " + decoder + ", " + codec;

  // The report is complete by now, so the period's state is reset before the sink runs.
  // `previousFreezes_` and `lastStatus_` stay, so the next part counts freezes on from the same
  // total.
  ++parts_;
  lines_.clear();
  report_.clear();
  reportStart_ = now;
  periodPicture_.reset();
  if (reportSink_) reportSink_(report);
}

void WatchTrail::finish(Micros now, const std::string& reason) {
  if (finished_) return;
  // The last line may cover less than ten seconds, but needs at least one status.
  if (line_.samples >= 1) closeLine(now);
  Micros picture = 0;
  if (lastStatusAt_ && firstPicture_) picture = *lastStatusAt_ - *firstPicture_;
  // A watch with under 30 seconds of picture sends no report, unless an earlier part went out and
  // needs its closing one. Without lines since the last part there is nothing to send.
  if (!lines_.empty() && (picture >= kReportAfterPicture || parts_ > 0)) sendReport(now, reason);
  finished_ = true;
}

}  // namespace orvel::stream
