#include <algorithm>

#include "rtc/livekit_room.pb.h"
#include "rtc/network_loop.hpp"
#include "rtc/peer_connection.hpp"
#include "rtc/peer_parts.hpp"
#include "rtc/red_payload.hpp"
#include "rtc/sdp_tracks.hpp"

namespace orvel::rtc {

// --- publishing our tracks: the steps of a publish, the offers that carry them, the results ---

namespace {

// The simulcast layers a publish sends: the camera's own layer sizes with the shares of the
// publish's rate, or none (one stream, as without simulcast).
std::vector<SimulcastLayer> publishLayers(const LocalTrack& track,
                                          const TrackPublishOptions& options) {
  if (!options.simulcast || track.kind != LocalTrackKind::video || !track.video ||
      options.video_codec != base::EncodedVideoCodec::VP8)
    return {};
  const auto sizes = track.video->layers();
  if (sizes.size() < 2) return {};
  const auto cap = options.video_encoding ? options.video_encoding->max_bitrate : 0;
  auto layers = simulcastLayers(sizes.back().width, sizes.back().height,
                                cap > 0 ? cap : 1'500'000);
  if (layers.size() != sizes.size()) return {};
  for (std::size_t i = 0; i < layers.size(); ++i) {
    layers[i].width = sizes[i].width;
    layers[i].height = sizes[i].height;
  }
  return layers;
}

}  // namespace

void PeerConnections::settle(Published& e, PublishResult r) {
  if (e.done) e.done(r);
  e.result.set_value(std::move(r));
}

std::future<PublishResult> PeerConnections::publish(LocalTrack track, TrackPublishOptions options,
                                                    Done done) {
  auto entry = std::make_shared<Published>();
  entry->track = std::move(track);
  entry->options = options;
  entry->done = std::move(done);
  auto future = entry->result.get_future();
  loop_->post([self = shared_from_this(), entry] { self->startPublish(entry); });
  return future;
}

void PeerConnections::startPublish(const std::shared_ptr<Published>& entry) {
  if (closed_) return settle(*entry, std::string("could not publish: the room is closed"));
  auto& pc = publisher();
  if (!pc.ok()) return settle(*entry, std::string("could not publish: webrtcbin is missing"));
  if (auto refusal = publishRefusal(*entry)) return settle(*entry, *refusal);
  if (auto refusal = makeEncoders(*entry)) return settle(*entry, *refusal);
  entry->order = nextCid_++;
  entry->cid = "TR_local_" + std::to_string(entry->order);
  const bool video = entry->track.kind == LocalTrackKind::video;
  addTransceiver(pc, *entry,
                 !entry->layers.empty() ? layeredChain(pc, *entry)
                 : video                ? videoChain(*entry)
                                        : audioChain(*entry));
  feedChain(pc, entry);
  published_[entry->cid] = entry;
  {
    std::lock_guard lock(mutex_);
    if (video) keyframeFlags_[entry->ssrc] = entry->track.video->keyframeFlag();
    for (std::size_t i = 0; i < entry->layers.size(); ++i)
      keyframeFlags_[entry->layers[i].ssrc] = entry->track.video->layerKeyframeFlag(i);
  }
  hookKeyframeRequests();
  requestTrack(*entry);
  startEstimate();
}

std::optional<std::string> PeerConnections::publishRefusal(const Published& e) const {
  const bool video = e.track.kind == LocalTrackKind::video;
  if ((video && !e.track.video) || (!video && !e.track.audio))
    return "could not publish: the track has no source";
  const auto codec = e.options.video_codec;
  if (video && codec != base::EncodedVideoCodec::H264 && codec != base::EncodedVideoCodec::AV1 &&
      codec != base::EncodedVideoCodec::VP8)
    return "could not publish: only H.264, AV1 and VP8 are sent here";
  return std::nullopt;
}

std::optional<std::string> PeerConnections::makeEncoders(Published& e) {
  if (e.track.kind != LocalTrackKind::video) return std::nullopt;
  // The sender's encoder by its backend: units that arrive encoded need the pass-through one,
  // and nothing here encodes pictures.
  const auto codec = e.options.video_codec;
  bridge::SdpVideoFormat format{std::string(base::encodingName(codec)), {}, {}};
  if (e.options.video_encoder_backend != 0)
    format = bridge::formatWithBackend(
        format, static_cast<bridge::VideoEncoderBackend>(e.options.video_encoder_backend));
  e.encoder = bridge::VideoEncoderFactory().create(format);
  if (!e.encoder)
    return "could not publish: no video encoder for " + format.name +
           " (units that arrive encoded are published with the pre-encoded backend)";
  e.encoder->initEncode(codec);
  // In simulcast each layer is a stream of its own, with its own gaps to check.
  for (const auto& spec : publishLayers(e.track, e.options)) {
    Published::Layer layer;
    layer.spec = spec;
    layer.encoder = bridge::VideoEncoderFactory().create(format);
    layer.encoder->initEncode(codec);
    e.layers.push_back(std::move(layer));
  }
  if (e.layers.empty()) return std::nullopt;
  // Without the funnel the layers cannot share a section: the top one goes alone.
  if (GstElementFactory* f = gst_element_factory_find("rtpfunnel")) {
    gst_object_unref(f);
  } else {
    log_(LogLevel::warn, "simulcast needs rtpfunnel; publishing one layer", {});
    e.layers.clear();
  }
  return std::nullopt;
}

// The chain into the bin and onto a new sending section of the connection, with the SSRC the
// offer announces.
void PeerConnections::addTransceiver(PeerConnection& pc, Published& e, PublishChain chain) {
  const bool layered = !e.layers.empty();
  const bool av1 = e.track.kind == LocalTrackKind::video &&
                   e.options.video_codec == base::EncodedVideoCodec::AV1;
  // No "transport-cc" feedback type in the offer: the extension alone is what the far end
  // needs, and naming the type makes the stand-in's engine send a second, clashing feedback.
  gst_caps_set_simple(chain.rtpCaps, kTwccExtmap, G_TYPE_STRING, kTwccUri, nullptr);
  // A fixed SSRC in the caps: the offer announces it, and the server routes our packets by it.
  // Simulcast layers have theirs on their payloaders, and the server routes them by RID.
  const guint ssrc = layered ? e.layers.back().ssrc : g_random_int();
  if (!layered) gst_caps_set_simple(chain.rtpCaps, "ssrc", G_TYPE_UINT, ssrc, nullptr);
  if (!av1 && !layered) g_object_set(chain.elements.back(), "ssrc", ssrc, nullptr);
  e.ssrc = ssrc;
  GstElement* filter = gst_element_factory_make("capsfilter", nullptr);
  g_object_set(filter, "caps", chain.rtpCaps, nullptr);
  gst_caps_unref(chain.rtpCaps);
  chain.elements.push_back(filter);
  for (auto* el : chain.elements)
    if (!GST_OBJECT_PARENT(el)) gst_bin_add(pc.bin(), el);
  for (std::size_t i = 0; i + 1 < chain.elements.size(); ++i)
    gst_element_link(chain.elements[i], chain.elements[i + 1]);
  GstPad* sink = sendPad(pc, e.track.kind == LocalTrackKind::video);
  GstPad* out = gst_element_get_static_pad(filter, "src");
  gst_pad_link(out, sink);
  gst_object_unref(out);
  GstWebRTCRTPTransceiver* transceiver = nullptr;
  g_object_get(sink, "transceiver", &transceiver, nullptr);
  if (transceiver) {
    g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY,
                 "do-nack", TRUE, nullptr);
  }
  for (auto* el : e.elements) gst_element_sync_state_with_parent(el);
  for (auto* el : chain.elements) gst_element_sync_state_with_parent(el);
  e.appsrc = chain.src;
  e.elements.insert(e.elements.end(), chain.elements.begin(), chain.elements.end());
  e.webrtcPad = sink;
  e.transceiver = transceiver;
}

// The add-track request that asks the server to take the track, with its layers.
void PeerConnections::requestTrack(const Published& e) {
  const bool video = e.track.kind == LocalTrackKind::video;
  livekit::SignalRequest req;
  auto* add = req.mutable_add_track();
  add->set_cid(e.cid);
  add->set_name(e.track.name);
  add->set_type(video ? livekit::VIDEO : livekit::AUDIO);
  add->set_source(static_cast<livekit::TrackSource>(e.options.source));
  if (video && e.options.video_codec == base::EncodedVideoCodec::VP8) {
    auto* simulcastCodec = add->add_simulcast_codecs();
    simulcastCodec->set_codec("vp8");
    simulcastCodec->set_cid(e.cid);
  }
  if (video) {
    const auto res = e.track.video->videoResolution();
    add->set_width(res.width);
    add->set_height(res.height);
    for (const auto& l : e.layers) {
      auto* layer = add->add_layers();
      layer->set_quality(static_cast<livekit::VideoQuality>(l.spec.quality));
      layer->set_width(l.spec.width);
      layer->set_height(l.spec.height);
      layer->set_bitrate(static_cast<std::uint32_t>(l.spec.max_bitrate));
      layer->set_ssrc(l.ssrc);
      layer->set_rid(l.spec.rid);
    }
    if (e.layers.empty()) {
      auto* layer = add->add_layers();
      layer->set_quality(livekit::HIGH);
      layer->set_width(res.width);
      layer->set_height(res.height);
      if (e.options.video_encoding)
        layer->set_bitrate(static_cast<std::uint32_t>(e.options.video_encoding->max_bitrate));
    }
  } else {
    add->set_disable_dtx(!e.options.dtx);
    add->set_disable_red(!e.options.red);
    add->set_stereo(true);
  }
  send_(req);
}

std::future<std::optional<std::string>> PeerConnections::unpublish(const std::string& track_sid) {
  auto done = std::make_shared<std::promise<std::optional<std::string>>>();
  auto future = done->get_future();
  loop_->post([self = shared_from_this(), track_sid, done] {
    if (self->closed_) return done->set_value("the room is closed");
    const auto it =
        std::find_if(self->published_.begin(), self->published_.end(),
                     [&](const auto& entry) { return entry.second->sid == track_sid; });
    if (it == self->published_.end()) return done->set_value("the track is not published");
    // The next offer no longer sends on its section, which is how the server learns of it; it
    // answers with the track's end.
    auto e = it->second;
    self->published_.erase(it);
    self->retire(e);
    self->unpublishing_.emplace(track_sid, done);
    self->negotiate();
  });
  return future;
}

void PeerConnections::retire(const std::shared_ptr<Published>& e) {
  if (e->track.video) e->track.video->setSink(nullptr);
  if (e->track.audio) e->track.audio->setSink(nullptr);
  if (e->estimate && e->track.video) keptEstimate_ = std::move(e->estimate);
  if (e->transceiver)
    g_object_set(e->transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_INACTIVE,
                 nullptr);
  if (e->webrtcPad && pub_) {
    if (GstPad* peer = gst_pad_get_peer(e->webrtcPad)) {
      gst_pad_unlink(peer, e->webrtcPad);
      gst_object_unref(peer);
    }
    gst_element_release_request_pad(pub_->webrtc(), e->webrtcPad);
    gst_object_unref(e->webrtcPad);
    e->webrtcPad = nullptr;
  }
  for (auto* el : e->elements) {
    gst_element_set_locked_state(el, TRUE);
    gst_element_set_state(el, GST_STATE_NULL);
    if (GST_OBJECT_PARENT(el)) gst_bin_remove(GST_BIN(GST_OBJECT_PARENT(el)), el);
  }
  e->elements.clear();
  e->appsrc = nullptr;
  retired_.push_back(e);
}

GstPad* PeerConnections::sendPad(PeerConnection& pc, bool video) {
  // The engine cannot remove a transceiver; an idle one of the kind takes the new track instead
  // of a section more in every offer. Its pad is asked for by its section's number.
  for (auto it = retired_.begin(); it != retired_.end(); ++it) {
    auto& old = **it;
    if (!old.transceiver || old.track.kind != (video ? LocalTrackKind::video : LocalTrackKind::audio))
      continue;
    guint mline = G_MAXUINT;
    g_object_get(old.transceiver, "mlineindex", &mline, nullptr);
    if (mline == G_MAXUINT) continue;
    GstPad* pad = gst_element_request_pad_simple(pc.webrtc(), ("sink_" + std::to_string(mline)).c_str());
    if (!pad) continue;
    gst_object_unref(old.transceiver);
    old.transceiver = nullptr;
    retired_.erase(it);
    return pad;
  }
  return gst_element_request_pad_simple(pc.webrtc(), "sink_%u");
}

void PeerConnections::negotiate() {
  if (closed_ || !pub_) return;
  if (negotiating_) {
    negotiateAgain_ = true;
    return;
  }
  negotiating_ = true;
  negotiateAgain_ = false;
  // Sections asked for meanwhile go into this offer.
  addReceiveSections();
  pub_->createOffer(
      [weak = weak_from_this(), loop = loop_](std::string sdp) {
        loop->post([weak, sdp]() mutable {
          auto self = weak.lock();
          if (!self || self->closed_) return;
          if (sdp.empty()) {
            self->log_(LogLevel::warn, "publisher offer failed", {});
            self->negotiating_ = false;
            return;
          }
          for (auto& [cid, e] : self->published_) {
            // The server binds the publication by the track id the request declared.
            declareTrackId(sdp, e->ssrc, "orvel", e->cid);
            if (!e->red) continue;
            if (auto mid = addRedToOffer(sdp, e->ssrc, kRedPayloadType)) e->mid = *mid;
          }
          for (auto& e : self->retired_) declareTrackId(sdp, e->ssrc, "orvel", e->cid);
          if (self->single_) completeRedFormats(sdp);
          // The layers' MID extension carries the section's mid, which only the offer names.
          const auto sections = sectionTrackIds(sdp);
          for (auto& [cid, e] : self->published_) {
            for (const auto& [mid, id] : sections) {
              if (id != e->cid) continue;
              for (auto& l : e->layers)
                if (l.midExtension) g_object_set(l.midExtension, "mid", mid.c_str(), nullptr);
            }
          }
          livekit::SignalRequest req;
          req.mutable_offer()->set_type("offer");
          req.mutable_offer()->set_sdp(sdp);
          self->send_(req);
        });
      },
      [](std::string& sdp) { addRepairFormats(sdp); });
}

// Keyframe requests from the network straight to the source's flag, by our sending SSRC. The
// engine's RTP session comes to be only once media flows, so this is tried until it hooks.
void PeerConnections::hookKeyframeRequests() {
  if (!pub_ || keyframeHooked_) return;
  keyframeHooked_ = pub_->onKeyframeRequest([weak = weak_from_this()](guint32 ssrc) {
    auto me = weak.lock();
    if (!me) return;
    std::lock_guard lock(me->mutex_);
    if (auto it = me->keyframeFlags_.find(ssrc); it != me->keyframeFlags_.end())
      it->second->store(true);
  });
}

void PeerConnections::onAnswered() {
  negotiating_ = false;
  hookKeyframeRequests();
  for (auto& [cid, e] : published_) {
    if (!e->sid.empty()) e->negotiated = true;
  }
  settlePublishes();
  if (negotiateAgain_) negotiate();
}

// A publish is done once the server took the track, our offer is answered and the media
// connection is up (ICE and DTLS); a connection that fails fails the publishes still waiting.
void PeerConnections::settlePublishes() {
  const int st = publisherState_.load();
  const bool up = st == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED;
  const bool failed = st == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED ||
                      st == GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED;
  for (auto& [cid, e] : published_) {
    if (e->answered) continue;
    if (failed) {
      e->answered = true;
      settle(*e, std::string("could not publish: the media connection failed"));
    } else if (up && e->negotiated) {
      e->answered = true;
      settle(*e, LocalTrackPublication{e->sid});
    }
  }
}

// The server refused a request. It answers track requests in order, so a refusal while tracks
// wait to be taken is for the oldest of them; that publish fails with the server's reason.
void PeerConnections::refused(const std::string& reason) {
  auto oldest = published_.end();
  for (auto it = published_.begin(); it != published_.end(); ++it) {
    const auto& e = *it->second;
    const bool waiting = e.sid.empty() && !e.answered;
    if (waiting && (oldest == published_.end() || e.order < oldest->second->order)) oldest = it;
  }
  log_(LogLevel::warn, "the server refused a request", {{"reason", reason}});
  if (oldest == published_.end()) return;
  auto e = oldest->second;
  published_.erase(oldest);
  // It goes as an unpublished one does: no offer sends on its section.
  retire(e);
  e->answered = true;
  settle(*e, "could not publish: the server refused the track: " + reason);
}

void PeerConnections::onPublisherState(GstWebRTCPeerConnectionState st) {
  if (closed_) return;
  publisherState_ = st;
  settlePublishes();
  if (st == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED && health_)
    health_(single_ ? "the peer connection failed" : "the publisher's connection failed");
}

std::string PeerConnections::publishWait() const {
  const int st = publisherState_.load();
  if (st == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING)
    return "could not publish: the media connection did not come up in time";
  return "could not publish: the server did not take the track in time";
}

}  // namespace orvel::rtc
