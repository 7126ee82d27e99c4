#include "rtc/network_loop.hpp"
#include "rtc/peer_connection.hpp"
#include "rtc/peer_parts.hpp"

namespace orvel::rtc {

// --- statistics: the engine's, with the jitter-buffer delay we measure, and one track's --------

// Loop thread; `then` runs on the engine's thread (with nothing when there is no connection).
void PeerConnections::collectStats(bool publisher, std::function<void(std::vector<RtcStat>)> then) {
  // The one connection in single mode answers for both sides.
  PeerConnection* pc = publisher || single_ ? pub_.get() : sub_.get();
  if (!pc || closed_) return then({});
  // The jitter-buffer delay the engine does not report, measured by us, in W3C terms (only a
  // connection that receives has any).
  auto delays = pc->jitterDelays();
  pc->stats([then = std::move(then), delays](std::vector<RtcStat> stats) {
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
