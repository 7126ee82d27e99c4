#include <gst/app/gstappsrc.h>
#include <gst/audio/audio.h>
#include <gst/rtp/gstrtphdrext.h>
#include <gst/video/video-event.h>

#include <algorithm>

#include "rtc/livekit_room.pb.h"
#include "rtc/network_loop.hpp"
#include "rtc/peer_connection.hpp"
#include "rtc/peer_parts.hpp"
#include "rtc/red_payload.hpp"
#include "rtc/sdp_tracks.hpp"

namespace orvel::rtc {

// --- publishing our tracks: their branches, the offers that carry them, the publish results ---

namespace {

constexpr const char* kMidUri = "urn:ietf:params:rtp-hdrext:sdes:mid";
constexpr const char* kRidUri = "urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id";
constexpr guint kMidExtensionId = 4;
constexpr guint kRidExtensionId = 5;

// A header extension the payloader writes on every packet; nullptr when the engine lacks it.
GstElement* addExtension(GstElement* pay, const char* uri, guint id) {
  GstRTPHeaderExtension* ext = gst_rtp_header_extension_create_from_uri(uri);
  if (!ext) return nullptr;
  gst_rtp_header_extension_set_id(ext, id);
  g_signal_emit_by_name(pay, "add-extension", ext);
  gst_object_unref(ext);  // the payloader holds it now
  return GST_ELEMENT(ext);
}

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

// What the offer's video section says of the layers: a=rid lines, a=simulcast, the MID and RID
// extensions, and the msid the server binds the publication by (no a=ssrc line carries it, as
// the layers have an SSRC each).
void describeLayers(GstCaps* caps, const std::vector<SimulcastLayer>& layers,
                    const std::string& trackId) {
  std::string order;
  for (const auto& l : layers) {
    gst_caps_set_simple(caps, ("rid-" + l.rid).c_str(), G_TYPE_STRING, "send", nullptr);
    order += (order.empty() ? "" : ";") + l.rid;
  }
  gst_caps_set_simple(caps, "a-simulcast", G_TYPE_STRING, ("send " + order).c_str(), "a-msid",
                      G_TYPE_STRING, ("orvel " + trackId).c_str(),
                      ("extmap-" + std::to_string(kMidExtensionId)).c_str(), G_TYPE_STRING,
                      kMidUri, ("extmap-" + std::to_string(kRidExtensionId)).c_str(),
                      G_TYPE_STRING, kRidUri, nullptr);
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
  loop_->post([self = shared_from_this(), entry] {
    if (self->closed_) {
      settle(*entry, std::string("could not publish: the room is closed"));
      return;
    }
    auto& pc = self->publisher();
    if (!pc.ok()) {
      settle(*entry, std::string("could not publish: webrtcbin is missing"));
      return;
    }
    const bool video = entry->track.kind == LocalTrackKind::video;
    if ((video && !entry->track.video) || (!video && !entry->track.audio)) {
      settle(*entry, std::string("could not publish: the track has no source"));
      return;
    }
    const auto codec = entry->options.video_codec;
    if (video && codec != base::EncodedVideoCodec::H264 && codec != base::EncodedVideoCodec::AV1 &&
        codec != base::EncodedVideoCodec::VP8) {
      settle(*entry, std::string("could not publish: only H.264, AV1 and VP8 are sent here"));
      return;
    }
    if (video) {
      // The sender's encoder by its backend: units that arrive encoded need the pass-through one,
      // and nothing here encodes pictures.
      bridge::SdpVideoFormat format{std::string(base::encodingName(codec)), {}, {}};
      if (entry->options.video_encoder_backend != 0)
        format = bridge::formatWithBackend(
            format, static_cast<bridge::VideoEncoderBackend>(entry->options.video_encoder_backend));
      entry->encoder = bridge::VideoEncoderFactory().create(format);
      if (!entry->encoder) {
        settle(*entry, "could not publish: no video encoder for " + format.name +
                           " (units that arrive encoded are published with the pre-encoded "
                           "backend)");
        return;
      }
      entry->encoder->initEncode(codec);
      // In simulcast each layer is a stream of its own, with its own gaps to check.
      for (const auto& spec : publishLayers(entry->track, entry->options)) {
        Published::Layer layer;
        layer.spec = spec;
        layer.encoder = bridge::VideoEncoderFactory().create(format);
        layer.encoder->initEncode(codec);
        entry->layers.push_back(std::move(layer));
      }
    }
    if (!entry->layers.empty()) {
      // Without the funnel the layers cannot share a section: the top one goes alone.
      if (GstElementFactory* f = gst_element_factory_find("rtpfunnel")) {
        gst_object_unref(f);
      } else {
        self->log_(LogLevel::warn, "simulcast needs rtpfunnel; publishing one layer", {});
        entry->layers.clear();
      }
    }
    const bool layered = !entry->layers.empty();
    entry->order = self->nextCid_++;
    entry->cid = "TR_local_" + std::to_string(entry->order);
    GstElement* src = gst_element_factory_make("appsrc", nullptr);
    std::vector<GstElement*> chain{src};
    GstCaps* rtpCaps = nullptr;
    const bool av1 = video && codec == base::EncodedVideoCodec::AV1;
    const bool vp8 = video && codec == base::EncodedVideoCodec::VP8;
    if (layered) {
      // Each layer: its units in, its own payloader (its SSRC, the MID and its RID on every
      // packet) and pacer, all funnelled into the one section.
      GstElement* funnel = gst_element_factory_make("rtpfunnel", nullptr);
      std::uint64_t capSum = 0;
      for (const auto& l : entry->layers) capSum += l.spec.max_bitrate;
      entry->estimate = std::make_unique<bridge::BandwidthEstimate>(capSum);
      entry->targetBps = entry->estimate->target();
      entry->track.video->rateState()->update(
          entry->targetBps,
          entry->options.video_encoding ? entry->options.video_encoding->max_framerate : 30);
      std::vector<SimulcastLayer> specs;
      for (const auto& l : entry->layers) specs.push_back(l.spec);
      const auto shares = splitBitrate(specs, entry->targetBps);
      gst_bin_add(pc.bin(), funnel);
      for (std::size_t i = 0; i < entry->layers.size(); ++i) {
        auto& layer = entry->layers[i];
        // The top layer's source is the track's own.
        GstElement* layerSrc =
            i + 1 == entry->layers.size() ? src : gst_element_factory_make("appsrc", nullptr);
        GstCaps* caps = gst_caps_from_string("video/x-vp8");
        g_object_set(layerSrc, "caps", caps, "format", GST_FORMAT_TIME, "is-live", TRUE,
                     "max-bytes", guint64{16u << 20}, nullptr);
        gst_caps_unref(caps);
        GstElement* pay = gst_element_factory_make("rtpvp8pay", nullptr);
        layer.ssrc = g_random_int();
        g_object_set(pay, "pt", kVp8PayloadType, "picture-id-mode", 2, "ssrc", layer.ssrc,
                     nullptr);
        layer.midExtension = addExtension(pay, kMidUri, kMidExtensionId);
        if (GstElement* rid = addExtension(pay, kRidUri, kRidExtensionId))
          g_object_set(rid, "rid", layer.spec.rid.c_str(), nullptr);
        layer.paced = std::make_shared<PacedOutput>(shares[i]);
        pace(pay, layer.paced);
        gst_bin_add_many(pc.bin(), layerSrc, pay, nullptr);
        gst_element_link_many(layerSrc, pay, funnel, nullptr);
        gst_object_ref(layerSrc);
        layer.out = std::make_unique<UnitOut>(GST_ELEMENT(pc.bin()), layerSrc, layer.paced, false,
                                              layer.ssrc, entry->track.video);
        layer.encoder->registerEncodeCompleteCallback(layer.out.get());
        for (auto* e : {layerSrc, pay}) entry->elements.push_back(e);
      }
      entry->paced = entry->layers.back().paced;
      chain = {funnel};
      rtpCaps = gst_caps_from_string(
          "application/x-rtp,media=video,encoding-name=VP8,clock-rate=90000,payload=96,"
          "rtcp-fb-nack=(boolean)true,rtcp-fb-nack-pli=(boolean)true,"
          "rtcp-fb-ccm-fir=(boolean)true");
      describeLayers(rtpCaps, specs, entry->cid);
    } else if (video) {
      // AV1 leaves our packetiser as RTP; H.264 and VP8 go through the engine's payloaders.
      GstCaps* caps = gst_caps_from_string(
          av1   ? "application/x-rtp,media=video,encoding-name=AV1,clock-rate=90000,payload=45"
          : vp8 ? "video/x-vp8"
                : "video/x-h264,stream-format=byte-stream,alignment=au");
      g_object_set(src, "caps", caps, "format", GST_FORMAT_TIME, "is-live", TRUE, "max-bytes",
                   guint64{64u << 20}, nullptr);
      gst_caps_unref(caps);
      GstElement* pay = src;
      if (vp8) {
        pay = gst_element_factory_make("rtpvp8pay", nullptr);
        g_object_set(pay, "pt", kVp8PayloadType, "picture-id-mode", 2, nullptr);
        chain.push_back(pay);
      } else if (!av1) {
        pay = gst_element_factory_make("rtph264pay", nullptr);
        // Units travel as they are: their keyframes carry their own parameter sets, and the
        // payloader's stored ones may be stale.
        g_object_set(pay, "config-interval", 0, "pt", kH264PayloadType, "aggregate-mode", 1,
                     nullptr);
        chain.push_back(pay);
      }
      // The estimate starts low and the encoder with it; the pacer spreads what it sends.
      const auto cap =
          entry->options.video_encoding ? entry->options.video_encoding->max_bitrate : 0;
      if (cap > 0) {
        entry->estimate = std::make_unique<bridge::BandwidthEstimate>(cap);
        entry->targetBps = entry->estimate->target();
        entry->track.video->rateState()->update(entry->targetBps,
                                                entry->options.video_encoding->max_framerate);
      }
      entry->paced = std::make_shared<PacedOutput>(cap > 0 ? entry->targetBps : 2'500'000);
      pace(pay, entry->paced);
      rtpCaps = gst_caps_from_string(
          av1   ? "application/x-rtp,media=video,encoding-name=AV1,clock-rate=90000,payload=45,"
                  "rtcp-fb-nack=(boolean)true,rtcp-fb-nack-pli=(boolean)true,"
                  "rtcp-fb-ccm-fir=(boolean)true"
          : vp8 ? "application/x-rtp,media=video,encoding-name=VP8,clock-rate=90000,payload=96,"
                  "rtcp-fb-nack=(boolean)true,rtcp-fb-nack-pli=(boolean)true,"
                  "rtcp-fb-ccm-fir=(boolean)true"
                : "application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=102,"
                  "rtcp-fb-nack=(boolean)true,rtcp-fb-nack-pli=(boolean)true,"
                  "rtcp-fb-ccm-fir=(boolean)true,packetization-mode=(string)1");
    } else {
      GstCaps* caps = gst_caps_from_string(entry->track.audio->rawCaps().c_str());
      g_object_set(src, "caps", caps, "format", GST_FORMAT_TIME, "is-live", TRUE, nullptr);
      gst_caps_unref(caps);
      GstElement* enc = gst_element_factory_make("opusenc", nullptr);
      g_object_set(enc, "dtx", entry->options.dtx ? TRUE : FALSE, "frame-size", 10, "inband-fec",
                   TRUE, nullptr);
      if (entry->options.audio_encoding && entry->options.audio_encoding->max_bitrate > 0)
        g_object_set(enc, "bitrate",
                     static_cast<gint>(std::clamp<std::uint64_t>(
                         entry->options.audio_encoding->max_bitrate, 4000, 650000)),
                     nullptr);
      GstElement* pay = gst_element_factory_make("rtpopuspay", nullptr);
      g_object_set(pay, "pt", kOpusPayloadType, "dtx", entry->options.dtx ? TRUE : FALSE, nullptr);
      chain.push_back(enc);
      chain.push_back(pay);
      if (entry->options.red) {
        entry->red = std::make_shared<std::atomic<bool>>(false);
        wrapRedundant(pay, entry->red);
      }
      rtpCaps = gst_caps_from_string(
          "application/x-rtp,media=audio,encoding-name=OPUS,clock-rate=48000,payload=111,"
          "encoding-params=(string)2");
      // The payloader writes each packet's level from the meta its frame carries; it names the
      // extension with its voice-activity attribute, and the caps must say the same.
      GValue ext = G_VALUE_INIT;
      gst_value_array_init(&ext, 3);
      for (const char* part : {"", kAudioLevelUri, "vad=on"}) {
        GValue v = G_VALUE_INIT;
        g_value_init(&v, G_TYPE_STRING);
        g_value_set_string(&v, part);
        gst_value_array_append_and_take_value(&ext, &v);
      }
      gst_caps_set_value(rtpCaps, kAudioLevelExtmap, &ext);
      g_value_unset(&ext);
    }
    // No "transport-cc" feedback type in the offer: the extension alone is what the far end
    // needs, and naming the type makes the stand-in's engine send a second, clashing feedback.
    gst_caps_set_simple(rtpCaps, kTwccExtmap, G_TYPE_STRING, kTwccUri, nullptr);
    // A fixed SSRC in the caps: the offer announces it, and the server routes our packets by it.
    // Simulcast layers have theirs on their payloaders, and the server routes them by RID.
    const guint ssrc = layered ? entry->layers.back().ssrc : g_random_int();
    if (!layered) gst_caps_set_simple(rtpCaps, "ssrc", G_TYPE_UINT, ssrc, nullptr);
    if (!av1 && !layered) g_object_set(chain.back(), "ssrc", ssrc, nullptr);
    entry->ssrc = ssrc;
    GstElement* filter = gst_element_factory_make("capsfilter", nullptr);
    g_object_set(filter, "caps", rtpCaps, nullptr);
    gst_caps_unref(rtpCaps);
    chain.push_back(filter);
    for (auto* e : chain)
      if (!GST_OBJECT_PARENT(e)) gst_bin_add(pc.bin(), e);
    for (std::size_t i = 0; i + 1 < chain.size(); ++i) gst_element_link(chain[i], chain[i + 1]);
    GstPad* sink = gst_element_request_pad_simple(pc.webrtc(), "sink_%u");
    GstPad* out = gst_element_get_static_pad(filter, "src");
    gst_pad_link(out, sink);
    gst_object_unref(out);
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    g_object_get(sink, "transceiver", &transceiver, nullptr);
    if (transceiver) {
      g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY,
                   "do-nack", TRUE, nullptr);
    }
    for (auto* e : entry->elements) gst_element_sync_state_with_parent(e);
    for (auto* e : chain) gst_element_sync_state_with_parent(e);
    entry->appsrc = src;
    entry->elements.insert(entry->elements.end(), chain.begin(), chain.end());
    entry->webrtcPad = sink;
    entry->transceiver = transceiver;

    if (layered) {
      // Each unit to its layer's branch. Keyframe requests come by the layer's SSRC (below).
      std::weak_ptr<Published> weak = entry;
      entry->track.video->setSink(
          [weak](std::shared_ptr<const bridge::EncodedVideoFrameBuffer> unit,
                 std::int64_t captured_us) {
            auto e = weak.lock();
            if (!e || unit->layer() >= e->layers.size()) return;
            auto& layer = e->layers[unit->layer()];
            layer.out->captured_us = captured_us;
            layer.encoder->encode({std::move(unit), 0, captured_us}, nullptr);
          });
    } else if (video) {
      // A keyframe request from the network arrives as an upstream force-key-unit event.
      GstPad* srcPad = gst_element_get_static_pad(src, "src");
      auto* flag = new bridge::KeyframeFlag(entry->track.video->keyframeFlag());
      gst_pad_add_probe(
          srcPad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM,
          [](GstPad*, GstPadProbeInfo* info, gpointer data) {
            GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
            if (gst_video_event_is_force_key_unit(ev))
              (*static_cast<bridge::KeyframeFlag*>(data))->store(true);
            return GST_PAD_PROBE_OK;
          },
          flag, [](gpointer data) { delete static_cast<bridge::KeyframeFlag*>(data); });
      gst_object_unref(srcPad);
      gst_object_ref(src);
      auto out = std::make_unique<UnitOut>(GST_ELEMENT(pc.bin()), src, entry->paced, av1, ssrc,
                                           entry->track.video);
      entry->encoder->registerEncodeCompleteCallback(out.get());
      entry->encoded = std::move(out);
      std::weak_ptr<Published> weak = entry;
      // A source that encodes layers is sent by its top one alone.
      const auto top = std::max<std::size_t>(1, entry->track.video->layers().size()) - 1;
      entry->track.video->setSink(
          [weak, top](std::shared_ptr<const bridge::EncodedVideoFrameBuffer> unit,
                      std::int64_t captured_us) {
            auto e = weak.lock();
            if (!e || unit->layer() != top) return;
            static_cast<UnitOut*>(e->encoded.get())->captured_us = captured_us;
            e->encoder->encode({std::move(unit), 0, captured_us}, nullptr);
          });
    } else {
      GstElement* pipeline = GST_ELEMENT(pc.bin());
      gst_object_ref(src);
      auto srcRef = std::shared_ptr<GstElement>(src, [](GstElement* e) { gst_object_unref(e); });
      auto next = std::make_shared<GstClockTime>(GST_CLOCK_TIME_NONE);
      const int channels = entry->track.audio->channels();
      entry->track.audio->setSink([srcRef, pipeline, next, channels](std::span<const std::int16_t> pcm) {
        GstBuffer* buf = gst_buffer_new_memdup(pcm.data(), pcm.size_bytes());
        const guint8 level = audioLevelOf(pcm);
        gst_buffer_add_audio_level_meta(buf, level, level < 127);
        const GstClockTime duration = gst_util_uint64_scale(
            pcm.size() / channels, GST_SECOND, NativeAudioSource::kSampleRate);
        GstClock* clock = gst_element_get_clock(pipeline);
        GstClockTime at = 0;
        if (clock) {
          at = gst_clock_get_time(clock) - gst_element_get_base_time(pipeline);
          gst_object_unref(clock);
        }
        // Contiguous timestamps while the producer keeps pace; a late producer restarts them.
        if (*next == GST_CLOCK_TIME_NONE || at > *next + 40 * GST_MSECOND) *next = at;
        GST_BUFFER_PTS(buf) = *next;
        GST_BUFFER_DURATION(buf) = duration;
        *next += duration;
        gst_app_src_push_buffer(GST_APP_SRC(srcRef.get()), buf);
      });
    }

    self->published_[entry->cid] = entry;
    {
      std::lock_guard lock(self->mutex_);
      if (video) self->keyframeFlags_[entry->ssrc] = entry->track.video->keyframeFlag();
      for (std::size_t i = 0; i < entry->layers.size(); ++i)
        self->keyframeFlags_[entry->layers[i].ssrc] = entry->track.video->layerKeyframeFlag(i);
    }
    self->hookKeyframeRequests();
    livekit::SignalRequest req;
    auto* add = req.mutable_add_track();
    add->set_cid(entry->cid);
    add->set_name(entry->track.name);
    add->set_type(video ? livekit::VIDEO : livekit::AUDIO);
    add->set_source(static_cast<livekit::TrackSource>(entry->options.source));
    if (vp8) {
      auto* simulcastCodec = add->add_simulcast_codecs();
      simulcastCodec->set_codec("vp8");
      simulcastCodec->set_cid(entry->cid);
    }
    if (video) {
      const auto res = entry->track.video->videoResolution();
      add->set_width(res.width);
      add->set_height(res.height);
      for (const auto& l : entry->layers) {
        auto* layer = add->add_layers();
        layer->set_quality(static_cast<livekit::VideoQuality>(l.spec.quality));
        layer->set_width(l.spec.width);
        layer->set_height(l.spec.height);
        layer->set_bitrate(static_cast<std::uint32_t>(l.spec.max_bitrate));
        layer->set_ssrc(l.ssrc);
        layer->set_rid(l.spec.rid);
      }
      if (entry->layers.empty()) {
        auto* layer = add->add_layers();
        layer->set_quality(livekit::HIGH);
        layer->set_width(res.width);
        layer->set_height(res.height);
        if (entry->options.video_encoding)
          layer->set_bitrate(
              static_cast<std::uint32_t>(entry->options.video_encoding->max_bitrate));
      }
    } else {
      add->set_disable_dtx(!entry->options.dtx);
      add->set_disable_red(!entry->options.red);
      add->set_stereo(true);
    }
    self->send_(req);
    self->startEstimate();
  });
  return future;
}

void PeerConnections::unpublish(const std::string& track_sid) {
  loop_->post([self = shared_from_this(), track_sid] {
    for (auto it = self->published_.begin(); it != self->published_.end(); ++it) {
      auto& e = *it->second;
      if (e.sid != track_sid) continue;
      if (e.track.video) e.track.video->setSink(nullptr);
      if (e.track.audio) e.track.audio->setSink(nullptr);
      // The engine cannot remove a transceiver: it stays with its branch, sending nothing, and
      // the next offer no longer sends on its section, which is how the server learns of the
      // unpublish. A new publish gets a transceiver and an SSRC of its own.
      if (e.transceiver)
        g_object_set(e.transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_INACTIVE,
                     nullptr);
      self->retired_.push_back(it->second);
      self->published_.erase(it);
      self->negotiate();
      return;
    }
  });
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
  pub_->createOffer([weak = weak_from_this(), loop = loop_](std::string sdp) {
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
  });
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
  auto& e = *oldest->second;
  if (e.track.video) e.track.video->setSink(nullptr);
  if (e.track.audio) e.track.audio->setSink(nullptr);
  // Its branch stays, as an unpublished one does, and no offer sends on its section.
  if (e.transceiver)
    g_object_set(e.transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_INACTIVE,
                 nullptr);
  e.answered = true;
  settle(e, "could not publish: the server refused the track: " + reason);
  retired_.push_back(oldest->second);
  published_.erase(oldest);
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
