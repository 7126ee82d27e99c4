// A friend's link from receiver statistics, its grade and line, and the trouble marks held for
// two more ticks.

#include "app/voice/friend_link.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

namespace orvel::voice {
namespace {

// Jitter is given in seconds, as WebRTC reports it, while `FriendLink` holds milliseconds.
rtc::RtcStat inbound(double lost, double received, double jitter) {
  return rtc::RtcStat{.id = "IT01A1", .type = "inbound-rtp",
                      .numbers = {{"packetsLost", lost}, {"packetsReceived", received}, {"jitter", jitter}}};
}

// The numbers of a report are all doubles, so the nominated flag travels as 1.0 or 0.0.
rtc::RtcStat pair(std::string id, double rtt, bool nominated, std::string state) {
  return rtc::RtcStat{.id = std::move(id), .type = "candidate-pair",
                      .numbers = {{"currentRoundTripTime", rtt}, {"nominated", nominated ? 1.0 : 0.0}},
                      .texts = {{"state", std::move(state)}}};
}

rtc::RtcStat transport(std::string selected) {
  return rtc::RtcStat{.id = "T01", .type = "transport", .texts = {{"selectedCandidatePairId", std::move(selected)}}};
}

TEST(FriendLink, LossIsMeasuredPerInterval) {
  // The first sample counts every packet so far.
  auto [counters, link] = friendLinkOf(std::nullopt, {inbound(10, 190, 0.012)});
  EXPECT_EQ(counters, (LinkCounters{10, 190}));
  // Loss is the share of lost packets among lost and received: 10 / (10 + 190) = 5 %.
  EXPECT_DOUBLE_EQ(link.loss, 5.0);
  EXPECT_DOUBLE_EQ(link.jitter, 12.0);
  EXPECT_FALSE(link.roundTrip);
  // No packets in the interval: 0 %; counters going backwards count as no change.
  EXPECT_DOUBLE_EQ(friendLinkOf(counters, {inbound(10, 190, 0)}).second.loss, 0.0);
  // Lost falls from 10 to 8, which counts as 0 lost, with 100 more received.
  EXPECT_DOUBLE_EQ(friendLinkOf(counters, {inbound(8, 290, 0)}).second.loss, 0.0);
  // Two more lost and 98 more received: 2 / 100 = 2 %.
  EXPECT_DOUBLE_EQ(friendLinkOf(counters, {inbound(12, 288, 0)}).second.loss, 2.0);
  // Without an inbound report: nothing lost, and the counters start from zero again.
  auto [reset, none] = friendLinkOf(counters, {transport("CP1")});
  EXPECT_EQ(reset, (LinkCounters{0, 0}));
  EXPECT_EQ(none, (FriendLink{0, 0, std::nullopt}));
  // Odd values count as zero; the last inbound report counts.
  rtc::RtcStat odd{.type = "inbound-rtp", .numbers = {{"packetsLost", std::nan("")}}};
  // The later report replaces the 50/50 one even though its lost count is not a number and its
  // received count is absent; both read as 0.
  EXPECT_EQ(friendLinkOf(std::nullopt, {inbound(50, 50, 1), odd}).first, (LinkCounters{0, 0}));
}

TEST(FriendLink, TheRoundTripOfTheSelectedPairElseANominatedOne) {
  const auto trip = [](std::vector<rtc::RtcStat> stats) {
    return friendLinkOf(std::nullopt, stats).second.roundTrip;
  };
  // CP2 wins because the transport names it, although CP1 is the nominated one. 0.020 s becomes 20
  // ms.
  EXPECT_EQ(trip({pair("CP1", 0.050, true, "succeeded"), pair("CP2", 0.020, false, "succeeded"), transport("CP2")}),
            20.0);
  // No pair is called CP9, so the nominated pair that has succeeded is used. The next two cases
  // each take away one of those conditions, and no round trip is left.
  EXPECT_EQ(trip({pair("CP1", 0.050, true, "succeeded"), transport("CP9")}), 50.0);
  EXPECT_EQ(trip({pair("CP1", 0.050, true, "in-progress"), transport("CP9")}), std::nullopt);
  EXPECT_EQ(trip({pair("CP1", 0.050, false, "succeeded")}), std::nullopt);
}

TEST(FriendLink, LineAndGrade) {
  // Loss keeps one decimal and the times are rounded to whole milliseconds, so 7.6 shows as 8. The
  // round trip is left out when it is unknown.
  EXPECT_EQ((FriendLink{12.345, 7.6, std::nullopt}).line(), "Loss 12.3 % \u00b7 jitter 8 ms");
  EXPECT_EQ((FriendLink{0, 12, 41.5}).line(), "Loss 0.0 % \u00b7 jitter 12 ms \u00b7 your round trip 42 ms");
  std::ostringstream text;
  text << FriendLink{1, 2, std::nullopt} << " " << LinkGrade::fair;
  EXPECT_EQ(text.str(), "FriendLink(Loss 1.0 % \u00b7 jitter 2 ms) LinkGrade.fair");
  struct Row {
    double loss, jitter;
    LinkGrade grade;
  };
  // Either value alone can lower the grade: poor from 5 % or 60 ms, fair from 1 % or 30 ms, limits
  // included. A loss that is not a number counts for nothing, so the jitter decides.
  for (const Row& row : std::vector<Row>{{5.0, 0, LinkGrade::poor},
                                         {0, 60, LinkGrade::poor},
                                         {4.99, 59.9, LinkGrade::fair},
                                         {4.9, 59, LinkGrade::fair},
                                         {1.0, 0, LinkGrade::fair},
                                         {0, 30, LinkGrade::fair},
                                         {0.99, 29.9, LinkGrade::good},
                                         {std::nan(""), 61, LinkGrade::poor},
                                         {std::nan(""), 10, LinkGrade::good}})
    EXPECT_EQ(gradeOf(FriendLink{row.loss, row.jitter, std::nullopt}), row.grade) << row.loss << " " << row.jitter;
  EXPECT_EQ(std::hash<FriendLink>{}(FriendLink{1, 2, 3}), std::hash<FriendLink>{}(FriendLink{1, 2, 3}));
}

TEST(LinkTrouble, OnePoorSampleMarksAFriendForThreeTicks) {
  LinkTrouble trouble;
  const FriendLink poor{5.0, 0, std::nullopt};
  const FriendLink good{0, 0, std::nullopt};
  using Users = std::set<std::int64_t>;
  EXPECT_EQ(trouble.update({{1, poor}, {2, good}}), Users{1});
  EXPECT_EQ(trouble.update({{1, good}, {2, good}}), Users{1});
  // Friend 1 is in the second and last held tick. Friend 2 at 4.9 % and 59 ms is only fair, which
  // does not mark anyone.
  EXPECT_EQ(trouble.update({{1, good}, {2, {4.9, 59, std::nullopt}}}), Users{1});
  EXPECT_EQ(trouble.update({{1, good}, {2, good}}), Users{});
  // Every poor sample starts the hold again; a friend who leaves the map is out at once.
  trouble.update({{1, poor}});
  trouble.update({{1, good}});
  // The second poor sample arrives on the last held tick of the first. Without a fresh hold the
  // mark would be gone at the next update.
  EXPECT_EQ(trouble.update({{1, {0, 60, std::nullopt}}}), Users{1});
  EXPECT_EQ(trouble.update({{1, good}}), Users{1});
  // Friend 1 still had one held tick left, but is missing from this map and so is dropped.
  EXPECT_EQ(trouble.update({{2, good}}), Users{});
  EXPECT_EQ(trouble.users(), Users{});
}

}  // namespace
}  // namespace orvel::voice
