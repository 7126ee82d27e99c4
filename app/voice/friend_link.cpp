/*
 * Turns one set of a track's receiver statistics into loss, jitter and round trip, grades the
 * result, and remembers which friends had a poor link lately. friendLinkOf keeps no state: it
 * hands back the new counters, and the caller passes them in again next time so that loss covers
 * just the interval between. LinkTrouble::update grades the links itself and counts its hold in
 * calls, so it has to run once per tick.
 */
#include "app/voice/friend_link.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>

namespace orvel::voice {

namespace {

double finiteOr(std::optional<double> value, double fallback) {
  return value && std::isfinite(*value) ? *value : fallback;
}

}  // namespace

std::string FriendLink::line() const {
  char text[160];
  std::snprintf(text, sizeof text, "Loss %.1f %% \u00b7 jitter %ld ms", loss, std::lround(jitter));
  std::string out = text;
  if (roundTrip) out += " \u00b7 your round trip " + std::to_string(std::lround(*roundTrip)) + " ms";
  return out;
}

std::ostream& operator<<(std::ostream& out, const FriendLink& link) {
  return out << "FriendLink(" << link.line() << ")";
}

std::pair<LinkCounters, FriendLink> friendLinkOf(const std::optional<LinkCounters>& previous,
                                                 const std::vector<rtc::RtcStat>& stats) {
  // Found in a pass of its own, because a candidate pair may stand before the transport entry in
  // the list.
  std::optional<std::string> selected;
  for (const auto& s : stats)
    if (s.type == "transport")
      if (auto id = s.text("selectedCandidatePairId")) selected = *id;

  LinkCounters now;
  double jitter = 0;
  std::optional<double> selectedTrip;
  std::optional<double> fallbackTrip;
  for (const auto& s : stats) {
    if (s.type == "inbound-rtp") {
      now = LinkCounters{finiteOr(s.number("packetsLost"), 0), finiteOr(s.number("packetsReceived"), 0)};
      jitter = finiteOr(s.number("jitter"), 0);
    } else if (s.type == "candidate-pair") {
      const auto trip = s.number("currentRoundTripTime");
      if (!trip || !std::isfinite(*trip)) continue;
      if (selected && s.id == *selected) selectedTrip = *trip;
      const bool nominated = s.number("nominated").value_or(0) != 0 || s.text("nominated") == "true";
      if (nominated && s.text("state") == "succeeded") fallbackTrip = *trip;
    }
  }

  // Without earlier counters the difference is taken from zero, so a first reading covers the
  // totals so far.
  const LinkCounters before = previous.value_or(LinkCounters{});
  // Counters that go backwards count as no change.
  const double lost = std::max(0.0, now.lost - before.lost);
  const double received = std::max(0.0, now.received - before.received);
  // From 10 lost and 990 received to 15 and 1085: 5 of 100 packets, 5 %. No packets at all gives 0
  // instead of dividing by zero.
  const double loss = lost + received > 0 ? 100.0 * lost / (lost + received) : 0.0;
  std::optional<double> trip = selectedTrip ? selectedTrip : fallbackTrip;
  if (trip) *trip *= 1000;
  return {now, FriendLink{loss, jitter * 1000, trip}};
}

LinkGrade gradeOf(const FriendLink& link) {
  if (link.loss >= 5 || link.jitter >= 60) return LinkGrade::poor;
  if (link.loss >= 1 || link.jitter >= 30) return LinkGrade::fair;
  return LinkGrade::good;
}

std::ostream& operator<<(std::ostream& out, LinkGrade grade) {
  switch (grade) {
    case LinkGrade::good:
      return out << "LinkGrade.good";
    case LinkGrade::fair:
      return out << "LinkGrade.fair";
    case LinkGrade::poor:
      return out << "LinkGrade.poor";
  }
  return out;
}

std::set<std::int64_t> LinkTrouble::update(const std::map<std::int64_t, FriendLink>& links) {
  // A friend missing from this tick's links is dropped at once, without the hold.
  std::erase_if(left_, [&](const auto& entry) { return !links.contains(entry.first); });
  for (const auto& [user, link] : links) {
    if (gradeOf(link) == LinkGrade::poor) {
      // A poor tick sets 3; the next two better ticks count down to 2 and 1 with the friend still
      // listed, and the third removes the entry.
      left_[user] = kHoldTicks;
      continue;
    }
    const auto it = left_.find(user);
    if (it == left_.end()) continue;
    if (it->second > 1) {
      --it->second;
    } else {
      left_.erase(it);
    }
  }
  return users();
}

std::set<std::int64_t> LinkTrouble::users() const {
  std::set<std::int64_t> out;
  for (const auto& entry : left_) out.insert(entry.first);
  return out;
}

}  // namespace orvel::voice

std::size_t std::hash<orvel::voice::FriendLink>::operator()(const orvel::voice::FriendLink& link) const {
  std::size_t h = std::hash<double>{}(link.loss);
  h = h * 31 + std::hash<double>{}(link.jitter);
  h = h * 31 + (link.roundTrip ? std::hash<double>{}(*link.roundTrip) : 0x9e3779b9u);
  return h;
}
