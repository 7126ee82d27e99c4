#include <gst/app/gstappsrc.h>
#include <gst/audio/audio.h>
#include <gst/rtp/gstrtphdrext.h>
#include <gst/video/video-event.h>

#include <algorithm>

#include "base/encoded_unit.hpp"
#include "rtc/peer_connection.hpp"
#include "rtc/peer_parts.hpp"

namespace orvel::rtc {

// --- a published track's branch: from its source through the payloader to its section --------

namespace {

constexpr const char* kMidUri = "urn:ietf:params:rtp-hdrext:sdes:mid";
constexpr const char* kRidUri = "urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id";
constexpr guint kMidExtensionId = 4;
constexpr guint kRidExtensionId = 5;

constexpr const char* kVp8RtpCaps =
    "application/x-rtp,media=video,encoding-name=VP8,clock-rate=90000,payload=96,"
    "rtcp-fb-nack=(boolean)true,rtcp-fb-nack-pli=(boolean)true,"
    "rtcp-fb-ccm-fir=(boolean)true";

// A header extension the payloader writes on every packet; nullptr when the engine lacks it.
GstElement* addExtension(GstElement* pay, const char* uri, guint id) {
  GstRTPHeaderExtension* ext = gst_rtp_header_extension_create_from_uri(uri);
  if (!ext) return nullptr;
  gst_rtp_header_extension_set_id(ext, id);
  g_signal_emit_by_name(pay, "add-extension", ext);
  gst_object_unref(ext);  // the payloader holds it now
  return GST_ELEMENT(ext);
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

PeerConnections::PublishChain PeerConnections::layeredChain(PeerConnection& pc, Published& e) {
  // Each layer: its units in, its own payloader (its SSRC, the MID and its RID on every packet)
  // and pacer, all funnelled into the one section.
  GstElement* src = gst_element_factory_make("appsrc", nullptr);
  GstElement* funnel = gst_element_factory_make("rtpfunnel", nullptr);
  std::uint64_t capSum = 0;
  for (const auto& l : e.layers) capSum += l.spec.max_bitrate;
  seedEstimate(e, capSum, e.options.video_encoding ? e.options.video_encoding->max_framerate : 30);
  std::vector<SimulcastLayer> specs;
  for (const auto& l : e.layers) specs.push_back(l.spec);
  const auto shares = splitBitrate(specs, e.targetBps);
  gst_bin_add(pc.bin(), funnel);
  for (std::size_t i = 0; i < e.layers.size(); ++i) {
    auto& layer = e.layers[i];
    // The top layer's source is the track's own.
    GstElement* layerSrc = i + 1 == e.layers.size() ? src : gst_element_factory_make("appsrc", nullptr);
    GstCaps* caps = gst_caps_from_string("video/x-vp8");
    g_object_set(layerSrc, "caps", caps, "format", GST_FORMAT_TIME, "is-live", TRUE, "max-bytes",
                 guint64{16u << 20}, nullptr);
    gst_caps_unref(caps);
    GstElement* pay = gst_element_factory_make("rtpvp8pay", nullptr);
    layer.ssrc = g_random_int();
    g_object_set(pay, "pt", kVp8PayloadType, "picture-id-mode", 2, "ssrc", layer.ssrc, nullptr);
    layer.midExtension = addExtension(pay, kMidUri, kMidExtensionId);
    if (GstElement* rid = addExtension(pay, kRidUri, kRidExtensionId))
      g_object_set(rid, "rid", layer.spec.rid.c_str(), nullptr);
    layer.paced = std::make_shared<PacedOutput>(shares[i]);
    pace(pay, layer.paced);
    gst_bin_add_many(pc.bin(), layerSrc, pay, nullptr);
    gst_element_link_many(layerSrc, pay, funnel, nullptr);
    gst_object_ref(layerSrc);
    layer.out = std::make_unique<UnitOut>(GST_ELEMENT(pc.bin()), layerSrc, layer.paced, false,
                                          layer.ssrc, e.track.video);
    layer.encoder->registerEncodeCompleteCallback(layer.out.get());
    for (auto* el : {layerSrc, pay}) e.elements.push_back(el);
  }
  e.paced = e.layers.back().paced;
  GstCaps* rtpCaps = gst_caps_from_string(kVp8RtpCaps);
  describeLayers(rtpCaps, specs, e.cid);
  return {src, {funnel}, rtpCaps};
}

PeerConnections::PublishChain PeerConnections::videoChain(Published& e) {
  const auto codec = e.options.video_codec;
  const bool av1 = codec == base::EncodedVideoCodec::AV1;
  const bool vp8 = codec == base::EncodedVideoCodec::VP8;
  GstElement* src = gst_element_factory_make("appsrc", nullptr);
  std::vector<GstElement*> chain{src};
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
    g_object_set(pay, "config-interval", 0, "pt", kH264PayloadType, "aggregate-mode", 1, nullptr);
    chain.push_back(pay);
  }
  // The estimate starts low (or where the last video track's stood) and the encoder with it; the
  // pacer spreads what it sends.
  const auto cap = e.options.video_encoding ? e.options.video_encoding->max_bitrate : 0;
  if (cap > 0) seedEstimate(e, cap, e.options.video_encoding->max_framerate);
  e.paced = std::make_shared<PacedOutput>(cap > 0 ? e.targetBps : 2'500'000);
  pace(pay, e.paced);
  GstCaps* rtpCaps = gst_caps_from_string(
      av1   ? "application/x-rtp,media=video,encoding-name=AV1,clock-rate=90000,payload=45,"
              "rtcp-fb-nack=(boolean)true,rtcp-fb-nack-pli=(boolean)true,"
              "rtcp-fb-ccm-fir=(boolean)true"
      : vp8 ? kVp8RtpCaps
            : "application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=102,"
              "rtcp-fb-nack=(boolean)true,rtcp-fb-nack-pli=(boolean)true,"
              "rtcp-fb-ccm-fir=(boolean)true,packetization-mode=(string)1");
  return {src, std::move(chain), rtpCaps};
}

PeerConnections::PublishChain PeerConnections::audioChain(Published& e) {
  GstElement* src = gst_element_factory_make("appsrc", nullptr);
  GstCaps* caps = gst_caps_from_string(e.track.audio->rawCaps().c_str());
  g_object_set(src, "caps", caps, "format", GST_FORMAT_TIME, "is-live", TRUE, nullptr);
  gst_caps_unref(caps);
  GstElement* enc = gst_element_factory_make("opusenc", nullptr);
  // In-band FEC is only put in for an expected loss: a tenth, so that a lost packet can be made
  // up from the next one.
  g_object_set(enc, "dtx", e.options.dtx ? TRUE : FALSE, "frame-size", 10, "inband-fec", TRUE,
               "packet-loss-percentage", 10, nullptr);
  if (e.options.audio_encoding && e.options.audio_encoding->max_bitrate > 0)
    g_object_set(enc, "bitrate",
                 static_cast<gint>(
                     std::clamp<std::uint64_t>(e.options.audio_encoding->max_bitrate, 4000, 650000)),
                 nullptr);
  GstElement* pay = gst_element_factory_make("rtpopuspay", nullptr);
  g_object_set(pay, "pt", kOpusPayloadType, "dtx", e.options.dtx ? TRUE : FALSE, nullptr);
  if (e.options.red) {
    e.red = std::make_shared<std::atomic<bool>>(false);
    wrapRedundant(pay, e.red);
  }
  GstCaps* rtpCaps = gst_caps_from_string(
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
  return {src, {src, enc, pay}, rtpCaps};
}

// The track's source into the branch: video units through the pass-through encoders (a layer's
// to its own), sound frames timed onto the pipeline's clock.
void PeerConnections::feedChain(PeerConnection& pc, const std::shared_ptr<Published>& entry) {
  std::weak_ptr<Published> weak = entry;
  GstElement* src = entry->appsrc;
  if (!entry->layers.empty()) {
    // Each unit to its layer's branch. Keyframe requests come by the layer's SSRC.
    entry->track.video->setSink(
        [weak](std::shared_ptr<const bridge::EncodedVideoFrameBuffer> unit,
               std::int64_t captured_us) {
          auto e = weak.lock();
          if (!e || unit->layer() >= e->layers.size()) return;
          auto& layer = e->layers[unit->layer()];
          layer.out->captured_us = captured_us;
          layer.encoder->encode({std::move(unit), 0, captured_us}, nullptr);
        });
  } else if (entry->track.kind == LocalTrackKind::video) {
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
    const bool av1 = entry->options.video_codec == base::EncodedVideoCodec::AV1;
    auto out = std::make_unique<UnitOut>(GST_ELEMENT(pc.bin()), src, entry->paced, av1,
                                         entry->ssrc, entry->track.video);
    entry->encoder->registerEncodeCompleteCallback(out.get());
    entry->encoded = std::move(out);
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
    auto srcRef = std::shared_ptr<GstElement>(src, [](GstElement* el) { gst_object_unref(el); });
    auto next = std::make_shared<GstClockTime>(GST_CLOCK_TIME_NONE);
    const int channels = entry->track.audio->channels();
    entry->track.audio->setSink([srcRef, pipeline, next, channels](
                                    std::span<const std::int16_t> pcm, std::int64_t captured_us) {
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
        // Timed when it was captured, as the pictures are, not when it got here.
        const auto age_ns = captured_us > 0 ? (base::monotonicUs() - captured_us) * 1000 : 0;
        if (age_ns > 0) at = at > static_cast<GstClockTime>(age_ns) ? at - age_ns : 0;
      }
      // Contiguous timestamps while the producer keeps pace; a late producer restarts them.
      if (*next == GST_CLOCK_TIME_NONE || at > *next + 40 * GST_MSECOND) *next = at;
      GST_BUFFER_PTS(buf) = *next;
      GST_BUFFER_DURATION(buf) = duration;
      *next += duration;
      gst_app_src_push_buffer(GST_APP_SRC(srcRef.get()), buf);
    });
  }
}

}  // namespace orvel::rtc
