#include "rtc/webrtc_bin.hpp"

#include <gst/rtp/gstrtpbuffer.h>
#include <gst/sdp/sdp.h>

#include <cctype>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "rtc/sdp_tracks.hpp"

namespace orvel::rtc {

namespace {

// A missing packet is waited for this long in the jitter buffer; packets that come in order do
// not wait at all. The engine reckons a missing packet's deadline from its picture's first
// packet, and a keyframe is paced out over a few frame times (and crosses a narrow path slower
// still): a repair of one of its last packets takes that long plus a round trip through the room
// server, which has to fetch it from the publisher first. At 50 ms a publisher's leg with 5 %
// loss lost nearly every keyframe and froze for seconds; at 150 ms none.
constexpr guint kReceiveLatencyMs = 150;
// Video waits longer: at 5 % loss on the viewer's leg one repair in twenty is lost as well, and
// asking again takes another feedback interval and round trip. At 150 ms about one packet in a
// thousand stayed missing, each a keyframe request and a third of a second without pictures; at
// 300 ms none. Sound keeps the shorter wait: a late packet there is a longer gap in the sound.
constexpr guint kVideoReceiveLatencyMs = 300;

// Reports (RTCP), and so the feedback in them. An early report may go out only once between two
// regular ones: the first NACK of a loss goes at once, a second loss or a second ask for the same
// packet waits for the next regular report. About 70 ms apart, a connection that receives video
// at 2 % loss had every repair of a repair late and froze 100-200 ms a dozen times a minute (the
// wait outran 300 ms now and then, then the keyframe ask made it half a second). About 30 ms
// apart, at about 25 kbit/s of reports, repairs come within 60 ms. Sound has no NACKs: its
// connections keep the sparser reports.
struct RtcpTiming {
  guint minIntervalMs;
  gdouble bytesPerSecond;
};
constexpr RtcpTiming kRtcpTiming{50, 24000};
constexpr RtcpTiming kVideoRtcpTiming{15, 72000};

void setRtcpTiming(GObject* session, const RtcpTiming& timing) {
  g_object_set(session, "rtcp-min-interval", guint64{timing.minIntervalMs} * GST_MSECOND, "rtcp-fraction",
               timing.bytesPerSecond, nullptr);
}

std::string camel(std::string_view dashed) {
  std::string out;
  bool up = false;
  for (char c : dashed) {
    if (c == '-' || c == '_') {
      up = true;
      continue;
    }
    out += up ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    up = false;
  }
  return out;
}

// "turn:host:port?transport=udp" with a user and password as the engine's TURN URI.
std::string turnUri(const std::string& url, const IceServer& s) {
  auto rest = url.substr(url.find(':') + 1);
  const auto q = rest.find('?');
  std::string query;
  if (q != std::string::npos) {
    query = rest.substr(q);
    rest = rest.substr(0, q);
  }
  gchar* user = g_uri_escape_string(s.username.c_str(), nullptr, FALSE);
  gchar* pass = g_uri_escape_string(s.password.c_str(), nullptr, FALSE);
  const std::string scheme = url.starts_with("turns:") ? "turns://" : "turn://";
  std::string out = scheme + user + ":" + pass + "@" + rest + query;
  g_free(user);
  g_free(pass);
  return out;
}

std::optional<guint16> seqOf(GstBuffer* buf) {
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  if (!gst_rtp_buffer_map(buf, GST_MAP_READ, &rtp)) return std::nullopt;
  const guint16 seq = gst_rtp_buffer_get_seq(&rtp);
  gst_rtp_buffer_unmap(&rtp);
  return seq;
}

}  // namespace

// The time packets of one SSRC spend in its jitter buffer, measured at the buffer's two pads.
struct JitterDelay {
  JitterDelay() { g_weak_ref_init(&buffer, nullptr); }
  ~JitterDelay() { g_weak_ref_clear(&buffer); }
  GWeakRef buffer;  // the jitter buffer, for its own figures
  guint session = 0;  // the RTP session it is in
  std::mutex mutex;
  std::map<guint16, gint64> arrived;  // by sequence number, monotonic microseconds
  double total_s = 0;
  std::uint64_t emitted = 0;
};

void ensureGst() {
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

PeerConnection::PeerConnection(const char* name, const RtcConfiguration& config,
                               bool loopbackOnly) {
  ensureGst();
  pipeline_ = gst_pipeline_new(name);
  // Nobody reads the pipeline's messages, and each one holds its element: dropped as they come,
  // or they pile up for the session's life and every element (a removed receive branch too)
  // lives as long as the pipeline. (A flushing bus would not do: the pipeline ends the flushing
  // as it starts.)
  GstBus* bus = gst_element_get_bus(pipeline_);
  gst_bus_set_sync_handler(
      bus,
      [](GstBus*, GstMessage* message, gpointer) {
        gst_message_unref(message);
        return GST_BUS_DROP;
      },
      nullptr, nullptr);
  gst_object_unref(bus);
  webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
  if (!webrtc_) return;
  gst_bin_add(GST_BIN(pipeline_), webrtc_);
  g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, "latency",
               kReceiveLatencyMs, nullptr);
  if (config.ice_transport_policy == IceTransportPolicy::relay)
    g_object_set(webrtc_, "ice-transport-policy", GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY, nullptr);
  // The engine holds one STUN server: the first one named stays (joinIceServers keeps one).
  bool stunSet = false;
  for (const auto& server : config.ice_servers) {
    for (const auto& url : server.urls) {
      if (url.starts_with("stun:")) {
        if (stunSet) continue;
        stunSet = true;
        g_object_set(webrtc_, "stun-server", ("stun://" + url.substr(5)).c_str(), nullptr);
      } else if (url.starts_with("turn:") || url.starts_with("turns:")) {
        gboolean ok = FALSE;
        g_signal_emit_by_name(webrtc_, "add-turn-server", turnUri(url, server).c_str(), &ok);
      }
    }
  }
  if (loopbackOnly) {
    GObject* ice = nullptr;
    g_object_get(webrtc_, "ice-agent", &ice, nullptr);
    if (ice) {
      gboolean ok = FALSE;
      g_signal_emit_by_name(ice, "add-local-ip-address", "127.0.0.1", &ok);
      g_object_unref(ice);
    }
  }
  gst_element_set_state(pipeline_, GST_STATE_PLAYING);
  // Feedback (keyframe requests, NACKs) goes out early only once per RTCP interval: a short
  // minimum interval keeps a keyframe request well under 200 ms and lets NACKs out while a
  // repair can still come in time. The interval also follows the RTCP share of the media's rate,
  // which for a slow stream (a small picture, a still screen) is a report every half second: a
  // second loss within it was asked for too late. A fixed share keeps reports about 70 ms apart
  // at any rate (what a fast stream gets anyway); a connection that receives video gets them
  // closer (kVideoRtcpTiming). No probation for new streams: the first repair on a stream of
  // repairs would wait for a second one (often a quarter second later) and come too late. The
  // session comes to be with the first stream in it.
  if (GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtc_), "rtpbin")) {
    g_signal_connect(rtpbin, "on-new-ssrc",
                     G_CALLBACK(+[](GstElement* bin, guint id, guint, gpointer self) {
                       GObject* session = nullptr;
                       g_signal_emit_by_name(bin, "get-internal-session", id, &session);
                       if (!session) return;
                       const bool video = static_cast<PeerConnection*>(self)->receivesVideo_.load();
                       setRtcpTiming(session, video ? kVideoRtcpTiming : kRtcpTiming);
                       g_object_set(session, "probation", 0u, nullptr);
                       g_object_unref(session);
                     }),
                     this);
    gst_object_unref(rtpbin);
  }
}

PeerConnection::~PeerConnection() {
  if (webrtc_) {
    g_signal_handlers_disconnect_matched(webrtc_, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr,
                                         this);
    if (GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtc_), "rtpbin")) {
      g_signal_handlers_disconnect_matched(rtpbin, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
      gst_object_unref(rtpbin);
    }
  }
  gst_element_set_state(pipeline_, GST_STATE_NULL);
  gst_object_unref(pipeline_);
}

void PeerConnection::onState(std::function<void(GstWebRTCPeerConnectionState)> fn) {
  state_ = std::move(fn);
  g_signal_connect(webrtc_, "notify::connection-state",
                   G_CALLBACK(+[](GstElement* e, GParamSpec*, gpointer self) {
                     GstWebRTCPeerConnectionState st{};
                     g_object_get(e, "connection-state", &st, nullptr);
                     static_cast<PeerConnection*>(self)->state_(st);
                   }),
                   this);
}

void PeerConnection::onCandidate(Candidate candidate) {
  candidate_ = std::move(candidate);
  auto onIce = +[](GstElement*, guint mline, gchar* text, gpointer self) {
    auto* pc = static_cast<PeerConnection*>(self);
    nlohmann::json j;
    j["candidate"] = text;
    j["sdpMid"] = pc->midOf(mline);
    j["sdpMLineIndex"] = mline;
    pc->candidate_(j.dump());
  };
  g_signal_connect(webrtc_, "on-ice-candidate", G_CALLBACK(onIce), this);
}

void PeerConnection::addCandidate(const std::string& json) {
  auto j = nlohmann::json::parse(json, nullptr, false);
  if (!j.is_object() || !j.contains("candidate") || !j["candidate"].is_string()) return;
  const auto text = j["candidate"].get<std::string>();
  if (text.empty()) return;
  // One bundled transport: every candidate belongs to the first section.
  g_signal_emit_by_name(webrtc_, "add-ice-candidate", 0u, text.c_str());
}

void PeerConnection::createOffer(std::function<void(std::string)> then,
                                 std::function<void(std::string&)> edit) {
  describe("create-offer", GST_WEBRTC_SDP_TYPE_OFFER, std::move(then), std::move(edit));
}

void PeerConnection::createAnswer(std::function<void(std::string)> then,
                                  std::function<void(std::string&)> edit) {
  describe("create-answer", GST_WEBRTC_SDP_TYPE_ANSWER, std::move(then), std::move(edit));
}

bool PeerConnection::setRemote(GstWebRTCSDPType type, const std::string& sdp,
                               std::function<void()> then,
                               const std::map<std::string, std::string>& tracks) {
  GstSDPMessage* msg = nullptr;
  gst_sdp_message_new_from_text(sdp.c_str(), &msg);
  if (!msg) return false;
  rememberMids(sdp, true, tracks);
  auto* desc = gst_webrtc_session_description_new(type, msg);
  auto* boxed = new std::function<void()>(std::move(then));
  GstPromise* promise = gst_promise_new_with_change_func(
      [](GstPromise*, gpointer data) { (*static_cast<std::function<void()>*>(data))(); }, boxed,
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_signal_emit_by_name(webrtc_, "set-remote-description", desc, promise);
  gst_promise_unref(promise);
  gst_webrtc_session_description_free(desc);
  return true;
}

void PeerConnection::stats(std::function<void(std::vector<RtcStat>)> then) {
  auto* boxed = new std::function<void(std::vector<RtcStat>)>(std::move(then));
  GstPromise* promise = gst_promise_new_with_change_func(
      [](GstPromise* p, gpointer data) {
        std::vector<RtcStat> out;
        if (gst_promise_wait(p) == GST_PROMISE_RESULT_REPLIED) {
          const GstStructure* reply = gst_promise_get_reply(p);
          gst_structure_foreach(
              reply,
              [](GQuark id, const GValue* v, gpointer list) -> gboolean {
                if (!GST_VALUE_HOLDS_STRUCTURE(v)) return TRUE;
                const GstStructure* s = gst_value_get_structure(v);
                RtcStat stat;
                stat.id = g_quark_to_string(id);
                stat.type = gst_structure_get_name(s);
                // The engine files its candidates under each other's type; the id says whose
                // they are.
                if (stat.id.starts_with("ice-candidate-local")) stat.type = "local-candidate";
                if (stat.id.starts_with("ice-candidate-remote")) stat.type = "remote-candidate";
                gst_structure_foreach(
                    s,
                    [](GQuark fid, const GValue* fv, gpointer st) -> gboolean {
                      auto& out = *static_cast<RtcStat*>(st);
                      const auto name = camel(g_quark_to_string(fid));
                      if (name == "type") return TRUE;  // the entry's own type is set above
                      GValue d = G_VALUE_INIT;
                      g_value_init(&d, G_TYPE_DOUBLE);
                      if (G_VALUE_HOLDS_STRING(fv)) {
                        if (const char* t = g_value_get_string(fv)) out.texts[name] = t;
                      } else if (G_VALUE_HOLDS_ENUM(fv)) {
                        GEnumClass* k =
                            static_cast<GEnumClass*>(g_type_class_ref(G_VALUE_TYPE(fv)));
                        if (GEnumValue* e = g_enum_get_value(k, g_value_get_enum(fv)))
                          out.texts[name] = e->value_nick;
                        g_type_class_unref(k);
                      } else if (G_VALUE_HOLDS_BOOLEAN(fv)) {
                        out.numbers[name] = g_value_get_boolean(fv) ? 1 : 0;
                      } else if (g_value_type_transformable(G_VALUE_TYPE(fv), G_TYPE_DOUBLE) &&
                                 g_value_transform(fv, &d)) {
                        out.numbers[name] = g_value_get_double(&d);
                      }
                      g_value_unset(&d);
                      return TRUE;
                    },
                    &stat);
                static_cast<std::vector<RtcStat>*>(list)->push_back(std::move(stat));
                return TRUE;
              },
              &out);
        }
        (*static_cast<std::function<void(std::vector<RtcStat>)>*>(data))(std::move(out));
      },
      boxed,
      [](gpointer data) { delete static_cast<std::function<void(std::vector<RtcStat>)>*>(data); });
  g_signal_emit_by_name(webrtc_, "get-stats", nullptr, promise);
  gst_promise_unref(promise);
}

GstElement* PeerConnection::innerElement(const char* factory) {
  GstElement* found = nullptr;
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(webrtc_));
  GValue item = G_VALUE_INIT;
  while (!found && gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    auto* e = GST_ELEMENT(g_value_get_object(&item));
    GstElementFactory* f = gst_element_get_factory(e);
    if (f && g_str_equal(GST_OBJECT_NAME(f), factory)) found = GST_ELEMENT(gst_object_ref(e));
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  return found;
}

GstElement* PeerConnection::rtpSession() {
  return innerElement("rtpsession");
}

bool PeerConnection::resend(guint32 ssrc, const std::vector<guint16>& seqs) {
  GstElement* rtx = innerElement("rtprtxsend");
  if (!rtx) return false;
  // The request a NACK makes, straight to the repair sender: it sends each packet from its
  // history as a repair, through the session, which numbers it for the transport feedback.
  GstPad* src = gst_element_get_static_pad(rtx, "src");
  for (auto seq : seqs) {
    GstStructure* s = gst_structure_new("GstRTPRetransmissionRequest", "seqnum", G_TYPE_UINT,
                                        guint{seq}, "ssrc", G_TYPE_UINT, ssrc, nullptr);
    gst_pad_send_event(src, gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM, s));
  }
  gst_object_unref(src);
  gst_object_unref(rtx);
  return true;
}

bool PeerConnection::onKeyframeRequest(std::function<void(guint32)> fn) {
  if (keyframeHooked_) return true;
  GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtc_), "rtpbin");
  if (!rtpbin) return false;
  GObject* session = nullptr;
  g_signal_emit_by_name(rtpbin, "get-internal-session", 0u, &session);
  gst_object_unref(rtpbin);
  if (!session) return false;
  keyframeHooked_ = true;
  keyframe_ = std::move(fn);
  g_signal_connect(session, "on-feedback-rtcp",
                   G_CALLBACK(+[](GObject*, guint type, guint fbtype, guint, guint media,
                                  GstBuffer* fci, gpointer self) {
                     constexpr guint kPsfb = 206;
                     auto* pc = static_cast<PeerConnection*>(self);
                     if (type != kPsfb) return;
                     if (fbtype == 1) {
                       pc->keyframe_(media);
                     } else if (fbtype == 4 && fci) {
                       // FIR names its target in the FCI entries.
                       GstMapInfo map;
                       if (gst_buffer_map(fci, &map, GST_MAP_READ)) {
                         for (gsize i = 0; i + 8 <= map.size; i += 8)
                           pc->keyframe_(GST_READ_UINT32_BE(map.data + i));
                         gst_buffer_unmap(fci, &map);
                       }
                     }
                   }),
                   this);
  g_object_unref(session);
  return true;
}

bool PeerConnection::onTransportFeedback(
    std::function<void(std::vector<bridge::PacketFeedback>)> fn) {
  if (feedbackHooked_) return true;
  GstElement* session = rtpSession();
  if (!session) return false;
  GstPad* pad = gst_element_get_static_pad(session, "send_rtp_sink");
  gst_object_unref(session);
  if (!pad) return false;
  feedbackHooked_ = true;
  feedback_ = std::move(fn);
  // The session sends what it learnt from each feedback message upstream from this pad.
  gst_pad_add_probe(
      pad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM,
      [](GstPad*, GstPadProbeInfo* info, gpointer self) {
        GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
        const GstStructure* s = gst_event_get_structure(ev);
        if (GST_EVENT_TYPE(ev) != GST_EVENT_CUSTOM_UPSTREAM || !s ||
            !gst_structure_has_name(s, "RTPTWCCPackets"))
          return GST_PAD_PROBE_OK;
        auto packets = transportFeedbackOf(s);
        if (!packets.empty()) static_cast<PeerConnection*>(self)->feedback_(std::move(packets));
        return GST_PAD_PROBE_OK;
      },
      this, nullptr);
  gst_object_unref(pad);
  return true;
}

std::vector<bridge::PacketFeedback> PeerConnection::transportFeedbackOf(const GstStructure* s) {
  std::vector<bridge::PacketFeedback> out;
  const GValue* list = gst_structure_get_value(s, "packets");
  if (!list) return out;
  auto add = [&out](const GValue* v) {
    if (!GST_VALUE_HOLDS_STRUCTURE(v)) return;
    const GstStructure* p = gst_value_get_structure(v);
    guint64 local = GST_CLOCK_TIME_NONE, remote = GST_CLOCK_TIME_NONE;
    guint size = 0;
    gboolean lost = FALSE;
    gst_structure_get_uint64(p, "local-ts", &local);
    gst_structure_get_uint64(p, "remote-ts", &remote);
    gst_structure_get_uint(p, "size", &size);
    gst_structure_get_boolean(p, "lost", &lost);
    // Packets the session no longer knows it sent say nothing about the path.
    if (!GST_CLOCK_TIME_IS_VALID(local)) return;
    bridge::PacketFeedback f;
    f.send_us = static_cast<std::int64_t>(local / 1000);
    if (!lost && GST_CLOCK_TIME_IS_VALID(remote))
      f.recv_us = static_cast<std::int64_t>(remote / 1000);
    f.size = size;
    out.push_back(f);
  };
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (G_VALUE_HOLDS(list, g_value_array_get_type())) {
    auto* array = static_cast<GValueArray*>(g_value_get_boxed(list));
    for (guint i = 0; array && i < array->n_values; ++i) add(g_value_array_get_nth(array, i));
  } else if (GST_VALUE_HOLDS_LIST(list)) {
    for (guint i = 0; i < gst_value_list_get_size(list); ++i)
      add(gst_value_list_get_value(list, i));
  } else if (GST_VALUE_HOLDS_ARRAY(list)) {
    for (guint i = 0; i < gst_value_array_get_size(list); ++i)
      add(gst_value_array_get_value(list, i));
  }
  G_GNUC_END_IGNORE_DEPRECATIONS
  return out;
}

void PeerConnection::measureJitterBuffers() {
  GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtc_), "rtpbin");
  if (!rtpbin) return;
  g_signal_connect(rtpbin, "new-jitterbuffer",
                   G_CALLBACK(+[](GstElement*, GstElement* jb, guint session, guint ssrc, gpointer self) {
                     static_cast<PeerConnection*>(self)->watchJitterBuffer(jb, session, ssrc);
                   }),
                   this);
  gst_object_unref(rtpbin);
}

bool PeerConnection::waitLongerForRepairs(guint32 ssrc) {
  std::shared_ptr<JitterDelay> d;
  {
    std::lock_guard lock(mutex_);
    if (auto it = jitter_.find(ssrc); it != jitter_.end()) d = it->second;
  }
  auto* jb = d ? static_cast<GstElement*>(g_weak_ref_get(&d->buffer)) : nullptr;
  if (!jb) return false;
  g_object_set(jb, "latency", kVideoReceiveLatencyMs, nullptr);
  gst_object_unref(jb);
  // Its repairs are asked for in reports: they come closer from now on, for streams that join
  // the session later too.
  receivesVideo_ = true;
  if (GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtc_), "rtpbin")) {
    GObject* session = nullptr;
    g_signal_emit_by_name(rtpbin, "get-internal-session", d->session, &session);
    if (session) {
      setRtcpTiming(session, kVideoRtcpTiming);
      g_object_unref(session);
    }
    gst_object_unref(rtpbin);
  }
  return true;
}

std::map<guint32, std::pair<double, std::uint64_t>> PeerConnection::jitterDelays() {
  std::map<guint32, std::pair<double, std::uint64_t>> out;
  std::lock_guard lock(mutex_);
  for (auto& [ssrc, d] : jitter_) {
    std::lock_guard l(d->mutex);
    out[ssrc] = {d->total_s, d->emitted};
  }
  return out;
}

double PeerConnection::repairRoundTrip() {
  std::vector<std::shared_ptr<JitterDelay>> all;
  {
    std::lock_guard lock(mutex_);
    for (auto& [ssrc, d] : jitter_) all.push_back(d);
  }
  double sum = 0;
  int count = 0;
  for (auto& d : all) {
    auto* jb = static_cast<GstElement*>(g_weak_ref_get(&d->buffer));
    if (!jb) continue;
    GstStructure* stats = nullptr;
    g_object_get(jb, "stats", &stats, nullptr);
    guint64 rtt = 0;
    if (stats && gst_structure_get_uint64(stats, "rtx-rtt", &rtt) && rtt > 0) {
      sum += static_cast<double>(rtt) / 1e9;
      ++count;
    }
    if (stats) gst_structure_free(stats);
    gst_object_unref(jb);
  }
  return count > 0 ? sum / count : 0;
}

std::map<std::string, std::string> PeerConnection::remoteTracks() {
  std::lock_guard lock(mutex_);
  return remoteTracks_;
}

std::optional<std::string> PeerConnection::remoteMidOfSsrc(guint32 ssrc) {
  std::lock_guard lock(mutex_);
  if (auto it = remoteSsrcs_.find(ssrc); it != remoteSsrcs_.end()) return it->second;
  return std::nullopt;
}

void PeerConnection::describe(const char* action, GstWebRTCSDPType type,
                              std::function<void(std::string)> then,
                              std::function<void(std::string&)> edit) {
  struct Ctx {
    PeerConnection* pc;
    GstWebRTCSDPType type;
    std::function<void(std::string)> then;
    std::function<void(std::string&)> edit;
  };
  GstPromise* promise = gst_promise_new_with_change_func(
      [](GstPromise* p, gpointer data) {
        auto* ctx = static_cast<Ctx*>(data);
        const GstStructure* reply = gst_promise_get_reply(p);
        GstWebRTCSessionDescription* desc = nullptr;
        const char* field = ctx->type == GST_WEBRTC_SDP_TYPE_OFFER ? "offer" : "answer";
        if (!reply ||
            !gst_structure_get(reply, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr) ||
            !desc) {
          ctx->then({});
          return;
        }
        gchar* text = gst_sdp_message_as_text(desc->sdp);
        std::string sdp(text);
        g_free(text);
        if (ctx->edit) {
          ctx->edit(sdp);
          GstSDPMessage* edited = nullptr;
          if (gst_sdp_message_new_from_text(sdp.c_str(), &edited) == GST_SDP_OK && edited) {
            gst_webrtc_session_description_free(desc);
            desc = gst_webrtc_session_description_new(ctx->type, edited);
          }
        }
        ctx->pc->rememberMids(sdp, false);
        g_signal_emit_by_name(ctx->pc->webrtc_, "set-local-description", desc, nullptr);
        gst_webrtc_session_description_free(desc);
        ctx->then(std::move(sdp));
      },
      new Ctx{this, type, std::move(then), std::move(edit)},
      [](gpointer data) { delete static_cast<Ctx*>(data); });
  g_signal_emit_by_name(webrtc_, action, nullptr, promise);
  gst_promise_unref(promise);
}

void PeerConnection::rememberMids(const std::string& sdp, bool remote,
                                  const std::map<std::string, std::string>& tracks) {
  std::lock_guard lock(mutex_);
  if (remote) {
    // A section the far end stops sending on keeps its last track until it names another.
    for (const auto& [mid, track] : sectionTrackIds(sdp)) remoteTracks_[mid] = track;
    for (const auto& [mid, track] : tracks) remoteTracks_[mid] = track;
    for (const auto& [ssrc, mid] : sectionSsrcs(sdp)) remoteSsrcs_[ssrc] = mid;
    return;
  }
  std::istringstream in(sdp);
  std::string line;
  std::vector<std::string> mids;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("m=")) {
      mids.emplace_back();
    } else if (line.starts_with("a=mid:") && !mids.empty()) {
      mids.back() = line.substr(6);
    }
  }
  localMids_ = mids;
}

void PeerConnection::watchJitterBuffer(GstElement* jb, guint session, guint ssrc) {
  // Losses only from gaps: guessing when the next packet is due makes a quiet picture (a unit a
  // second) lose the first packet of every unit, declared lost before it came.
  g_object_set(jb, "rtx-next-seqnum", FALSE, nullptr);
  auto delay = std::make_shared<JitterDelay>();
  g_weak_ref_set(&delay->buffer, jb);
  delay->session = session;
  {
    std::lock_guard lock(mutex_);
    jitter_[ssrc] = delay;
  }
  auto probe = [](GstElement* e, const char* pad, GstPadProbeCallback cb,
                  std::shared_ptr<JitterDelay> d) {
    GstPad* p = gst_element_get_static_pad(e, pad);
    if (!p) return;
    gst_pad_add_probe(
        p, GST_PAD_PROBE_TYPE_BUFFER, cb, new std::shared_ptr<JitterDelay>(std::move(d)),
        [](gpointer data) { delete static_cast<std::shared_ptr<JitterDelay>*>(data); });
    gst_object_unref(p);
  };
  probe(
      jb, "sink",
      [](GstPad*, GstPadProbeInfo* info, gpointer data) {
        auto& d = **static_cast<std::shared_ptr<JitterDelay>*>(data);
        if (auto seq = seqOf(GST_PAD_PROBE_INFO_BUFFER(info))) {
          std::lock_guard lock(d.mutex);
          d.arrived.emplace(*seq, g_get_monotonic_time());
          while (d.arrived.size() > 4096) d.arrived.erase(d.arrived.begin());
        }
        return GST_PAD_PROBE_OK;
      },
      delay);
  probe(
      jb, "src",
      [](GstPad*, GstPadProbeInfo* info, gpointer data) {
        auto& d = **static_cast<std::shared_ptr<JitterDelay>*>(data);
        if (auto seq = seqOf(GST_PAD_PROBE_INFO_BUFFER(info))) {
          std::lock_guard lock(d.mutex);
          if (auto it = d.arrived.find(*seq); it != d.arrived.end()) {
            d.total_s += static_cast<double>(g_get_monotonic_time() - it->second) / 1e6;
            ++d.emitted;
            d.arrived.erase(it);
          }
        }
        return GST_PAD_PROBE_OK;
      },
      delay);
}

std::string PeerConnection::midOf(guint mline) {
  std::lock_guard lock(mutex_);
  return mline < localMids_.size() ? localMids_[mline] : std::to_string(mline);
}

}  // namespace orvel::rtc
