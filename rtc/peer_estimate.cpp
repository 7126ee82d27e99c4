#include <algorithm>

#include "base/encoded_unit.hpp"
#include "rtc/network_loop.hpp"
#include "rtc/peer_connection.hpp"
#include "rtc/peer_parts.hpp"

namespace orvel::rtc {

// --- our bandwidth estimate: transport feedback and receiver reports steer each video sender --

void PeerConnections::startEstimate() {
  if (estimate_) return;
  estimate_ = g_timeout_source_new(500);
  g_source_set_callback(
      estimate_,
      [](gpointer data) -> gboolean {
        static_cast<PeerConnections*>(data)->estimateTick();
        return G_SOURCE_CONTINUE;
      },
      this, nullptr);
  g_source_attach(estimate_, loop_->context());
}

void PeerConnections::estimateTick() {
  if (closed_ || !pub_) return;
  hookKeyframeRequests();
  if (!feedbackHooked_) {
    feedbackHooked_ = pub_->onTransportFeedback(
        [weak = weak_from_this(), loop = loop_](std::vector<bridge::PacketFeedback> packets) {
          loop->post([weak, packets = std::move(packets)] {
            auto self = weak.lock();
            if (!self || self->closed_) return;
            // One transport: its feedback steers every video sender on it. The pacer's keyframe
            // bursts go first (the feedback's send times are the monotonic clock's too).
            for (auto& [cid, e] : self->published_) {
              if (!e->estimate || !e->paced) continue;
              for (const auto& [from, to] : e->paced->pacer.takeBursts())
                e->estimate->onKeyframeBurst(from, to);
              for (std::size_t i = 0; i + 1 < e->layers.size(); ++i) {
                for (const auto& [from, to] : e->layers[i].paced->pacer.takeBursts())
                  e->estimate->onKeyframeBurst(from, to);
              }
            }
            self->steerVideo(
                [&](bridge::BandwidthEstimate& e) { return e.onTransportFeedback(packets); });
            self->sendProbes();
          });
        });
  }
  pub_->stats([weak = weak_from_this(), loop = loop_](std::vector<RtcStat> stats) {
    loop->post([weak, stats = std::move(stats)] {
      auto self = weak.lock();
      if (!self || self->closed_) return;
      // Loss and round trip from the receiver's reports; the worst of them steers every video
      // sender. Statistics are asked more often than reports come: each report counts once.
      bridge::NetworkReport report;
      bool fresh = false;
      for (const auto& s : stats) {
        if (s.type != "remote-inbound-rtp") continue;
        const auto ssrc = static_cast<std::uint32_t>(s.number("ssrc").value_or(0));
        const ReportMark mark{
            s.number("packetsLost").value_or(-1), s.number("fractionLost").value_or(-1),
            s.number("roundTripTime").value_or(-1), s.number("jitter").value_or(-1)};
        auto& seen = self->reportsSeen_[ssrc];
        if (seen == mark) continue;
        seen = mark;
        fresh = true;
        report.loss_fraction = std::max(report.loss_fraction, s.number("fractionLost").value_or(0));
        if (auto rtt = s.number("roundTripTime"))
          report.rtt_s = std::max(report.rtt_s.value_or(0), *rtt);
      }
      if (fresh) self->steerVideo([&](bridge::BandwidthEstimate& e) { return e.update(report); });
    });
  });
}

void PeerConnections::steerVideo(
    const std::function<std::uint64_t(bridge::BandwidthEstimate&)>& feed) {
  const auto now = base::monotonicUs();
  for (auto& [cid, e] : published_) {
    if (!e->track.video || !e->options.video_encoding) continue;
    const auto cap = e->options.video_encoding->max_bitrate;
    if (cap == 0) continue;
    if (!e->estimate) e->estimate = std::make_unique<bridge::BandwidthEstimate>(cap);
    const auto target = feed(*e->estimate);
    if (target != e->targetBps) {
      e->targetBps = target;
      if (!e->layers.empty()) {
        // Simulcast: each layer's pacer at its share of the target.
        std::vector<SimulcastLayer> specs;
        for (const auto& l : e->layers) specs.push_back(l.spec);
        const auto shares = splitBitrate(specs, target);
        for (std::size_t i = 0; i < shares.size(); ++i) e->layers[i].paced->pacer.setTarget(shares[i]);
      } else if (e->paced) {
        e->paced->pacer.setTarget(target);
      }
    }
    // The encoder hears of it a few times a second at most, and only of a change that matters.
    if (auto told = e->reports.offer(now, target))
      e->track.video->rateState()->update(*told, e->options.video_encoding->max_framerate);
  }
}

void PeerConnections::sendProbes() {
  if (!pub_) return;
  for (auto& [cid, e] : published_) {
    if (!e->estimate || !e->paced) continue;
    const auto from = base::monotonicUs();
    const auto bytes = e->estimate->probeWanted(from);
    if (!bytes) continue;
    // A layered publish probes with its top layer's packets.
    const auto ssrc = e->layers.empty() ? e->ssrc : e->layers.back().ssrc;
    const auto seqs = e->paced->probePackets(*bytes);
    if (seqs.empty() || !pub_->resend(ssrc, seqs)) continue;
    e->estimate->onProbeSent(from, base::monotonicUs());
  }
}

void PeerConnections::seedEstimate(Published& e, std::uint64_t max_bps, double fps) {
  if (keptEstimate_) {
    e.estimate = std::move(keptEstimate_);
    e.estimate->setMax(max_bps);
  } else {
    e.estimate = std::make_unique<bridge::BandwidthEstimate>(max_bps);
  }
  e.targetBps = e.estimate->target();
  e.track.video->rateState()->update(e.targetBps, fps);
  e.reports.told(base::monotonicUs(), e.targetBps);
}

}  // namespace orvel::rtc
