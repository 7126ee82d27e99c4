#include <gst/app/gstappsink.h>
#include <gst/rtp/gstrtpbuffer.h>

#include <atomic>
#include <map>
#include <mutex>

#include "rtc/bridge/av1_rtp.hpp"
#include "rtc/bridge/passthrough_video_decoder.hpp"
#include "rtc/network_loop.hpp"
#include "rtc/peer_connection.hpp"
#include "rtc/peer_parts.hpp"
#include "rtc/unit_continuity.hpp"

namespace orvel::rtc {

// --- receiving: remote tracks as units and sound, and keyframe asks upstream ------------------

namespace {

std::atomic<int> gReceiveBranches{0};

std::int64_t monotonicUs() {
  return g_get_monotonic_time();
}

// The receive sections of one connection's offer: sound is Opus, or Opus in redundant packets,
// which the engine unwraps; video any codec we take.
constexpr const char* kReceiveAudioCaps =
    "application/x-rtp,media=audio,encoding-name=OPUS,clock-rate=48000,payload=111,"
    "encoding-params=(string)2;"
    "application/x-rtp,media=audio,encoding-name=RED,clock-rate=48000,payload=63,"
    "encoding-params=(string)2";
constexpr const char* kReceiveVideoCaps =
    "application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=102,"
    "rtcp-fb-nack=(boolean)true,rtcp-fb-nack-pli=(boolean)true,rtcp-fb-ccm-fir=(boolean)true,"
    "packetization-mode=(string)1,profile-level-id=(string)42e01f,"
    "level-asymmetry-allowed=(string)1;"
    "application/x-rtp,media=video,encoding-name=VP8,clock-rate=90000,payload=96,"
    "rtcp-fb-nack=(boolean)true,rtcp-fb-nack-pli=(boolean)true,rtcp-fb-ccm-fir=(boolean)true;"
    "application/x-rtp,media=video,encoding-name=AV1,clock-rate=90000,payload=45,"
    "rtcp-fb-nack=(boolean)true,rtcp-fb-nack-pli=(boolean)true,rtcp-fb-ccm-fir=(boolean)true";

// What a video branch knows between the RTP side and the unit side. The track may change when
// the server gives the section to another one; the engine's threads take it under the lock.
struct VideoBranch : ReceiveBranch {
  explicit VideoBranch(base::EncodedVideoCodec codec) : decoder(codec) {}

  void retarget(PeerConnections& owner, const std::string& sid) override {
    auto next = owner.remoteVideo(sid);
    std::lock_guard lock(mutex);
    if (next == track) return;
    track = std::move(next);
    // Another sender: nothing carries over, and its stream starts with a keyframe.
    continuity = UnitContinuity{};
    inGap = true;
    lastGapAsk = 0;
    units.clear();
    payloads.clear();
    havePicture = false;
  }
  std::shared_ptr<RemoteVideoTrack> current() {
    std::lock_guard lock(mutex);
    return track;
  }

  std::shared_ptr<RemoteVideoTrack> track;
  std::mutex mutex;
  UnitContinuity continuity;
  bool inGap = true;  // until the first keyframe: nothing before it can be decoded
  gint64 lastGapAsk = 0;
  struct Seen {
    guint32 rtp_ts;
    bool whole;
  };
  std::map<GstClockTime, Seen> units;  // by PTS, shared by the packets of one unit (H.264)
  // AV1: the payloads of the picture being received, until its last packet.
  std::vector<std::vector<std::uint8_t>> payloads;
  bool havePicture = false;
  guint32 pictureTs = 0;
  bool pictureWhole = true;
  GstElement* sink = nullptr;
  // Stands where the engine's decoder would: units leave undecoded, with its ids and sizes.
  bridge::PassthroughVideoDecoder decoder;
  RemoteVideoUnit* emitting = nullptr;

  // Hands one reassembled unit on: its trailer taken off, through the pass-through decoder, its
  // gap state settled. `whole`: none of its packets was missing. Whether to ask for a keyframe.
  bool emit(std::vector<std::uint8_t> bytes, bool keyframe, guint32 rtp_ts, bool whole,
            RemoteVideoUnit& unit) {
    const bool av1 = decoder.codec() == base::EncodedVideoCodec::AV1;
    if (auto trailer = track->packetTrailerHandler()) trailer->transformReceive(bytes, av1);
    unit.codec = decoder.codec();
    unit.rtp_timestamp = rtp_ts;
    bool ask = false;
    // A damaged unit starts (or continues) a gap; only a whole keyframe ends it.
    if (!whole) {
      inGap = true;
    } else if (keyframe) {
      inGap = false;
    }
    // The first unit of a gap asks for a keyframe; a gap that lasts asks again, at most once a
    // second.
    if (inGap && (lastGapAsk == 0 || unit.received_us - lastGapAsk >= kGapKeyframeIntervalUs)) {
      ask = true;
      lastGapAsk = unit.received_us;
    }
    unit.after_gap = inGap;
    emitting = &unit;
    const auto size = bytes.size();
    const int result =
        decoder.decode({base::shareBytes(std::move(bytes)), size, 0, 0, keyframe, rtp_ts});
    emitting = nullptr;
    return ask || result == bridge::kCodecOkRequestKeyframe;
  }

  // The steps of the branch's way, each on the engine's streaming thread (below).
  void onRtpPacket(GstBuffer* buf);
  void onUnitSample(GstSample* sample);
  void onAv1Sample(GstSample* sample);
};

// What a branch reads of every RTP packet; the sender's SSRC and payload type go to its track.
struct PacketFacts {
  guint16 seq;
  guint32 ts;
  bool marker;
  guint size;  // of the payload
};
PacketFacts factsOf(GstRTPBuffer& rtp, RemoteVideoTrack& to) {
  to.noteSender(gst_rtp_buffer_get_ssrc(&rtp), gst_rtp_buffer_get_payload_type(&rtp));
  return {gst_rtp_buffer_get_seq(&rtp), gst_rtp_buffer_get_timestamp(&rtp),
          gst_rtp_buffer_get_marker(&rtp) != FALSE, gst_rtp_buffer_get_payload_len(&rtp)};
}

// An RTP packet on its way into the depayloader: breaks in sequence numbers mark the next unit
// as after a gap.
void VideoBranch::onRtpPacket(GstBuffer* buf) {
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  if (!gst_rtp_buffer_map(buf, GST_MAP_READ, &rtp)) return;
  const auto to = current();
  const auto [seq, ts, marker, payload] = factsOf(rtp, *to);
  gst_rtp_buffer_unmap(&rtp);
  bool ask = false;
  {
    std::lock_guard lock(mutex);
    continuity.onPacket(seq, ts, marker, payload);
    if (payload > 0 && GST_BUFFER_PTS_IS_VALID(buf)) {
      units[GST_BUFFER_PTS(buf)] = {ts, continuity.unitWhole()};
      while (units.size() > 256) units.erase(units.begin());
    }
    // The VP8 depayloader holds every picture back until a keyframe, so no unit reaches the gap
    // rule: until one came, the packets ask for it, at most once a second.
    const auto now = monotonicUs();
    if (decoder.codec() == base::EncodedVideoCodec::VP8 && inGap &&
        (lastGapAsk == 0 || now - lastGapAsk >= kGapKeyframeIntervalUs)) {
      ask = true;
      lastGapAsk = now;
    }
  }
  if (ask) to->requestKeyframe();
}

// A unit out of the engine's depayloader (H.264, VP8).
void VideoBranch::onUnitSample(GstSample* sample) {
  GstBuffer* buf = gst_sample_get_buffer(sample);
  RemoteVideoUnit unit;
  unit.received_us = monotonicUs();
  std::vector<std::uint8_t> bytes;
  GstMapInfo map;
  if (gst_buffer_map(buf, &map, GST_MAP_READ)) {
    bytes.assign(map.data, map.data + map.size);
    gst_buffer_unmap(buf, &map);
  }
  const bool keyframe = !GST_BUFFER_FLAG_IS_SET(buf, GST_BUFFER_FLAG_DELTA_UNIT);
  bool ask = false;
  std::shared_ptr<RemoteVideoTrack> to;
  {
    std::lock_guard lock(mutex);
    bool whole = false;
    guint32 ts = 0;
    // The unit's packets carried its time; the newest entry not after it is the unit's.
    if (auto it = units.upper_bound(GST_BUFFER_PTS(buf)); it != units.begin()) {
      --it;
      ts = it->second.rtp_ts;
      whole = it->second.whole;
    }
    if (GST_BUFFER_FLAG_IS_SET(buf, GST_BUFFER_FLAG_DISCONT)) whole = false;
    ask = emit(std::move(bytes), keyframe, ts, whole, unit);
    to = track;
  }
  if (unit.bytes) to->push(std::move(unit));
  if (ask) to->requestKeyframe();
}

// An AV1 RTP packet for our own depacketiser: a picture is put together from its packets once
// its last one came.
void VideoBranch::onAv1Sample(GstSample* sample) {
  GstBuffer* buf = gst_sample_get_buffer(sample);
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  if (!gst_rtp_buffer_map(buf, GST_MAP_READ, &rtp)) return;
  const auto to = current();
  const auto [seq, ts, marker, size] = factsOf(rtp, *to);
  const auto* payload = static_cast<const std::uint8_t*>(gst_rtp_buffer_get_payload(&rtp));
  std::vector<RemoteVideoUnit> ready;
  bool ask = false;
  {
    std::lock_guard lock(mutex);
    continuity.onPacket(seq, ts, marker, size);
    auto finish = [&](bool whole) {
      RemoteVideoUnit unit;
      unit.received_us = monotonicUs();
      std::optional<bridge::Av1Depacketized> got;
      if (whole) {
        std::vector<bridge::Bytes> parts(payloads.begin(), payloads.end());
        got = bridge::depacketizeAv1(parts);
      }
      payloads.clear();
      havePicture = false;
      if (!got) {
        // Nothing of a damaged picture can be put together: the gap starts here.
        inGap = true;
        if (lastGapAsk == 0 || unit.received_us - lastGapAsk >= kGapKeyframeIntervalUs) {
          ask = true;
          lastGapAsk = unit.received_us;
        }
        return;
      }
      ask = emit(std::move(got->unit), got->new_sequence, pictureTs, true, unit) || ask;
      if (unit.bytes) ready.push_back(std::move(unit));
    };
    if (size > 0) {
      // A new picture before the last one's end: the last one lost its end.
      if (havePicture && ts != pictureTs) finish(false);
      if (!havePicture) {
        havePicture = true;
        pictureTs = ts;
      }
      pictureWhole = continuity.unitWhole();
      payloads.emplace_back(payload, payload + size);
      if (marker) finish(pictureWhole);
    }
  }
  gst_rtp_buffer_unmap(&rtp);
  for (auto& u : ready) to->push(std::move(u));
  if (ask) to->requestKeyframe();
}

// A sound branch's track, as the video branch keeps its own.
struct AudioBranch : ReceiveBranch {
  void retarget(PeerConnections& owner, const std::string& sid) override {
    auto next = owner.remoteAudio(sid);
    std::lock_guard lock(mutex);
    track = std::move(next);
  }
  std::shared_ptr<RemoteAudioTrack> current() {
    std::lock_guard lock(mutex);
    return track;
  }

  std::mutex mutex;
  std::shared_ptr<RemoteAudioTrack> track;
};

// The branch's own appsink, calling `take` with each sample on the engine's thread.
GstElement* branchSink(const std::shared_ptr<VideoBranch>& branch, const std::string& name,
                       void (VideoBranch::*take)(GstSample*)) {
  GstElement* sink = gst_element_factory_make("appsink", ("units-" + name).c_str());
  g_object_set(sink, "sync", FALSE, "async", FALSE, "emit-signals", FALSE, "max-buffers", 0u,
               nullptr);
  branch->sink = sink;
  struct Take {
    std::shared_ptr<VideoBranch> branch;
    void (VideoBranch::*take)(GstSample*);
  };
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = [](GstAppSink* appsink, gpointer data) -> GstFlowReturn {
    auto& t = *static_cast<Take*>(data);
    GstSample* sample = gst_app_sink_pull_sample(appsink);
    if (!sample) return GST_FLOW_OK;
    ((*t.branch).*t.take)(sample);
    gst_sample_unref(sample);
    return GST_FLOW_OK;
  };
  gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, new Take{branch, take},
                             [](gpointer data) { delete static_cast<Take*>(data); });
  return sink;
}

// The elements of a H.264 or VP8 branch, in the bin and linked: the engine's depayloader (its
// packets watched on the way in), a filter that asks for whole units, the branch's sink.
std::vector<GstElement*> unitElements(PeerConnection& pc, const std::shared_ptr<VideoBranch>& branch,
                                      const std::string& name, base::EncodedVideoCodec codec) {
  const bool vp8 = codec == base::EncodedVideoCodec::VP8;
  GstElement* depay =
      gst_element_factory_make(vp8 ? "rtpvp8depay" : "rtph264depay", ("depay-" + name).c_str());
  GstElement* filter = gst_element_factory_make("capsfilter", nullptr);
  GstCaps* caps = gst_caps_from_string(
      vp8 ? "video/x-vp8" : "video/x-h264,stream-format=byte-stream,alignment=au");
  g_object_set(filter, "caps", caps, nullptr);
  gst_caps_unref(caps);
  GstElement* sink = branchSink(branch, name, &VideoBranch::onUnitSample);
  gst_bin_add_many(pc.bin(), depay, filter, sink, nullptr);
  gst_element_link_many(depay, filter, sink, nullptr);
  GstPad* in = gst_element_get_static_pad(depay, "sink");
  gst_pad_add_probe(
      in, GST_PAD_PROBE_TYPE_BUFFER,
      [](GstPad*, GstPadProbeInfo* info, gpointer data) {
        (*static_cast<std::shared_ptr<VideoBranch>*>(data))
            ->onRtpPacket(GST_PAD_PROBE_INFO_BUFFER(info));
        return GST_PAD_PROBE_OK;
      },
      new std::shared_ptr<VideoBranch>(branch),
      [](gpointer data) { delete static_cast<std::shared_ptr<VideoBranch>*>(data); });
  gst_object_unref(in);
  return {depay, filter, sink};
}

// An AV1 branch is its sink alone: the packets go to our depacketiser there.
std::vector<GstElement*> av1Elements(PeerConnection& pc, const std::shared_ptr<VideoBranch>& branch,
                                     const std::string& name) {
  GstElement* sink = branchSink(branch, name, &VideoBranch::onAv1Sample);
  gst_bin_add(pc.bin(), sink);
  return {sink};
}

// Starts the branch's elements and gives them the engine's pad, the first one taking it.
void linkBranch(GstPad* pad, const std::vector<GstElement*>& elements) {
  for (auto* e : elements) gst_element_sync_state_with_parent(e);
  GstPad* in = gst_element_get_static_pad(elements.front(), "sink");
  gst_pad_link(pad, in);
  gst_object_unref(in);
}

}  // namespace

ReceiveBranch::ReceiveBranch() {
  ++gReceiveBranches;
}
ReceiveBranch::~ReceiveBranch() {
  --gReceiveBranches;
}

int liveReceiveBranches() {
  return gReceiveBranches.load();
}

void PeerConnections::addReceiveSections() {
  if (!single_ || !pub_ || !pub_->ok()) return;
  auto add = [&](const char* capsText) {
    GstCaps* caps = gst_caps_from_string(capsText);
    GstWebRTCRTPTransceiver* t = nullptr;
    g_signal_emit_by_name(pub_->webrtc(), "add-transceiver",
                          GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps, &t);
    gst_caps_unref(caps);
    if (!t) {
      log_(LogLevel::warn, "a receive section could not be added", {});
      return;
    }
    g_object_set(t, "do-nack", TRUE, nullptr);
    gst_object_unref(t);
  };
  for (; wantAudios_ > 0; --wantAudios_) add(kReceiveAudioCaps);
  for (; wantVideos_ > 0; --wantVideos_) add(kReceiveVideoCaps);
}

void PeerConnections::onReceivePad(PeerConnection& pc, GstPad* pad) {
  GstWebRTCRTPTransceiver* trans = nullptr;
  g_object_get(pad, "transceiver", &trans, nullptr);
  gchar* mid = nullptr;
  if (trans) {
    g_object_get(trans, "mid", &mid, nullptr);
    gst_object_unref(trans);
  }
  std::string section = mid ? mid : "";
  g_free(mid);
  GstCaps* caps = gst_pad_get_current_caps(pad);
  if (!caps) caps = gst_pad_query_caps(pad, nullptr);
  const GstStructure* s = gst_caps_get_structure(caps, 0);
  const char* enc = gst_structure_get_string(s, "encoding-name");
  const std::string encoding = enc ? enc : "";
  // The engine knows a stream's section by the SSRCs the description named when it was set; a
  // stream the server started later (a subscription again, in a new section) it puts on the
  // bundle's first section. The description names it: its section is the one that says so.
  guint ssrc = 0;
  if (gst_structure_get_uint(s, "ssrc", &ssrc)) {
    if (auto named = pc.remoteMidOfSsrc(ssrc)) section = *named;
  }
  gst_caps_unref(caps);
  std::string sid;
  auto tracks = pc.remoteTracks();
  if (auto it = tracks.find(section); it != tracks.end()) sid = it->second;
  log_(LogLevel::debug, "remote media", {{"track", sid}, {"mid", section}, {"encoding", encoding}});
  if (encoding == "H264" || encoding == "AV1" || encoding == "VP8") {
    if (!pc.waitLongerForRepairs(ssrc))
      log_(LogLevel::debug, "no jitter buffer for the video stream", {{"ssrc", std::to_string(ssrc)}});
    attachVideo(pc, pad, section, sid,
                base::codecOfEncodingName(encoding).value_or(base::EncodedVideoCodec::H264));
  } else if (encoding == "OPUS") {
    attachAudio(pc, pad, section, sid);
  } else {
    // Nothing we can take: drain it so the session keeps flowing.
    GstElement* fake = gst_element_factory_make("fakesink", nullptr);
    g_object_set(fake, "async", FALSE, "sync", FALSE, nullptr);
    gst_bin_add(pc.bin(), fake);
    gst_element_sync_state_with_parent(fake);
    GstPad* in = gst_element_get_static_pad(fake, "sink");
    gst_pad_link(pad, in);
    gst_object_unref(in);
  }
}

void PeerConnections::attachVideo(PeerConnection& pc, GstPad* pad, const std::string& mid,
                                  const std::string& sid, base::EncodedVideoCodec codec) {
  auto branch = std::make_shared<VideoBranch>(codec);
  branch->track = remoteVideo(sid);
  branch->decoder.registerDecodeCompleteCallback([b = branch.get()](const bridge::DecodedFrame& f) {
    auto& unit = *b->emitting;
    unit.bytes = f.buffer->data();
    unit.keyframe = f.buffer->isKeyframe();
    unit.width = static_cast<std::uint32_t>(f.buffer->width());
    unit.height = static_cast<std::uint32_t>(f.buffer->height());
    unit.stream_id = f.buffer->streamId();
    unit.frame_id = f.buffer->frameId();
  });
  // H.264 and VP8 leave the engine's depayloaders as units; AV1 comes as RTP packets to our own.
  const bool av1 = codec == base::EncodedVideoCodec::AV1;
  const auto name = sid + "-" + std::to_string(nextBranch_++);
  branch->sid = sid;
  branch->video = true;
  branch->pad = pad;
  branch->bin = GST_ELEMENT(pc.bin());
  branch->elements =
      av1 ? av1Elements(pc, branch, name) : unitElements(pc, branch, name, codec);
  linkBranch(pad, branch->elements);
  keepBranch(mid, branch);
  log_(LogLevel::debug, "receiving video",
       {{"track", sid}, {"codec", std::string(base::encodingName(codec))}});
}

void PeerConnections::attachAudio(PeerConnection& pc, GstPad* pad, const std::string& mid,
                                  const std::string& sid) {
  auto branch = std::make_shared<AudioBranch>();
  branch->track = remoteAudio(sid);
  GstElement* depay = gst_element_factory_make("rtpopusdepay", nullptr);
  GstElement* dec = gst_element_factory_make("opusdec", nullptr);
  // A lost packet is made up from the next one's redundancy where the sender put some in (it
  // does: in-band FEC), else concealed, never left as silence.
  g_object_set(dec, "plc", TRUE, "use-inband-fec", TRUE, nullptr);
  GstElement* conv = gst_element_factory_make("audioconvert", nullptr);
  GstElement* resample = gst_element_factory_make("audioresample", nullptr);
  GstElement* filter = gst_element_factory_make("capsfilter", nullptr);
  GstCaps* caps =
      gst_caps_from_string("audio/x-raw,format=S16LE,rate=48000,channels=2,layout=interleaved");
  g_object_set(filter, "caps", caps, nullptr);
  gst_caps_unref(caps);
  GstElement* sink = gst_element_factory_make(
      "appsink", ("sound-" + sid + "-" + std::to_string(nextBranch_++)).c_str());
  g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
  gst_bin_add_many(pc.bin(), depay, dec, conv, resample, filter, sink, nullptr);
  gst_element_link_many(depay, dec, conv, resample, filter, sink, nullptr);
  // The sender's SSRC, for the track's statistics.
  GstPad* depayIn = gst_element_get_static_pad(depay, "sink");
  gst_pad_add_probe(
      depayIn, GST_PAD_PROBE_TYPE_BUFFER,
      [](GstPad*, GstPadProbeInfo* info, gpointer data) {
        GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
        if (gst_rtp_buffer_map(GST_PAD_PROBE_INFO_BUFFER(info), GST_MAP_READ, &rtp)) {
          (*static_cast<std::shared_ptr<AudioBranch>*>(data))->current()->ssrc_ =
              gst_rtp_buffer_get_ssrc(&rtp);
          gst_rtp_buffer_unmap(&rtp);
        }
        return GST_PAD_PROBE_OK;
      },
      new std::shared_ptr<AudioBranch>(branch),
      [](gpointer d) { delete static_cast<std::shared_ptr<AudioBranch>*>(d); });
  gst_object_unref(depayIn);
  auto* keep = new std::shared_ptr<AudioBranch>(branch);
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = [](GstAppSink* appsink, gpointer data) -> GstFlowReturn {
    const auto t = (*static_cast<std::shared_ptr<AudioBranch>*>(data))->current();
    GstSample* sample = gst_app_sink_pull_sample(appsink);
    if (!sample) return GST_FLOW_OK;
    GstBuffer* buf = gst_sample_get_buffer(sample);
    GstMapInfo map;
    AudioFrame frame;
    if (gst_buffer_map(buf, &map, GST_MAP_READ)) {
      const auto* p = reinterpret_cast<const std::int16_t*>(map.data);
      frame.samples.assign(p, p + map.size / sizeof(std::int16_t));
      gst_buffer_unmap(buf, &map);
    }
    gst_sample_unref(sample);
    t->push(std::move(frame));
    return GST_FLOW_OK;
  };
  gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, keep, [](gpointer data) {
    delete static_cast<std::shared_ptr<AudioBranch>*>(data);
  });
  branch->sid = sid;
  branch->pad = pad;
  branch->bin = GST_ELEMENT(pc.bin());
  branch->elements = {depay, dec, conv, resample, filter, sink};
  linkBranch(pad, branch->elements);
  keepBranch(mid, branch);
  log_(LogLevel::debug, "receiving sound", {{"track", sid}});
}

void PeerConnections::keepBranch(const std::string& mid,
                                 const std::shared_ptr<ReceiveBranch>& branch) {
  std::vector<std::shared_ptr<ReceiveBranch>> replaced;
  {
    std::lock_guard lock(mutex_);
    for (auto it = branches_.begin(); it != branches_.end();) {
      auto old = it->second.lock();
      const bool same = old && !branch->sid.empty() && old->sid == branch->sid &&
                        old->video == branch->video;
      if (same) replaced.push_back(std::move(old));
      it = !old || same ? branches_.erase(it) : std::next(it);
    }
    branches_.emplace(mid, branch);
  }
  if (replaced.empty()) return;
  loop_->post([weak = weak_from_this(), replaced = std::move(replaced)]() mutable {
    if (auto self = weak.lock()) self->dropBranches(std::move(replaced));
  });
}

void PeerConnections::onReceivePadGone(GstPad* pad) {
  std::vector<std::shared_ptr<ReceiveBranch>> gone;
  {
    std::lock_guard lock(mutex_);
    for (auto it = branches_.begin(); it != branches_.end();) {
      auto b = it->second.lock();
      const bool on = b && b->pad == pad;
      if (on) gone.push_back(std::move(b));
      it = !b || on ? branches_.erase(it) : std::next(it);
    }
  }
  if (gone.empty()) return;
  loop_->post([weak = weak_from_this(), gone = std::move(gone)]() mutable {
    if (auto self = weak.lock()) self->dropBranches(std::move(gone));
  });
}

void PeerConnections::dropBranches(std::vector<std::shared_ptr<ReceiveBranch>> gone) {
  // A closed session took its pipelines, and the elements with them.
  if (closed_) return;
  for (auto& b : gone) {
    if (b->elements.empty()) continue;
    GstPad* in = gst_element_get_static_pad(b->elements.front(), "sink");
    if (in) {
      if (GstPad* peer = gst_pad_get_peer(in)) {
        gst_pad_unlink(peer, in);
        gst_object_unref(peer);
      }
      gst_object_unref(in);
    }
    for (auto* e : b->elements) {
      gst_element_set_locked_state(e, TRUE);
      gst_element_set_state(e, GST_STATE_NULL);
      gst_bin_remove(GST_BIN(b->bin), e);
    }
    b->elements.clear();
    log_(LogLevel::debug, "receive branch removed",
         {{"track", b->sid}, {"kind", b->video ? "video" : "sound"}});
  }
}

void PeerConnections::requestKeyframe(const std::string& track_sid) {
  loop_->post([self = shared_from_this(), track_sid] {
    PeerConnection* pc = self->receiving();
    if (self->closed_ || !pc) return;
    std::shared_ptr<RemoteVideoTrack> track;
    {
      std::lock_guard lock(self->mutex_);
      auto it = self->remoteVideo_.find(track_sid);
      if (it == self->remoteVideo_.end()) return;
      track = it->second;
    }
    // Straight to the RTP session: it sends a PLI for the sender's SSRC with its next report.
    const guint32 ssrc = track->ssrc_;
    GstElement* session = pc->rtpSession();
    if (!session || ssrc == 0) {
      self->log_(LogLevel::debug, "cannot ask for a keyframe yet",
                 {{"track", track_sid}, {"session", session ? "1" : "0"}});
      if (session) gst_object_unref(session);
      return;
    }
    GstPad* out = gst_element_get_static_pad(session, "recv_rtp_src");
    bool sent = false;
    if (out) {
      GstStructure* s = gst_structure_new("GstForceKeyUnit", "all-headers", G_TYPE_BOOLEAN, FALSE,
                                          "ssrc", G_TYPE_UINT, ssrc, "payload", G_TYPE_UINT,
                                          guint{track->payload_}, nullptr);
      sent = gst_pad_send_event(out, gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM, s));
      gst_object_unref(out);
    }
    gst_object_unref(session);
    self->log_(LogLevel::debug, "keyframe asked",
               {{"track", track_sid}, {"sent", sent ? "1" : "0"}});
    std::lock_guard lock(track->mutex_);
    ++track->keyframe_requests_;
  });
}

}  // namespace orvel::rtc
