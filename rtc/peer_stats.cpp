#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>

#include <filesystem>
#include <fstream>

#include "rtc/network_loop.hpp"
#include "rtc/peer_connection.hpp"
#include "rtc/peer_parts.hpp"

namespace orvel::rtc {

// --- statistics: the engine's, with the jitter-buffer delay we measure, and one track's --------

namespace {

// The kind of network an address of ours is on, by its interface, in W3C terms; none for
// loopback or an address no interface has.
std::optional<std::string> networkTypeOf(const std::string& address) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::string name;
  bool loopback = false;
  for (auto* a = list; a && name.empty(); a = a->ifa_next) {
    if (!a->ifa_addr || (a->ifa_addr->sa_family != AF_INET && a->ifa_addr->sa_family != AF_INET6))
      continue;
    char host[NI_MAXHOST];
    const socklen_t len = a->ifa_addr->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (getnameinfo(a->ifa_addr, len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) continue;
    if (address != host) continue;
    name = a->ifa_name;
    loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
  }
  freeifaddrs(list);
  if (name.empty() || loopback) return std::nullopt;
  const std::filesystem::path dev = "/sys/class/net/" + name;
  std::error_code ec;
  if (std::filesystem::exists(dev / "wireless", ec) || std::filesystem::exists(dev / "phy80211", ec))
    return "wifi";
  if (name.starts_with("wwan") || name.starts_with("rmnet")) return "cellular";
  if (std::filesystem::exists(dev / "tun_flags", ec) || name.starts_with("wg") ||
      name.starts_with("ppp"))
    return "vpn";
  if (name.starts_with("bnep")) return "bluetooth";
  int type = 0;
  std::ifstream(dev / "type") >> type;
  return type == 1 ? std::optional<std::string>("ethernet") : std::optional<std::string>("unknown");
}

// What the engine leaves out of the route: the selected pair's round trip and the network of its
// local candidate. The round trip is the far end's reports on what we send, else the repairs our
// jitter buffers got, else (on a route straight to the server, not through a relay) the signal
// connection's ping: that server is the one the media goes to.
void completeRoute(std::vector<RtcStat>& stats, double repairRtt, std::int64_t signalRttUs) {
  std::string pairId;
  for (const auto& st : stats)
    if (st.type == "transport") pairId = st.text("selectedCandidatePairId").value_or("");
  RtcStat* pair = nullptr;
  for (auto& st : stats)
    if (st.type == "candidate-pair" && (st.id == pairId || pairId.empty())) pair = &st;
  if (!pair) return;
  RtcStat* local = nullptr;
  for (auto& st : stats)
    if (st.type == "local-candidate" && st.id == pair->text("localCandidateId").value_or("")) local = &st;
  if (local && !local->text("networkType")) {
    if (auto type = networkTypeOf(local->text("address").value_or(""))) local->texts["networkType"] = *type;
  }
  if (pair->number("currentRoundTripTime").value_or(0) > 0) return;
  double sum = 0;
  int reports = 0;
  for (const auto& st : stats) {
    const auto rtt = st.type == "remote-inbound-rtp" ? st.number("roundTripTime").value_or(0) : 0;
    if (rtt > 0) {
      sum += rtt;
      ++reports;
    }
  }
  const bool relayed = local && local->text("candidateType").value_or("") == "relay";
  if (reports > 0) {
    pair->numbers["currentRoundTripTime"] = sum / reports;
  } else if (repairRtt > 0) {
    pair->numbers["currentRoundTripTime"] = repairRtt;
  } else if (signalRttUs > 0 && !relayed) {
    pair->numbers["currentRoundTripTime"] = static_cast<double>(signalRttUs) / 1e6;
  }
}

}  // namespace

// Loop thread; `then` runs on the engine's thread (with nothing when there is no connection).
void PeerConnections::collectStats(bool publisher, std::function<void(std::vector<RtcStat>)> then) {
  // The one connection in single mode answers for both sides.
  PeerConnection* pc = publisher || single_ ? pub_.get() : sub_.get();
  if (!pc || closed_) return then({});
  // The jitter-buffer delay the engine does not report, measured by us, in W3C terms (only a
  // connection that receives has any).
  auto delays = pc->jitterDelays();
  const auto repairRtt = pc->repairRoundTrip();
  const auto signalRtt = signalRtt_ ? signalRtt_() : 0;
  pc->stats([then = std::move(then), delays, repairRtt, signalRtt](std::vector<RtcStat> stats) {
    completeRoute(stats, repairRtt, signalRtt);
    for (auto& st : stats) {
      if (st.type != "inbound-rtp") continue;
      const auto ssrc = st.number("ssrc");
      if (!ssrc) continue;
      auto it = delays.find(static_cast<guint32>(*ssrc));
      if (it == delays.end()) continue;
      st.numbers["jitterBufferDelay"] = it->second.first;
      st.numbers["jitterBufferEmittedCount"] = static_cast<double>(it->second.second);
    }
    then(std::move(stats));
  });
}

std::future<std::vector<RtcStat>> PeerConnections::stats(bool publisher) {
  auto done = std::make_shared<std::promise<std::vector<RtcStat>>>();
  auto future = done->get_future();
  loop_->post([self = shared_from_this(), publisher, done] {
    self->collectStats(publisher,
                       [done](std::vector<RtcStat> stats) { done->set_value(std::move(stats)); });
  });
  return future;
}

std::future<std::optional<TrackStats>> PeerConnections::trackStats(const std::string& track_sid) {
  auto done = std::make_shared<std::promise<std::optional<TrackStats>>>();
  auto future = done->get_future();
  loop_->post([self = shared_from_this(), track_sid, done] {
    // Ours (by its fixed SSRC on the publisher) or a remote one (by the SSRC its packets carry).
    bool publisher = false;
    std::uint32_t ssrc = 0;
    for (const auto& [cid, e] : self->published_) {
      if (e->sid == track_sid) {
        publisher = true;
        ssrc = e->ssrc;
      }
    }
    if (!publisher) {
      std::lock_guard lock(self->mutex_);
      if (auto it = self->remoteVideo_.find(track_sid); it != self->remoteVideo_.end())
        ssrc = it->second->ssrc_;
      if (auto it = self->remoteAudio_.find(track_sid); it != self->remoteAudio_.end())
        ssrc = it->second->ssrc_;
    }
    if (ssrc == 0) {
      done->set_value(std::nullopt);
      return;
    }
    self->collectStats(publisher, [done, track_sid, ssrc, publisher](std::vector<RtcStat> all) {
      std::optional<TrackStats> out;
      for (auto& st : all) {
        if (static_cast<std::uint32_t>(st.number("ssrc").value_or(0)) != ssrc) continue;
        if (st.type == (publisher ? "outbound-rtp" : "inbound-rtp")) {
          if (!out) out = TrackStats{track_sid, ssrc, {}, std::nullopt};
          out->rtp = std::move(st);
        } else if (publisher && st.type == "remote-inbound-rtp") {
          if (!out) out = TrackStats{track_sid, ssrc, {}, std::nullopt};
          out->remote = std::move(st);
        }
      }
      if (out && out->rtp.type.empty()) out.reset();
      done->set_value(std::move(out));
    });
  });
  return future;
}

}  // namespace orvel::rtc
