// The watch-report format: one line per ten seconds, the report at the end of a long enough
// watch and every 180 lines on the way, and the poor reasons at their thresholds.

#include "app/stream/watch_trail.hpp"

#include <gtest/gtest.h>

namespace orvel::stream {
namespace {

// Times are microseconds that the tests pass in themselves, so a watch of half an hour runs
// without waiting.
constexpr Micros kSecond = 1'000'000;

// The freezes argument is a running counter as the viewer would report it, not the number since
// the last status.
proto::FromWatchStatus picture(float fps = 60, std::uint64_t freezes = 0,
                               std::uint32_t kbps = 8000) {
  proto::FromWatchStatus s;
  s.width = 1920;
  s.height = 1080;
  s.fps = fps;
  s.kbps = kbps;
  s.frames = 100;
  s.freezes = freezes;
  s.codec = proto::VideoCodec::h264;
  s.decoder = proto::RunningDecoder::gpu;
  return s;
}

proto::FromWatchStatus noPicture() {
  proto::FromWatchStatus s;
  s.kbps = 0;
  return s;
}

// The packets figure leaves out the lost ones: 980 with 20 lost makes 1000 in all, which is a loss
// of 2.0%.
proto::FromWatchNet net(std::uint64_t packets, std::uint64_t lost, std::uint32_t lag = 12) {
  proto::FromWatchNet n;
  n.packets = packets;
  n.lost = lost;
  n.nacks = 2;
  n.plis = 1;
  // The fractions show the rounding in the expected line: 3.25 prints as 3.2, the buffer of 40.4
  // as 40 and the round trip of 20.6 as 21.
  n.jitterMs = 3.25f;
  n.afterGap = 1;
  n.windowLagMs = lag;
  n.windowHandleMs = 4;
  n.bufferMs = 40.4f;
  n.rttMs = 20.6f;
  n.route = "relay";
  n.relay = "udp";
  n.network = "wifi";
  return n;
}

// Collects what the trail writes and sends. The callbacks capture this and fill the two vectors,
// so the vectors are declared before the trail and outlive it, and a copied Trail would still
// write into the one it came from.
struct Trail {
  std::vector<std::string> lines;
  std::vector<WatchReport> reports;
  WatchTrail trail{"alice", [this](const std::string& l) { lines.push_back(l); },
                   [this](const WatchReport& r) { reports.push_back(r); }};
  // One status a second from `from` for `seconds` seconds.
  Micros feed(Micros from, int seconds, const proto::FromWatchStatus& status) {
    for (int i = 0; i < seconds; ++i) trail.status(from + i * kSecond, status);
    // The result is the first second not yet fed: feed(0, 10) sends 0 to 9 s and returns 10 s, so
    // chained calls neither repeat nor skip a second.
    return from + seconds * kSecond;
  }
};

TEST(WatchTrail, ALineEveryTenSecondsWithItsFiguresAndNetworkWords) {
  Trail t;
  t.feed(0, 10, picture(60));
  t.trail.net(net(1000, 10));
  // The status at 10 s closes the line and counts in it: ten samples of 60 and one of 50 give 650
  // / 11 = 59.1.
  t.trail.status(10 * kSecond, picture(50));
  ASSERT_EQ(t.lines.size(), 1u);
  EXPECT_EQ(t.lines[0],
            "+00:10 fps 59.1 min 50.0 kbps 8000 freezes +0 1920x1080 h264 gpu | pkts 1000 lost 10 "
            "(1.0%) nack 2 pli 1 jit 3.2 buf 40 rtt 21 relay/udp wifi gap 1 win 12/4");
}

TEST(WatchTrail, AWatchOfTwentyFiveSecondsSendsNoReportOneOfFortySendsOne) {
  {
    Trail t;
    // The last status is at 25 s. Lines fall at 10 s and 20 s, and finish writes the third from
    // the samples after 20 s.
    t.feed(0, 26, picture());
    t.trail.finish(26 * kSecond, "user");
    EXPECT_TRUE(t.reports.empty());
    EXPECT_EQ(t.lines.size(), 3u);
  }
  Trail t;
  // The status at 40 s has just closed the fourth line, so finish at 41 s has no samples left and
  // adds none. The picture time runs from the first picture to the last, 0 to 40 s, while the
  // watch time runs to finish.
  t.feed(0, 41, picture());
  t.trail.finish(41 * kSecond, "user");
  ASSERT_EQ(t.reports.size(), 1u);
  const auto& report = t.reports[0];
  EXPECT_EQ(report.message.substr(0, report.message.find('\n')),
            "watching alice 00:41 (picture 00:40): ok, closed user");
  EXPECT_EQ(report.message.substr(report.message.find('\n') + 1),
            "fps avg 60.0, p10 60.0, p90 60.0, min 60.0; kbps avg 8000; freezes 0\n"
            "picture 1920x1080");
  EXPECT_EQ(report.gpu, "decoder gpu, h264");
  EXPECT_EQ(report.lines.size(), 4u);
  // A finished trail ignores both a second finish and a late status, so the counts stay as they
  // were.
  t.trail.finish(50 * kSecond, "again");
  t.trail.status(51 * kSecond, picture());
  EXPECT_EQ(t.reports.size(), 1u);
  EXPECT_EQ(t.lines.size(), 4u);
}

TEST(WatchTrail, AFreezeCounterThatRestartsAddsItsNewValue) {
  Trail t;
  // The first value, 5, is only the baseline. Going to 7 adds 2, the fall to 1 is taken as a
  // restart and adds 1, and the repeated 1 adds nothing, which makes 3.
  t.trail.status(0, picture(60, 5));
  t.trail.status(kSecond, picture(60, 7));
  t.trail.status(2 * kSecond, picture(60, 1));
  t.trail.status(10 * kSecond, picture(60, 1));
  ASSERT_EQ(t.lines.size(), 1u);
  EXPECT_NE(t.lines[0].find(" freezes +3 "), std::string::npos) << t.lines[0];
}

TEST(WatchTrail, WithoutNetLinesThereIsNoNetworkPartAndWithoutPictureNoFigures) {
  Trail t;
  t.feed(0, 40, noPicture());
  t.trail.status(40 * kSecond, picture());
  t.feed(41 * kSecond, 40, picture());
  t.trail.finish(81 * kSecond, "no_picture");
  EXPECT_EQ(t.lines[0], "+00:10 no picture kbps 0 freezes +0");
  ASSERT_EQ(t.reports.size(), 1u);
  EXPECT_EQ(t.reports[0].message.find("net:"), std::string::npos);
  EXPECT_EQ(t.reports[0].message.find("window:"), std::string::npos);
  Trail none;
  none.feed(0, 10, noPicture());
  none.trail.status(10 * kSecond, noPicture());
  EXPECT_EQ(none.lines[0].find(" | "), std::string::npos);
}

TEST(WatchTrail, The180thLineSendsAPartAndTheEndSendsTheNext) {
  Trail t;
  Micros now = 0;
  while (t.lines.size() < 180) now = t.feed(now, 1, picture());
  ASSERT_EQ(t.reports.size(), 1u);
  const std::string first = t.reports[0].message.substr(0, t.reports[0].message.find('\n'));
  EXPECT_EQ(first, "watching alice 30:00 (picture 30:00), part 1: ok");
  EXPECT_EQ(t.reports[0].lines.size(), 180u);
  EXPECT_TRUE(t.trail.lines().empty());
  // The second part counts from the 1800 s line: finish at 1806 s gives 00:06, and pictures from
  // 1801 to 1805 s give 00:04. So short a stretch would send nothing as a first report, but goes
  // out here as part 2.
  now = t.feed(now, 5, picture());
  t.trail.finish(now, "stop");
  ASSERT_EQ(t.reports.size(), 2u);
  EXPECT_EQ(t.reports[1].message.substr(0, t.reports[1].message.find('\n')),
            "watching alice 00:06 (picture 00:04), part 2: ok, closed stop");
  EXPECT_EQ(WatchTrail::clockText(3723 * kSecond), "1:02:03");
}

// The poor reasons at their edges, each in a report of its own.
TEST(WatchTrail, PoorReasonsAtTheirThresholds) {
  const auto header = [](const WatchReport& r) {
    return r.message.substr(0, r.message.find('\n'));
  };
  // Each case gets a fresh Trail that ends at 100 s. The callers read the report with at(0), which
  // throws if none was sent, so a missing report fails the test.
  const auto run = [](const std::function<void(Trail&)>& fill) {
    Trail t;
    fill(t);
    t.trail.finish(100 * kSecond, "user");
    return t.reports;
  };
  const auto ok = run([](Trail& t) { t.feed(0, 40, picture()); });
  EXPECT_EQ(header(ok.at(0)), "watching alice 01:40 (picture 00:39): ok, closed user");

  const auto freezes = run([](Trail& t) {
    t.feed(0, 20, picture(60, 0));
    t.feed(20 * kSecond, 20, picture(60, 2));
  });
  EXPECT_NE(header(freezes.at(0)).find("poor (freezes 2)"), std::string::npos);

  const auto loss = run([](Trail& t) {
    t.feed(0, 40, picture());
    t.trail.net(net(980, 20));
    // The worst single net message decides, not the average: 2.0% against 1.0% over both. The lag
    // of 249 ms stays under its limit, which the closing bracket right after the loss proves.
    t.trail.net(net(1000, 0, 249));
  });
  EXPECT_NE(header(loss.at(0)).find("poor (loss 2.0%)"), std::string::npos) << header(loss.at(0));
  EXPECT_NE(loss.at(0).message.find("net: lost 20 of 2000 (1.0%, worst 10 s 2.0%), nacks 4, "
                                    "plis 2, rtt avg 21 ms, route relay/udp, network wifi, "
                                    "after gap 2\nwindow: lag max 249 ms, handle max 4 ms"),
            std::string::npos)
      << loss.at(0).message;

  const auto lag = run([](Trail& t) {
    t.feed(0, 40, picture());
    t.trail.net(net(1000, 0, 250));
  });
  EXPECT_NE(header(lag.at(0)).find("poor (window lag 250 ms)"), std::string::npos);

  // Ten samples are enough for the dip test, nine are not.
  const auto dips = [&](int samples) {
    return run([samples](Trail& t) {
      // This early picture stretches the picture time back to 0, long enough for a report, while
      // the statuses without picture that follow add no fps samples. Two samples of 20 among ten
      // put p10 at 20.
      t.trail.status(0, picture(20));
      t.feed(kSecond, 31, noPicture());
      for (int i = 0; i < samples - 1; ++i)
        t.trail.status((32 + i) * kSecond, picture(i < 1 ? 20 : 60));
    });
  };
  EXPECT_NE(header(dips(10).at(0)).find("poor (fps dips (p10 20 of 60))"), std::string::npos)
      << header(dips(10).at(0));
  EXPECT_EQ(header(dips(9).at(0)).find("fps dips"), std::string::npos);
}

}  // namespace
}  // namespace orvel::stream
