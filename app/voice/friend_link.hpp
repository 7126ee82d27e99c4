#pragma once

// How well each friend's sound reaches us: the share of lost packets per interval, the jitter
// and our own round trip to the media server, from the receiver statistics of the friend's
// microphone track; and the set of friends whose link is bad, held for two more ticks so that the
// mark does not flicker.

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "rtc/media.hpp"

namespace orvel::voice {

struct FriendLink {
  double loss = 0;                  // percent of packets lost in the last interval
  double jitter = 0;                // ms
  std::optional<double> roundTrip;  // ms, the user's own

  // "Loss 1.2 % · jitter 8 ms · your round trip 40 ms"
  std::string line() const;
  friend bool operator==(const FriendLink&, const FriendLink&) = default;
};
std::ostream& operator<<(std::ostream& out, const FriendLink& link);

// The cumulative packet counts of the last statistics of a track.
struct LinkCounters {
  double lost = 0;
  double received = 0;
  friend bool operator==(const LinkCounters&, const LinkCounters&) = default;
};

// One set of receiver statistics of a friend's track; the caller keeps the counters per track.
std::pair<LinkCounters, FriendLink> friendLinkOf(const std::optional<LinkCounters>& previous,
                                                 const std::vector<rtc::RtcStat>& stats);

enum class LinkGrade { good, fair, poor };
// Poor from 5 % loss or 60 ms jitter, fair from 1 % or 30 ms; not a number compares false.
LinkGrade gradeOf(const FriendLink& link);
std::ostream& operator<<(std::ostream& out, LinkGrade grade);

class LinkTrouble {
 public:
  static constexpr int kHoldTicks = 3;
  std::set<std::int64_t> update(const std::map<std::int64_t, FriendLink>& links);
  std::set<std::int64_t> users() const;

 private:
  std::map<std::int64_t, int> left_;
};

}  // namespace orvel::voice

template <>
struct std::hash<orvel::voice::FriendLink> {
  std::size_t operator()(const orvel::voice::FriendLink& link) const;
};
