/*
 * Runs the room's media over two GStreamer webrtcbin pipelines, one sending local tracks and one
 * receiving remote ones. Publishing, statistics and engine callbacks are posted to the network
 * loop, where the track table and negotiation flags are used without a lock; state shared with
 * engine threads sits behind mutexes. A published track runs from its source through an appsrc and
 * payloader into the sender, and is offered after the server has given it an id. Received pads are
 * matched to track ids through the remote offer and end in bounded queues. A half-second timer
 * turns feedback into video bitrates.
 */
#include "peer_connection.hpp"

#define GST_USE_UNSTABLE_API
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video-event.h>
#include <gst/webrtc/webrtc.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "bandwidth_estimate.hpp"
#include "livekit_room.pb.h"
#include "network_loop.hpp"
#include "red_payload.hpp"

namespace orvel::rtc {
namespace {

// A missing packet is waited for this long in the jitter buffer: enough for a retransmission on
// a short path even when the machine is busy, far below the engine's 200 ms default. Packets that
// come in order do not wait. With 20 ms a busy machine let the packets of a keyframe (a burst)
// come too late, so a stream that had just recovered fell back into a gap, and each new
// keyframe ask waits a second.
constexpr guint kReceiveLatencyMs = 50;
// Keyframe asks after a gap: at most one per this many microseconds.
constexpr gint64 kGapKeyframeIntervalUs = 1'000'000;
// The caps strings in publish() spell this number out as payload=102, and kOpusPayloadType as
// payload=111. The payloader is set from the constant and the capsfilter from the string, so
// changing one without the other leaves the two elements without common caps.
constexpr int kH264PayloadType = 102;
constexpr guint kRtcpMinIntervalMs = 50;
constexpr int kOpusPayloadType = 111;
// Goes both into the offer text in negotiate() and into the packets rewritten by wrapRedundant(),
// so that the receiver can map those packets to the format it accepted. It has to differ from the
// Opus and H.264 types.
constexpr std::uint8_t kRedPayloadType = 63;
// Transport-wide sequence numbers on every packet we send, so that the far end's feedback tells
// our estimate when each packet arrived.
constexpr const char* kTwccUri =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
// The digit in the field name is the header extension's id, so another extension added to the same
// caps needs a different one.
constexpr const char* kTwccExtmap = "extmap-3";

std::int64_t monotonicUs() {
  return g_get_monotonic_time();
}

// Runs gst_init once, however many connections are made. Concurrent first callers wait until it
// has finished, so no element is created before that.
void ensureGst() {
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

// Drops each dash or underscore and raises the letter after it, which turns the engine's field
// names into W3C ones: "packets-received" becomes "packetsReceived". A name without separators
// comes out unchanged.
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
  // For "turn:host:3478?transport=udp", `rest` ends up as "host:3478" and `query` as
  // "?transport=udp", question mark included. The credentials have to go between scheme and host,
  // so the URL is taken apart here and joined again below.
  auto rest = url.substr(url.find(':') + 1);
  const auto q = rest.find('?');
  std::string query;
  if (q != std::string::npos) {
    query = rest.substr(q);
    rest = rest.substr(0, q);
  }
  // Reserved characters are escaped because a ":" or "@" inside a credential would be read as a
  // separator of the URI; "a:b" becomes "a%3Ab". Both results are heap strings that have to be
  // freed after the join.
  gchar* user = g_uri_escape_string(s.username.c_str(), nullptr, FALSE);
  gchar* pass = g_uri_escape_string(s.password.c_str(), nullptr, FALSE);
  const std::string scheme = url.starts_with("turns:") ? "turns://" : "turn://";
  std::string out = scheme + user + ":" + pass + "@" + rest + query;
  g_free(user);
  g_free(pass);
  return out;
}

}  // namespace

// The time packets of one SSRC spend in its jitter buffer, measured at the buffer's two pads.
struct JitterDelay {
  // Guards the fields below: the buffer's two pads may be driven by different threads, and
  // jitterDelays() reads from yet another.
  std::mutex mutex;
  std::map<guint16, gint64> arrived;  // by sequence number, monotonic microseconds
  // Sum of the waits of the packets counted in `emitted`; the two grow together, so their quotient
  // is the mean wait.
  double total_s = 0;
  std::uint64_t emitted = 0;
};

// Empty when the buffer does not map as RTP; the jitter probes then let it pass unmeasured.
std::optional<guint16> seqOf(GstBuffer* buf) {
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  if (!gst_rtp_buffer_map(buf, GST_MAP_READ, &rtp)) return std::nullopt;
  const guint16 seq = gst_rtp_buffer_get_seq(&rtp);
  gst_rtp_buffer_unmap(&rtp);
  return seq;
}

// --- one webrtcbin in a pipeline of its own --------------------------------------------------

class PeerConnection {
 public:
  using Candidate = std::function<void(std::string json)>;

  // Builds the pipeline and starts it at once, with no track in it yet. If the webrtcbin element
  // cannot be made, construction stops early with webrtc_ null, so ok() has to be checked before
  // the connection carries media.
  PeerConnection(const char* name, const RtcConfiguration& config, bool loopbackOnly) {
    ensureGst();
    pipeline_ = gst_pipeline_new(name);
    webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
    if (!webrtc_) return;
    gst_bin_add(GST_BIN(pipeline_), webrtc_);
    // Max-bundle puts the media sections on one transport. That is what lets addCandidate() use
    // section 0 and the feedback hooks look at RTP session 0 alone.
    g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, "latency",
                 kReceiveLatencyMs, nullptr);
    if (config.ice_transport_policy == IceTransportPolicy::relay)
      g_object_set(webrtc_, "ice-transport-policy", GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY, nullptr);
    for (const auto& server : config.ice_servers) {
      for (const auto& url : server.urls) {
        if (url.starts_with("stun:")) {
          // The property holds a single server, so with several STUN URLs the last one stays,
          // while TURN servers add up through their signal.
          g_object_set(webrtc_, "stun-server", ("stun://" + url.substr(5)).c_str(), nullptr);
        } else if (url.starts_with("turn:") || url.starts_with("turns:")) {
          gboolean ok = FALSE;
          g_signal_emit_by_name(webrtc_, "add-turn-server", turnUri(url, server).c_str(), &ok);
        }
      }
    }
    // Limits candidate gathering to the loopback address when the caller found no other IPv4
    // address on the machine.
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
    // Feedback (keyframe requests, NACKs) goes out early only within the RTCP timing rules: a
    // short minimum interval keeps a keyframe request well under 200 ms.
    GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtc_), "rtpbin");
    if (rtpbin) {
      GObject* session = nullptr;
      g_signal_emit_by_name(rtpbin, "get-internal-session", 0u, &session);
      if (session) {
        g_object_set(session, "rtcp-min-interval", guint64{kRtcpMinIntervalMs} * GST_MSECOND,
                     nullptr);
        g_object_unref(session);
      }
      gst_object_unref(rtpbin);
    }
  }

  // Handlers on webrtcbin that carry `this` are disconnected first; the null state then stops the
  // streaming threads before the pipeline reference is given up. The order matters because those
  // threads run probes that hold `this` as well.
  ~PeerConnection() {
    if (webrtc_)
      g_signal_handlers_disconnect_matched(webrtc_, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr,
                                           this);
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
  }

  bool ok() const { return webrtc_ != nullptr; }
  GstElement* webrtc() const { return webrtc_; }
  GstBin* bin() const { return GST_BIN(pipeline_); }

  // Local candidates as the room protocol's JSON; on the engine's thread.
  void onCandidate(Candidate candidate) {
    // Stored before the signal is connected, since the handler may fire on another thread as soon
    // as it is in place.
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

  void addCandidate(const std::string& json) {
    // Parses without exceptions: malformed JSON, or a candidate that is missing or not a string,
    // leaves the call without effect. An empty candidate, which marks the end of the other side's
    // list, is dropped too.
    auto j = nlohmann::json::parse(json, nullptr, false);
    if (!j.is_object() || !j.contains("candidate") || !j["candidate"].is_string()) return;
    const auto text = j["candidate"].get<std::string>();
    if (text.empty()) return;
    // One bundled transport: every candidate belongs to the first section.
    g_signal_emit_by_name(webrtc_, "add-ice-candidate", 0u, text.c_str());
  }

  // Runs `then(sdp)` with the local description once it is set; `then` runs on the engine's
  // thread.
  void createOffer(std::function<void(std::string)> then) {
    describe("create-offer", GST_WEBRTC_SDP_TYPE_OFFER, std::move(then));
  }
  // `edit` may change the answer before it becomes the local description.
  void createAnswer(std::function<void(std::string)> then,
                    std::function<void(std::string&)> edit = nullptr) {
    describe("create-answer", GST_WEBRTC_SDP_TYPE_ANSWER, std::move(then), std::move(edit));
  }

  // Sets the remote description, then runs `then` (on the engine's thread).
  bool setRemote(GstWebRTCSDPType type, const std::string& sdp, std::function<void()> then) {
    // When the text yields no SDP message the result is false and `then` is not called. Otherwise
    // `msg` passes into the session description and is freed with it.
    GstSDPMessage* msg = nullptr;
    gst_sdp_message_new_from_text(sdp.c_str(), &msg);
    if (!msg) return false;
    // The track names are stored before the engine sees the offer, because it may add pads while
    // applying it and onSubscriberPad() looks those names up.
    rememberMids(sdp, type == GST_WEBRTC_SDP_TYPE_OFFER);
    auto* desc = gst_webrtc_session_description_new(type, msg);
    // Moved to the heap because the promise may resolve after this call has returned. The promise
    // owns it and deletes it through its destroy callback.
    auto* boxed = new std::function<void()>(std::move(then));
    GstPromise* promise = gst_promise_new_with_change_func(
        [](GstPromise*, gpointer data) { (*static_cast<std::function<void()>*>(data))(); }, boxed,
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    g_signal_emit_by_name(webrtc_, "set-remote-description", desc, promise);
    gst_promise_unref(promise);
    gst_webrtc_session_description_free(desc);
    return true;
  }

  // The engine's statistics; `then` runs on the engine's thread.
  void stats(std::function<void(std::vector<RtcStat>)> then) {
    auto* boxed = new std::function<void(std::vector<RtcStat>)>(std::move(then));
    GstPromise* promise = gst_promise_new_with_change_func(
        [](GstPromise* p, gpointer data) {
          std::vector<RtcStat> out;
          // A promise that ends without a reply leaves the list empty, and `then` still runs, so a
          // caller waiting on the future from MediaSession::stats() is released.
          if (gst_promise_wait(p) == GST_PROMISE_RESULT_REPLIED) {
            const GstStructure* reply = gst_promise_get_reply(p);
            gst_structure_foreach(
                reply,
                [](GQuark id, const GValue* v, gpointer list) -> gboolean {
                  // The reply is one structure with a nested structure per entry: the field's name
                  // becomes the id, the nested structure's name the type. Fields of another kind
                  // are skipped.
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
                        // Strings and enum nicknames go to `texts`; booleans become 1 or 0, and
                        // other numeric types doubles, in `numbers`. A value with no transform to
                        // double, such as a nested structure, is left out of the entry.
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
        [](gpointer data) {
          delete static_cast<std::function<void(std::vector<RtcStat>)>*>(data);
        });
    g_signal_emit_by_name(webrtc_, "get-stats", nullptr, promise);
    gst_promise_unref(promise);
  }

  // The engine's RTP session element (one bundled session); a new reference, or null.
  GstElement* rtpSession() {
    // Searches nested bins too, because the element sits inside webrtcbin's own rtpbin. It is
    // recognised by its factory name, since instance names are generated. The reference taken on a
    // match keeps it alive after the iterator's value is reset, and the caller has to drop it.
    GstElement* found = nullptr;
    GstIterator* it = gst_bin_iterate_recurse(GST_BIN(webrtc_));
    GValue item = G_VALUE_INIT;
    while (!found && gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
      auto* e = GST_ELEMENT(g_value_get_object(&item));
      GstElementFactory* f = gst_element_get_factory(e);
      if (f && g_str_equal(GST_OBJECT_NAME(f), "rtpsession"))
        found = GST_ELEMENT(gst_object_ref(e));
      g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
    return found;
  }

  // Calls `fn(media ssrc)` for every PLI or FIR that arrives; on the engine's thread.
  void onKeyframeRequest(std::function<void(guint32)> fn) {
    // publish() calls this for each track, but the first successful hook wins and a later `fn` is
    // dropped. That works because the callback given there finds the track by SSRC instead of
    // capturing one. Without an RTP session it returns unhooked, and the next publish tries again.
    if (keyframeHooked_) return;
    GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtc_), "rtpbin");
    if (!rtpbin) return;
    GObject* session = nullptr;
    g_signal_emit_by_name(rtpbin, "get-internal-session", 0u, &session);
    gst_object_unref(rtpbin);
    if (!session) return;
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
                           // An entry is eight bytes and begins with the SSRC, big-endian. The
                           // bound leaves a short tail unread: 20 bytes give entries at 0 and 8,
                           // and the last four bytes are skipped.
                           for (gsize i = 0; i + 8 <= map.size; i += 8)
                             pc->keyframe_(GST_READ_UINT32_BE(map.data + i));
                           gst_buffer_unmap(fci, &map);
                         }
                       }
                     }),
                     this);
    g_object_unref(session);
  }

  // Calls `fn(packets)` with the packets each transport feedback message reports; on the engine's
  // thread. False while the RTP session is not there yet.
  bool onTransportFeedback(std::function<void(std::vector<bridge::PacketFeedback>)> fn) {
    // estimateTick() repeats this call on its ticks until it returns true, since the pad looked
    // for below is there only once the session has a sender. After that the first `fn` stays.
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
          // Other upstream events, keyframe requests among them, cross this pad too and go on
          // untouched. The probe reads the feedback event without consuming it.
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

  static std::vector<bridge::PacketFeedback> transportFeedbackOf(const GstStructure* s) {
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
      // Engine times are in nanoseconds and the estimate's in microseconds: 2,500,000 becomes
      // 2500. A lost packet, or one without an arrival time, leaves recv_us at its default but is
      // still reported with its send time and size.
      f.send_us = static_cast<std::int64_t>(local / 1000);
      if (!lost && GST_CLOCK_TIME_IS_VALID(remote))
        f.recv_us = static_cast<std::int64_t>(remote / 1000);
      f.size = size;
      out.push_back(f);
    };
    // The packet list may come as a GValueArray, a GStreamer list or a GStreamer array, so the
    // three are tried in turn. GValueArray is deprecated in GLib, hence the suppressed warnings
    // around this block.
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

  // Measures the delay of every jitter buffer the engine makes for received media.
  void measureJitterBuffers() {
    // Has to run before media arrives, because a jitter buffer made before the handler is
    // connected would go unmeasured. subscriber() calls it right after building the connection.
    GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtc_), "rtpbin");
    if (!rtpbin) return;
    g_signal_connect(rtpbin, "new-jitterbuffer",
                     G_CALLBACK(+[](GstElement*, GstElement* jb, guint, guint ssrc, gpointer self) {
                       static_cast<PeerConnection*>(self)->watchJitterBuffer(jb, ssrc);
                     }),
                     this);
    gst_object_unref(rtpbin);
  }

  // {total seconds, packets} by SSRC.
  std::map<guint32, std::pair<double, std::uint64_t>> jitterDelays() {
    std::map<guint32, std::pair<double, std::uint64_t>> out;
    // The order is mutex_ first, then the entry's own lock. The pad probes take just the entry's
    // lock, so keeping to this order avoids a deadlock.
    std::lock_guard lock(mutex_);
    for (auto& [ssrc, d] : jitter_) {
      std::lock_guard l(d->mutex);
      out[ssrc] = {d->total_s, d->emitted};
    }
    return out;
  }

  // mid -> (msid track id) of the last remote offer.
  std::map<std::string, std::string> remoteTracks() {
    std::lock_guard lock(mutex_);
    return remoteTracks_;
  }

 private:
  // The common path of offers and answers. When the engine replies, the callback takes the
  // description out, lets `edit` change its text, records the mids, sets it as the local
  // description and hands the text to `then`. The context lives on the heap with the promise,
  // which deletes it.
  void describe(const char* action, GstWebRTCSDPType type, std::function<void(std::string)> then,
                std::function<void(std::string&)> edit = nullptr) {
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
              !gst_structure_get(reply, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc,
                                 nullptr) ||
              !desc) {
            // An empty text stands for failure: negotiate() then logs it and clears its flag, and
            // the subscriber side sends no answer.
            ctx->then({});
            return;
          }
          gchar* text = gst_sdp_message_as_text(desc->sdp);
          std::string sdp(text);
          g_free(text);
          if (ctx->edit) {
            ctx->edit(sdp);
            GstSDPMessage* edited = nullptr;
            // The parsed message becomes the property of the new description, so it needs no free
            // of its own; the engine's description is released before the pointer is replaced.
            if (gst_sdp_message_new_from_text(sdp.c_str(), &edited) == GST_SDP_OK && edited) {
              gst_webrtc_session_description_free(desc);
              desc = gst_webrtc_session_description_new(ctx->type, edited);
            }
          }
          // The mids are recorded first because setting the local description starts candidate
          // gathering, and midOf() needs them to label what is found.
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

  // Reads the SDP line by line and opens a new slot at each m= line, so a position in `mids`
  // equals the section index the engine passes to midOf(). Within a section the mid line has to
  // come before the msid line, because the track name is stored under that mid.
  void rememberMids(const std::string& sdp, bool remote) {
    std::lock_guard lock(mutex_);
    std::istringstream in(sdp);
    std::string line;
    std::vector<std::string> mids;
    std::string mid;
    while (std::getline(in, line)) {
      // SDP lines end in CRLF and getline removes the LF alone. A leftover CR would become part of
      // the mid, and lookups by the engine's mid would fail.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.starts_with("m=")) {
        mids.emplace_back();
        mid.clear();
      } else if (line.starts_with("a=mid:") && !mids.empty()) {
        mid = line.substr(6);
        mids.back() = mid;
      } else if (remote && line.starts_with("a=msid:") && !mid.empty()) {
        const auto space = line.find(' ');
        // In "a=msid:PA_1|TR_2 x" the space is at 16, so `stream` is the nine characters
        // "PA_1|TR_2" and the stored name is "TR_2". Without a bar, the part after the space is
        // stored instead.
        std::string stream =
            line.substr(7, space == std::string::npos ? std::string::npos : space - 7);
        std::string track = space == std::string::npos ? "" : line.substr(space + 1);
        // The server names streams "<participant sid>|<track sid>" and tracks by their sid.
        const auto bar = stream.find('|');
        remoteTracks_[mid] = bar != std::string::npos ? stream.substr(bar + 1) : track;
      }
    }
    // Taken from our own descriptions and also from the server's answer, since setRemote() passes
    // true just for offers. An answer keeps the section order of its offer, so the indexes still
    // fit.
    if (!remote) localMids_ = mids;
  }

  // The map and the two probes share ownership of the record, so it lasts until the last of them
  // lets go. A new jitter buffer with the same SSRC replaces the map entry, and its totals start
  // from zero.
  void watchJitterBuffer(GstElement* jb, guint ssrc) {
    auto delay = std::make_shared<JitterDelay>();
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
            // emplace() keeps the first arrival when a packet comes twice. Packets that go in and
            // do not come out would pile up, so beyond 4096 entries the lowest sequence numbers
            // are dropped.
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
            // A packet in at 1,000,000 and out at 1,030,000 microseconds adds 0.03 s to the total
            // and one to the count; one with no recorded arrival is not counted. Erasing the entry
            // frees its number for reuse after the 16-bit counter wraps.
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

  // Falls back to the index as text while no description has named the section, so section 0 gives
  // "0".
  std::string midOf(guint mline) {
    std::lock_guard lock(mutex_);
    return mline < localMids_.size() ? localMids_[mline] : std::to_string(mline);
  }

  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;
  Candidate candidate_;
  bool keyframeHooked_ = false;
  std::function<void(guint32)> keyframe_;
  bool feedbackHooked_ = false;
  std::function<void(std::vector<bridge::PacketFeedback>)> feedback_;
  // Guards the three fields below, which engine threads and the network loop share.
  std::mutex mutex_;
  std::vector<std::string> localMids_;
  std::map<std::string, std::string> remoteTracks_;
  std::map<guint32, std::shared_ptr<JitterDelay>> jitter_;
};

// --- redundant sound -------------------------------------------------------------------------

namespace {

// What the probe keeps from one packet to the next. The probe owns it, while `on` is shared with
// the Published entry so that handle() can switch the wrapping from the network loop.
struct RedState {
  std::shared_ptr<std::atomic<bool>> on;
  std::vector<std::uint8_t> previous;
  guint32 previousTs = 0;
};

// Rewrites each packet leaving `pay` into a redundant one (with the previous packet's frame)
// while `on` is set. The header, its extensions included, stays as it is but for the type.
void wrapRedundant(GstElement* pay, std::shared_ptr<std::atomic<bool>> on) {
  GstPad* src = gst_element_get_static_pad(pay, "src");
  gst_pad_add_probe(
      src, GST_PAD_PROBE_TYPE_BUFFER,
      [](GstPad*, GstPadProbeInfo* info, gpointer data) {
        auto& st = *static_cast<RedState*>(data);
        if (!st.on->load()) return GST_PAD_PROBE_OK;
        GstBuffer* in = GST_PAD_PROBE_INFO_BUFFER(info);
        GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
        if (!gst_rtp_buffer_map(in, GST_MAP_READ, &rtp)) return GST_PAD_PROBE_OK;
        const guint32 ts = gst_rtp_buffer_get_timestamp(&rtp);
        const guint8 pt = gst_rtp_buffer_get_payload_type(&rtp);
        const auto* payload = static_cast<const std::uint8_t*>(gst_rtp_buffer_get_payload(&rtp));
        const std::span<const std::uint8_t> primary(payload, gst_rtp_buffer_get_payload_len(&rtp));
        const guint headerLen = gst_rtp_buffer_get_header_len(&rtp);
        // The last argument is the distance to the previous frame in RTP clock ticks: packets 10
        // ms apart at 48 kHz give 480. The subtraction is unsigned, so it stays right when the
        // timestamp wraps.
        const auto red = red_payload(pt, primary, st.previous, ts - st.previousTs);
        GstBuffer* out = gst_buffer_new_allocate(nullptr, headerLen + red.size(), nullptr);
        GstMapInfo map;
        gst_buffer_map(out, &map, GST_MAP_WRITE);
        gst_buffer_extract(in, 0, map.data, headerLen);
        map.data[0] &= ~0x20;  // the padding, if any, stays behind
        // The top bit is the marker and stays; the lower seven take the redundant type. 0xEF, the
        // marker with type 111, becomes 0xBF, the marker with type 63.
        map.data[1] = static_cast<guint8>((map.data[1] & 0x80) | kRedPayloadType);
        std::copy(red.begin(), red.end(), map.data + headerLen);
        gst_buffer_unmap(out, &map);
        // `primary` points into the mapped input buffer, so its bytes have to be copied before the
        // unmap below. They are the redundant part of the next packet.
        st.previous.assign(primary.begin(), primary.end());
        st.previousTs = ts;
        gst_rtp_buffer_unmap(&rtp);
        // Flags, timestamps and metadata carry over to the new buffer. The copy flags leave out
        // the memory, so the old payload is not appended.
        gst_buffer_copy_into(
            out, in,
            static_cast<GstBufferCopyFlags>(GST_BUFFER_COPY_FLAGS | GST_BUFFER_COPY_TIMESTAMPS |
                                            GST_BUFFER_COPY_META),
            0, static_cast<gsize>(-1));
        // The probe replaces the buffer in `info` and so takes over the reference to the old one,
        // which would leak without this.
        gst_buffer_unref(in);
        GST_PAD_PROBE_INFO_DATA(info) = out;
        return GST_PAD_PROBE_OK;
      },
      new RedState{std::move(on), {}, 0}, [](gpointer d) { delete static_cast<RedState*>(d); });
  gst_object_unref(src);
}

}  // namespace

// --- sources ---------------------------------------------------------------------------------

bool NativeAudioSource::capture_frame(std::span<const std::int16_t> interleaved) {
  // One frame is 480 x 2 = 960 values, so spans of 960 or 1920 pass, while 0 or 1000 are refused.
  if (interleaved.empty() || interleaved.size() % (kFrameSamples * kChannels) != 0) return false;
  // The sink runs under the lock, so set_sink() waits for a frame in progress, and once
  // set_sink(nullptr) has returned the old sink is not called again. For the same reason a sink
  // must not call set_sink() on its own source.
  std::lock_guard lock(mutex_);
  if (!sink_) return false;
  sink_(interleaved);
  return true;
}

void NativeAudioSource::set_sink(Sink sink) {
  std::lock_guard lock(mutex_);
  sink_ = std::move(sink);
}

LocalTrack local_video_track(std::string name, std::shared_ptr<bridge::VideoTrackSource> source) {
  return {std::move(name), LocalTrackKind::video, std::move(source), nullptr};
}
LocalTrack local_audio_track(std::string name, std::shared_ptr<NativeAudioSource> source) {
  return {std::move(name), LocalTrackKind::audio, nullptr, std::move(source)};
}

RemoteVideoTrack::RemoteVideoTrack(std::string sid, std::weak_ptr<MediaSession> session)
    : sid_(std::move(sid)), session_(std::move(session)) {}

// The track holds the session weakly because the session owns the track. After the session is gone
// the call does nothing.
void RemoteVideoTrack::request_keyframe() {
  if (auto s = session_.lock()) s->request_keyframe(sid_);
}

std::uint64_t RemoteVideoTrack::keyframe_requests() const {
  std::lock_guard lock(mutex_);
  return keyframe_requests_;
}

// --- the session -----------------------------------------------------------------------------

struct MediaSession::Published {
  // Our own id for the track. The server's reply carries it back, and handle() finds the entry by
  // it.
  std::string cid;
  std::string sid;
  LocalTrack track;
  TrackPublishOptions options;
  // For an entry in the table this is set by onAnswered(), or by close() if the track is still
  // waiting. `answered` guards it, because a second set_value() would throw.
  std::promise<PublishResult> result;
  bool answered = false;
  GstElement* appsrc = nullptr;
  std::vector<GstElement*> elements;
  // This pad and the transceiver are references of our own and are given back in close(). The
  // elements above belong to the pipeline's bin and are held as plain pointers.
  GstPad* webrtcPad = nullptr;
  GstWebRTCRTPTransceiver* transceiver = nullptr;
  bridge::PassthroughGate gate;
  // The last target passed to the source, so that steerVideo() can tell whether a new one differs.
  std::uint64_t targetBps = 0;
  std::unique_ptr<bridge::BandwidthEstimate> estimate;
  guint32 ssrc = 0;
  std::string mid;
  // Sound goes out wrapped in redundant packets once the server accepted them.
  std::shared_ptr<std::atomic<bool>> red;
};

MediaSession::MediaSession(std::shared_ptr<NetworkLoop> loop, RtcConfiguration config, Send send,
                           Log log)
    : loop_(std::move(loop)),
      config_(std::move(config)),
      send_(std::move(send)),
      log_(std::move(log)) {}

// Does not stop the timer, whose callback holds a plain `this`. close() is what destroys it, so
// close() has to run before the last reference goes.
MediaSession::~MediaSession() = default;

// True when no IPv4 address lies outside the loopback range, which includes a machine with no IPv4
// address at all. When the list cannot be read the answer is false, and candidate gathering stays
// unrestricted.
bool MediaSession::loopback_only() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool other = false;
  for (auto* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    // Brought into host byte order so that the first octet of the address is the top byte tested
    // below.
    const auto addr = ntohl(reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
    if ((addr >> 24) != 127) other = true;
  }
  freeifaddrs(list);
  return !other;
}

// Built on first use, by a publish or by a server candidate meant for the sender. Local candidates
// come on an engine thread and are posted to the loop; the weak pointer keeps a pending task from
// prolonging the session's life.
PeerConnection& MediaSession::publisher() {
  if (!pub_) {
    pub_ = std::make_unique<PeerConnection>("orvel-publisher", config_, loopback_only());
    pub_->onCandidate([weak = weak_from_this(), loop = loop_](std::string json) {
      loop->post([weak, json] {
        auto self = weak.lock();
        if (!self || self->closed_) return;
        livekit::SignalRequest req;
        req.mutable_trickle()->set_candidateinit(json);
        req.mutable_trickle()->set_target(livekit::PUBLISHER);
        self->send_(req);
      });
    });
  }
  return *pub_;
}

PeerConnection& MediaSession::subscriber() {
  if (!sub_) {
    sub_ = std::make_unique<PeerConnection>("orvel-subscriber", config_, loopback_only());
    sub_->onCandidate([weak = weak_from_this(), loop = loop_](std::string json) {
      loop->post([weak, json] {
        auto self = weak.lock();
        if (!self || self->closed_) return;
        livekit::SignalRequest req;
        req.mutable_trickle()->set_candidateinit(json);
        req.mutable_trickle()->set_target(livekit::SUBSCRIBER);
        self->send_(req);
      });
    });
    // Connected before the first offer is applied, so that the transceivers made from it ask for
    // lost packets again.
    g_signal_connect(sub_->webrtc(), "on-new-transceiver",
                     G_CALLBACK(+[](GstElement*, GstWebRTCRTPTransceiver* t, gpointer) {
                       g_object_set(t, "do-nack", TRUE, nullptr);
                     }),
                     nullptr);
    sub_->measureJitterBuffers();
    // The handler runs on an engine thread with `this` as a plain pointer. Sink pads are for
    // sending and are skipped.
    g_signal_connect(sub_->webrtc(), "pad-added",
                     G_CALLBACK(+[](GstElement*, GstPad* pad, gpointer self) {
                       if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
                       static_cast<MediaSession*>(self)->onSubscriberPad(pad);
                     }),
                     this);
  }
  return *sub_;
}

// Returns at once; the loop builds the sending branch and announces the track. The future gets the
// server's id once an answer has been applied after that id arrived, or an error text. Waiting for
// it on the loop's own thread would block the tasks that have to resolve it.
std::future<PublishResult> MediaSession::publish(LocalTrack track, TrackPublishOptions options) {
  auto entry = std::make_shared<Published>();
  entry->track = std::move(track);
  entry->options = options;
  auto future = entry->result.get_future();
  loop_->post([self = shared_from_this(), entry] {
    if (self->closed_) {
      entry->result.set_value(std::string("could not publish: the room is closed"));
      return;
    }
    auto& pc = self->publisher();
    if (!pc.ok()) {
      entry->result.set_value(std::string("could not publish: webrtcbin is missing"));
      return;
    }
    const bool video = entry->track.kind == LocalTrackKind::video;
    if ((video && !entry->track.video) || (!video && !entry->track.audio)) {
      entry->result.set_value(std::string("could not publish: the track has no source"));
      return;
    }
    if (video && entry->options.video_codec != VideoCodec::h264) {
      entry->result.set_value(std::string("could not publish: only H.264 is sent here"));
      return;
    }
    entry->cid = "TR_local_" + std::to_string(self->nextCid_++);
    GstElement* src = gst_element_factory_make("appsrc", nullptr);
    std::vector<GstElement*> chain{src};
    GstCaps* rtpCaps = nullptr;
    if (video) {
      // The source delivers whole access units with start codes, and these caps say so to the
      // payloader. 64u << 20 puts the level at which appsrc reports its queue as full at 64 MiB.
      GstCaps* caps = gst_caps_from_string("video/x-h264,stream-format=byte-stream,alignment=au");
      g_object_set(src, "caps", caps, "format", GST_FORMAT_TIME, "is-live", TRUE, "max-bytes",
                   guint64{64u << 20}, nullptr);
      gst_caps_unref(caps);
      GstElement* pay = gst_element_factory_make("rtph264pay", nullptr);
      // Units travel as they are: their keyframes carry their own parameter sets, and the
      // payloader's stored ones may be stale.
      g_object_set(pay, "config-interval", 0, "pt", kH264PayloadType, "aggregate-mode", 1, nullptr);
      chain.push_back(pay);
      rtpCaps = gst_caps_from_string(
          "application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=102,"
          "rtcp-fb-nack=(boolean)true,rtcp-fb-nack-pli=(boolean)true,"
          "rtcp-fb-ccm-fir=(boolean)true,packetization-mode=(string)1");
    } else {
      GstCaps* caps =
          gst_caps_from_string("audio/x-raw,format=S16LE,rate=48000,channels=2,layout=interleaved");
      g_object_set(src, "caps", caps, "format", GST_FORMAT_TIME, "is-live", TRUE, nullptr);
      gst_caps_unref(caps);
      GstElement* enc = gst_element_factory_make("opusenc", nullptr);
      g_object_set(enc, "dtx", entry->options.dtx ? TRUE : FALSE, "frame-size", 10, "inband-fec",
                   TRUE, nullptr);
      // With no encoding given, or a bitrate of 0, opusenc keeps its own default. Other values are
      // clamped before the cast to gint, which a huge one would not fit: 900000 becomes 650000.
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
        // Starts off, so packets leave unwrapped until an answer lists the track's mid. Installing
        // the probe now means that handle() just has to flip the flag later.
        entry->red = std::make_shared<std::atomic<bool>>(false);
        wrapRedundant(pay, entry->red);
      }
      rtpCaps = gst_caps_from_string(
          "application/x-rtp,media=audio,encoding-name=OPUS,clock-rate=48000,payload=111,"
          "encoding-params=(string)2");
    }
    // No "transport-cc" feedback type in the offer: the extension alone is what the far end
    // needs, and naming the type makes the stand-in's engine send a second, clashing feedback.
    gst_caps_set_simple(rtpCaps, kTwccExtmap, G_TYPE_STRING, kTwccUri, nullptr);
    // A fixed SSRC in the caps: the offer announces it, and the server routes our packets by it.
    const guint ssrc = g_random_int();
    gst_caps_set_simple(rtpCaps, "ssrc", G_TYPE_UINT, ssrc, nullptr);
    // The payloader has to stamp the same SSRC that the caps announce. The number is also the key
    // in keyframeFlags_, so a keyframe request that names it finds this track.
    g_object_set(chain.back(), "ssrc", ssrc, nullptr);
    entry->ssrc = ssrc;
    GstElement* filter = gst_element_factory_make("capsfilter", nullptr);
    g_object_set(filter, "caps", rtpCaps, nullptr);
    gst_caps_unref(rtpCaps);
    chain.push_back(filter);
    // Elements are added before they are linked, because GStreamer refuses links between elements
    // without a common parent.
    for (auto* e : chain) gst_bin_add(pc.bin(), e);
    for (std::size_t i = 0; i + 1 < chain.size(); ++i) gst_element_link(chain[i], chain[i + 1]);
    // Requesting the pad gives the branch its section in webrtcbin and the transceiver read below.
    // The reference is kept in webrtcPad until close().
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
    // The pipeline is already playing, so elements added now have to be brought to its state by
    // hand; they would otherwise stay stopped and pass nothing on.
    for (auto* e : chain) gst_element_sync_state_with_parent(e);
    entry->appsrc = src;
    entry->elements = chain;
    entry->webrtcPad = sink;
    entry->transceiver = transceiver;

    if (video) {
      // A keyframe request from the network arrives as an upstream force-key-unit event.
      GstPad* srcPad = gst_element_get_static_pad(src, "src");
      // A copy of the flag handle on the heap, owned by the probe and deleted by its destroy
      // callback.
      auto* flag = new bridge::KeyframeFlag(entry->track.video->keyframe_flag());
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
      GstElement* pipeline = GST_ELEMENT(pc.bin());
      // Weak because the entry owns the track, the track its source, and the source this sink: a
      // strong pointer would close the cycle and keep them alive.
      std::weak_ptr<Published> weak = entry;
      // The sink lives in the track's source, which may outlast the pipeline, so it holds a
      // reference of its own to the appsrc.
      gst_object_ref(src);
      auto srcRef = std::shared_ptr<GstElement>(src, [](GstElement* e) { gst_object_unref(e); });
      entry->track.video->set_sink([weak, srcRef, pipeline](
                                       std::shared_ptr<const bridge::EncodedVideoFrameBuffer> unit,
                                       std::int64_t) {
        auto e = weak.lock();
        if (!e) return;
        if (e->gate.admit(*unit) != bridge::PassthroughGate::Outcome::send) return;
        const auto bytes = unit->bytes();
        if (bytes.empty()) return;
        // The buffer shares the unit's bytes: no copy on the way to the payloader.
        auto* keep = new bridge::EncodedData(unit->data());
        GstBuffer* buf = gst_buffer_new_wrapped_full(
            GST_MEMORY_FLAG_READONLY, const_cast<std::uint8_t*>(bytes.data()), bytes.size(), 0,
            bytes.size(), keep, [](gpointer d) { delete static_cast<bridge::EncodedData*>(d); });
        GstClock* clock = gst_element_get_clock(pipeline);
        if (clock) {
          // The timestamp is the pipeline's running time at hand-over: a clock of 105 s and a base
          // time of 100 s give 5 s.
          const GstClockTime now = gst_clock_get_time(clock);
          GST_BUFFER_PTS(buf) = now - gst_element_get_base_time(pipeline);
          gst_object_unref(clock);
        }
        if (!unit->is_keyframe()) GST_BUFFER_FLAG_SET(buf, GST_BUFFER_FLAG_DELTA_UNIT);
        gst_app_src_push_buffer(GST_APP_SRC(srcRef.get()), buf);
      });
    } else {
      GstElement* pipeline = GST_ELEMENT(pc.bin());
      gst_object_ref(src);
      auto srcRef = std::shared_ptr<GstElement>(src, [](GstElement* e) { gst_object_unref(e); });
      // Shared because the lambda's captures are constant and because copies of the std::function
      // have to go on counting from the same time.
      auto next = std::make_shared<GstClockTime>(GST_CLOCK_TIME_NONE);
      entry->track.audio->set_sink([srcRef, pipeline, next](std::span<const std::int16_t> pcm) {
        GstBuffer* buf = gst_buffer_new_memdup(pcm.data(), pcm.size_bytes());
        // Interleaved values are divided by the channel count first: 960 values are 480 per
        // channel, and 480 at 48000 per second last 10 ms.
        const GstClockTime duration = gst_util_uint64_scale(
            pcm.size() / NativeAudioSource::kChannels, GST_SECOND, NativeAudioSource::kSampleRate);
        GstClock* clock = gst_element_get_clock(pipeline);
        GstClockTime at = 0;
        if (clock) {
          at = gst_clock_get_time(clock) - gst_element_get_base_time(pipeline);
          gst_object_unref(clock);
        }
        // Contiguous timestamps while the producer keeps pace; a late producer restarts them.
        if (*next == GST_CLOCK_TIME_NONE || at > *next + 40 * GST_MSECOND) *next = at;
        // With *next at 1000 ms, a frame that comes at 1030 ms is stamped 1000, so small delays do
        // not show in the stream. One that comes at 1050 ms is stamped 1050, and the count goes on
        // from there.
        GST_BUFFER_PTS(buf) = *next;
        GST_BUFFER_DURATION(buf) = duration;
        *next += duration;
        gst_app_src_push_buffer(GST_APP_SRC(srcRef.get()), buf);
      });
    }

    // The table is used without a lock. keyframeFlags_ below needs one, because the keyframe
    // callback reads it on an engine thread.
    self->published_[entry->cid] = entry;
    {
      std::lock_guard lock(self->mutex_);
      if (video) self->keyframeFlags_[entry->ssrc] = entry->track.video->keyframe_flag();
    }
    pc.onKeyframeRequest([weak = self->weak_from_this()](guint32 ssrc) {
      auto me = weak.lock();
      if (!me) return;
      std::lock_guard lock(me->mutex_);
      if (auto it = me->keyframeFlags_.find(ssrc); it != me->keyframeFlags_.end())
        it->second->store(true);
    });
    livekit::SignalRequest req;
    auto* add = req.mutable_add_track();
    add->set_cid(entry->cid);
    add->set_name(entry->track.name);
    add->set_type(video ? livekit::VIDEO : livekit::AUDIO);
    add->set_source(static_cast<livekit::TrackSource>(entry->options.source));
    if (video) {
      const auto res = entry->track.video->video_resolution();
      add->set_width(res.width);
      add->set_height(res.height);
      auto* layer = add->add_layers();
      layer->set_quality(livekit::HIGH);
      layer->set_width(res.width);
      layer->set_height(res.height);
      if (entry->options.video_encoding)
        layer->set_bitrate(static_cast<std::uint32_t>(entry->options.video_encoding->max_bitrate));
    } else {
      add->set_disable_dtx(!entry->options.dtx);
      add->set_disable_red(!entry->options.red);
      add->set_stereo(true);
    }
    // Announces the track; no offer is made yet. The server's reply brings the sid, and handle()
    // starts the negotiation from there.
    self->send_(req);
    self->startEstimate();
  });
  return future;
}

// Finds the entry by the server's id; an unknown id changes nothing. The sinks are cleared first
// so that the source stops feeding the branch before it is switched off.
void MediaSession::unpublish(const std::string& track_sid) {
  loop_->post([self = shared_from_this(), track_sid] {
    for (auto it = self->published_.begin(); it != self->published_.end(); ++it) {
      auto& e = *it->second;
      if (e.sid != track_sid) continue;
      if (e.track.video) e.track.video->set_sink(nullptr);
      if (e.track.audio) e.track.audio->set_sink(nullptr);
      // The engine cannot remove a transceiver: it stays with its branch, sending nothing, and
      // the next offer no longer sends on its section, which is how the server learns of the
      // unpublish. A new publish gets a transceiver and an SSRC of its own.
      if (e.transceiver)
        g_object_set(e.transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_INACTIVE,
                     nullptr);
      // The entry is kept because its pad and transceiver references are released in close(). It
      // has to be copied out before erase(), which invalidates `it`; that is also why the loop is
      // left right after.
      self->retired_.push_back(it->second);
      self->published_.erase(it);
      self->negotiate();
      return;
    }
  });
}

// Keeps one offer in flight. A call in the meantime just sets negotiateAgain_, and onAnswered()
// starts another round, so three tracks announced during one exchange cost a single further offer.
void MediaSession::negotiate() {
  if (closed_ || !pub_) return;
  if (negotiating_) {
    negotiateAgain_ = true;
    return;
  }
  negotiating_ = true;
  negotiateAgain_ = false;
  pub_->createOffer([weak = weak_from_this(), loop = loop_](std::string sdp) {
    loop->post([weak, sdp]() mutable {
      auto self = weak.lock();
      if (!self || self->closed_) return;
      if (sdp.empty()) {
        self->log_(LogLevel::warn, "publisher offer failed", {});
        self->negotiating_ = false;
        return;
      }
      // The engine was given its local description before this point, so the redundant type goes
      // just into the text for the server, and wrapRedundant() makes the matching packets. The mid
      // returned here is what handle() looks for in the answer.
      for (auto& [cid, e] : self->published_) {
        if (!e->red) continue;
        if (auto mid = add_red_to_offer(sdp, e->ssrc, kRedPayloadType)) e->mid = *mid;
      }
      livekit::SignalRequest req;
      req.mutable_offer()->set_type("offer");
      req.mutable_offer()->set_sdp(sdp);
      self->send_(req);
    });
  });
}

// Runs on the loop after the engine has dealt with the answer. Entries without a sid are passed
// over and wait for a later round; `answered` keeps later rounds from resolving the same future
// again.
void MediaSession::onAnswered() {
  negotiating_ = false;
  for (auto& [cid, e] : published_) {
    if (!e->sid.empty() && !e->answered) {
      e->answered = true;
      e->result.set_value(LocalTrackPublication{e->sid});
    }
  }
  if (negotiateAgain_) negotiate();
}

// Acts on the four messages that concern media and ignores others; after close() it does nothing.
// It uses the track table and the connections without a lock, so it belongs on the loop's thread.
void MediaSession::handle(const livekit::SignalResponse& r) {
  using M = livekit::SignalResponse;
  if (closed_) return;
  switch (r.message_case()) {
    case M::kTrackPublished: {
      // A cid that is not in the table is ignored. Once the sid is stored, the offer can go out
      // and onAnswered() can resolve the future.
      auto it = published_.find(r.track_published().cid());
      if (it == published_.end()) return;
      it->second->sid = r.track_published().track().sid();
      negotiate();
      break;
    }
    case M::kAnswer: {
      if (!pub_) return;
      auto sdp = r.answer().sdp();
      // Works on a copy of the text, which then goes to the engine. The flag of a track whose mid
      // is not in the result is cleared, so a later answer can also turn the wrapping off.
      const auto red = take_red_from_answer(sdp);
      for (auto& [cid, e] : published_) {
        if (e->red) e->red->store(std::find(red.begin(), red.end(), e->mid) != red.end());
      }
      // The engine's callback posts onAnswered() instead of calling it, because the flags and the
      // table it changes belong to the loop.
      pub_->setRemote(GST_WEBRTC_SDP_TYPE_ANSWER, sdp, [weak = weak_from_this(), loop = loop_] {
        loop->post([weak] {
          if (auto self = weak.lock()) self->onAnswered();
        });
      });
      break;
    }
    case M::kOffer: {
      auto& pc = subscriber();
      if (!pc.ok()) return;
      // Redundant sound offered is taken: the engine unwraps it before the decoder.
      auto red = red_in_offer(r.offer().sdp());
      // The engine applies the offer, a loop task asks for the answer, and a second loop task
      // sends it. Both tasks look at the session again, since it may have been closed in between.
      // The offer's id travels along so that the server can pair the answer with it.
      pc.setRemote(GST_WEBRTC_SDP_TYPE_OFFER, r.offer().sdp(),
                   [weak = weak_from_this(), loop = loop_, id = r.offer().id(), red] {
                     loop->post([weak, loop, id, red] {
                       auto self = weak.lock();
                       if (!self || self->closed_ || !self->sub_) return;
                       self->sub_->createAnswer(
                           [weak, loop, id](std::string sdp) {
                             loop->post([weak, sdp, id] {
                               auto self = weak.lock();
                               if (!self || self->closed_ || sdp.empty()) return;
                               livekit::SignalRequest req;
                               req.mutable_answer()->set_type("answer");
                               req.mutable_answer()->set_sdp(sdp);
                               req.mutable_answer()->set_id(id);
                               self->send_(req);
                             });
                           },
                           [red](std::string& sdp) { add_red_to_answer(sdp, red); });
                     });
                   });
      break;
    }
    case M::kTrickle: {
      auto& t = r.trickle();
      // A candidate may come before the first offer, so the connection it is meant for is created
      // here if need be.
      auto& pc = t.target() == livekit::SUBSCRIBER ? subscriber() : publisher();
      if (pc.ok()) pc.addCandidate(t.candidateinit());
      break;
    }
    default:
      break;
  }
}

// Stops the timer, detaches the sources, resolves waiting futures and drops pad references before
// the pipelines go, and ends the remote queues last. A second call returns at once.
void MediaSession::close() {
  if (closed_) return;
  closed_ = true;
  if (estimate_) {
    g_source_destroy(estimate_);
    g_source_unref(estimate_);
    estimate_ = nullptr;
  }
  // Active entries join the retired ones so that one loop cleans up both.
  for (auto& [cid, e] : published_) retired_.push_back(e);
  published_.clear();
  for (auto& e : retired_) {
    if (e->track.video) e->track.video->set_sink(nullptr);
    if (e->track.audio) e->track.audio->set_sink(nullptr);
    if (!e->answered) {
      e->answered = true;
      e->result.set_value(std::string("could not publish: the room closed"));
    }
    if (e->transceiver) gst_object_unref(e->transceiver);
    if (e->webrtcPad) gst_object_unref(e->webrtcPad);
    e->transceiver = nullptr;
    e->webrtcPad = nullptr;
  }
  retired_.clear();
  pub_.reset();
  sub_.reset();
  // Locked after the pipelines are gone: stopping them waits for streaming threads, and one of
  // those may be in remote_video() wanting this mutex. Readers still get the items already queued
  // before ended() turns true.
  std::lock_guard lock(mutex_);
  for (auto& [sid, t] : remoteVideo_) t->queue().end();
  for (auto& [sid, t] : remoteAudio_) t->queue().end();
}

// Makes the track on the first request, whether from a reader or from arriving media, so both
// sides get the same queue in either order. The lock is needed because they may run on different
// threads.
std::shared_ptr<RemoteVideoTrack> MediaSession::remote_video(const std::string& track_sid) {
  std::lock_guard lock(mutex_);
  auto& t = remoteVideo_[track_sid];
  if (!t) t = std::make_shared<RemoteVideoTrack>(track_sid, weak_from_this());
  return t;
}

std::shared_ptr<RemoteAudioTrack> MediaSession::remote_audio(const std::string& track_sid) {
  std::lock_guard lock(mutex_);
  auto& t = remoteAudio_[track_sid];
  if (!t) t = std::make_shared<RemoteAudioTrack>(track_sid);
  return t;
}

std::future<std::vector<RtcStat>> MediaSession::stats(bool publisher) {
  auto done = std::make_shared<std::promise<std::vector<RtcStat>>>();
  auto future = done->get_future();
  loop_->post([self = shared_from_this(), publisher, done] {
    auto& pc = publisher ? self->pub_ : self->sub_;
    // Without a connection, or after close(), the future resolves with an empty list instead of
    // leaving the caller waiting.
    if (!pc || self->closed_) {
      done->set_value({});
      return;
    }
    // The jitter-buffer delay the engine does not report, measured by us, in W3C terms.
    auto delays = publisher ? decltype(pc->jitterDelays()){} : pc->jitterDelays();
    pc->stats([done, delays](std::vector<RtcStat> stats) {
      for (auto& st : stats) {
        if (st.type != "inbound-rtp") continue;
        const auto ssrc = st.number("ssrc");
        if (!ssrc) continue;
        auto it = delays.find(static_cast<guint32>(*ssrc));
        if (it == delays.end()) continue;
        // Both are running totals since the jitter buffer was made, and the count is of packets. A
        // current figure is a difference of two samples: from 1.5 s over 50 packets to 2.1 s over
        // 70 is 0.6 / 20 = 30 ms.
        st.numbers["jitterBufferDelay"] = it->second.first;
        st.numbers["jitterBufferEmittedCount"] = static_cast<double>(it->second.second);
      }
      done->set_value(std::move(stats));
    });
  });
  return future;
}

// May be called from a reader's thread or from the video branch; posting it means that sub_ is
// looked at on the loop.
void MediaSession::request_keyframe(const std::string& track_sid) {
  loop_->post([self = shared_from_this(), track_sid] {
    if (self->closed_ || !self->sub_) return;
    std::shared_ptr<RemoteVideoTrack> track;
    {
      std::lock_guard lock(self->mutex_);
      auto it = self->remoteVideo_.find(track_sid);
      if (it == self->remoteVideo_.end()) return;
      track = it->second;
    }
    // Straight to the RTP session: it sends a PLI for the sender's SSRC with its next report.
    const guint32 ssrc = track->ssrc_;
    GstElement* session = self->sub_->rtpSession();
    // ssrc_ stays 0 until the first packet has come, and without it the request would have no
    // target.
    if (!session || ssrc == 0) {
      self->log_(LogLevel::debug, "cannot ask for a keyframe yet",
                 {{"track", track_sid}, {"session", session ? "1" : "0"}});
      if (session) gst_object_unref(session);
      return;
    }
    // The event enters at the session's receiving source pad, as if a decoder downstream had
    // asked. gst_pad_send_event() takes the event over whatever its result, so it is not freed
    // here.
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

// Runs on an engine thread when a received stream appears. The way to the track id is from pad to
// transceiver to mid, then through the names taken from the offer; the encoding in the caps picks
// the branch.
void MediaSession::onSubscriberPad(GstPad* pad) {
  GstWebRTCRTPTransceiver* trans = nullptr;
  g_object_get(pad, "transceiver", &trans, nullptr);
  gchar* mid = nullptr;
  if (trans) {
    g_object_get(trans, "mid", &mid, nullptr);
    gst_object_unref(trans);
  }
  std::string sid;
  if (mid) {
    auto tracks = sub_->remoteTracks();
    if (auto it = tracks.find(mid); it != tracks.end()) sid = it->second;
    g_free(mid);
  }
  // A new pad may have no caps set yet; the query then tells what it can carry.
  GstCaps* caps = gst_pad_get_current_caps(pad);
  if (!caps) caps = gst_pad_query_caps(pad, nullptr);
  const GstStructure* s = gst_caps_get_structure(caps, 0);
  const char* enc = gst_structure_get_string(s, "encoding-name");
  const std::string encoding = enc ? enc : "";
  gst_caps_unref(caps);
  log_(LogLevel::debug, "remote media", {{"track", sid}, {"encoding", encoding}});
  if (encoding == "H264") {
    attachVideo(pad, sid);
  } else if (encoding == "OPUS") {
    attachAudio(pad, sid);
  } else {
    // Nothing we can take: drain it so the session keeps flowing.
    GstElement* fake = gst_element_factory_make("fakesink", nullptr);
    // With async off the sink does not hold up the pipeline's state change, and with sync off it
    // does not wait for timestamps.
    g_object_set(fake, "async", FALSE, "sync", FALSE, nullptr);
    gst_bin_add(sub_->bin(), fake);
    gst_element_sync_state_with_parent(fake);
    GstPad* in = gst_element_get_static_pad(fake, "sink");
    gst_pad_link(pad, in);
    gst_object_unref(in);
  }
}

namespace {

// What the subscriber's video branch knows between the RTP side and the unit side.
struct VideoBranch {
  std::shared_ptr<RemoteVideoTrack> track;
  // Guards the fields that the RTP probe and the appsink callback share.
  std::mutex mutex;
  bool haveSeq = false;
  guint16 lastSeq = 0;
  // The marker bit ends an access unit in H.264 over RTP, so this tells whether the unit before
  // was received to its end.
  bool lastMarker = false;
  guint32 unitTs = 0;
  bool unitWhole = true;  // every packet of the unit so far came, and it began after a whole one
  bool inGap = true;      // until the first keyframe: nothing before it can be decoded
  gint64 lastGapAsk = 0;
  std::uint64_t frameId = 0;
  struct Seen {
    guint32 rtp_ts;
    bool whole;
  };
  std::map<GstClockTime, Seen> units;  // by PTS, shared by the packets of one unit
  GstElement* sink = nullptr;
};

}  // namespace

void MediaSession::attachVideo(GstPad* pad, const std::string& sid) {
  auto track = remote_video(sid);
  GstElement* depay = gst_element_factory_make("rtph264depay", ("depay-" + sid).c_str());
  GstElement* filter = gst_element_factory_make("capsfilter", nullptr);
  GstCaps* caps = gst_caps_from_string("video/x-h264,stream-format=byte-stream,alignment=au");
  g_object_set(filter, "caps", caps, nullptr);
  gst_caps_unref(caps);
  GstElement* sink = gst_element_factory_make("appsink", ("units-" + sid).c_str());
  // The appsink neither limits its buffers nor waits for the clock. The bound lies in the track's
  // queue, which drops its oldest unit once 512 are waiting.
  g_object_set(sink, "sync", FALSE, "async", FALSE, "emit-signals", FALSE, "max-buffers", 0u,
               nullptr);
  gst_bin_add_many(sub_->bin(), depay, filter, sink, nullptr);
  gst_element_link_many(depay, filter, sink, nullptr);
  // Owned by the appsink callbacks set below, which delete it; the RTP probe just borrows it.
  auto* branch = new VideoBranch{};
  branch->track = track;
  branch->sink = sink;

  // The RTP side: breaks in sequence numbers mark the next unit as after a gap.
  GstPad* in = gst_element_get_static_pad(depay, "sink");
  gst_pad_add_probe(
      in, GST_PAD_PROBE_TYPE_BUFFER,
      [](GstPad*, GstPadProbeInfo* info, gpointer data) {
        auto& b = *static_cast<VideoBranch*>(data);
        GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info);
        GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
        if (!gst_rtp_buffer_map(buf, GST_MAP_READ, &rtp)) return GST_PAD_PROBE_OK;
        const guint16 seq = gst_rtp_buffer_get_seq(&rtp);
        const guint32 ts = gst_rtp_buffer_get_timestamp(&rtp);
        const bool marker = gst_rtp_buffer_get_marker(&rtp);
        b.track->ssrc_ = gst_rtp_buffer_get_ssrc(&rtp);
        b.track->payload_ = gst_rtp_buffer_get_payload_type(&rtp);
        gst_rtp_buffer_unmap(&rtp);
        std::lock_guard lock(b.mutex);
        // A unit is whole when none of its packets is missing and the one before it ended
        // (a lost packet at a unit boundary may have been either unit's).
        const bool next = !b.haveSeq || seq == static_cast<guint16>(b.lastSeq + 1);
        // After packet 10 with the marker, packet 11 with a new timestamp begins a whole unit. If
        // 11 is lost, 12 begins a damaged one, and a break inside a unit keeps it damaged to its
        // end. The 16-bit comparison lets 0 follow 65535.
        if (!b.haveSeq || ts != b.unitTs) {
          b.unitTs = ts;
          b.unitWhole = !b.haveSeq || (next && b.lastMarker);
        } else {
          b.unitWhole = b.unitWhole && next;
        }
        b.haveSeq = true;
        b.lastSeq = seq;
        b.lastMarker = marker;
        if (GST_BUFFER_PTS_IS_VALID(buf)) {
          // Rewritten by each timed packet of the unit, so the verdict after its last packet
          // stands when the finished unit is looked up. Beyond 256 entries the earliest times are
          // dropped.
          b.units[GST_BUFFER_PTS(buf)] = {ts, b.unitWhole};
          while (b.units.size() > 256) b.units.erase(b.units.begin());
        }
        return GST_PAD_PROBE_OK;
      },
      branch, nullptr);
  gst_object_unref(in);

  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = [](GstAppSink* appsink, gpointer data) -> GstFlowReturn {
    auto& b = *static_cast<VideoBranch*>(data);
    GstSample* sample = gst_app_sink_pull_sample(appsink);
    if (!sample) return GST_FLOW_OK;
    GstBuffer* buf = gst_sample_get_buffer(sample);
    EncodedUnit unit;
    unit.received_us = monotonicUs();
    GstMapInfo map;
    if (gst_buffer_map(buf, &map, GST_MAP_READ)) {
      unit.bytes.assign(map.data, map.data + map.size);
      gst_buffer_unmap(buf, &map);
    }
    // The depayloader puts the delta flag on units that depend on earlier ones, so its absence
    // marks a keyframe.
    unit.is_keyframe = !GST_BUFFER_FLAG_IS_SET(buf, GST_BUFFER_FLAG_DELTA_UNIT);
    unit.codec = bridge::EncodedVideoCodec::H264;
    bool ask = false;
    {
      std::lock_guard lock(b.mutex);
      bool whole = false;
      // The unit's packets carried its time; the newest entry not after it is the unit's.
      if (auto it = b.units.upper_bound(GST_BUFFER_PTS(buf)); it != b.units.begin()) {
        // With entries at 100 and 133 ms and a unit at 133 ms, upper_bound() gives the end and one
        // step back is 133. If no entry lies at or before the unit, `whole` stays false and the
        // unit counts as damaged.
        --it;
        unit.rtp_timestamp = it->second.rtp_ts;
        whole = it->second.whole;
      }
      // A damaged unit starts (or continues) a gap; only a whole keyframe ends it.
      if (!whole || GST_BUFFER_FLAG_IS_SET(buf, GST_BUFFER_FLAG_DISCONT)) {
        b.inGap = true;
      } else if (unit.is_keyframe) {
        b.inGap = false;
      }
      // The first unit of a gap asks for a keyframe; a gap that lasts asks again, at most once
      // a second.
      if (b.inGap &&
          (b.lastGapAsk == 0 || unit.received_us - b.lastGapAsk >= kGapKeyframeIntervalUs)) {
        // lastGapAsk is not reset when a gap ends, so the interval counts across gaps: after an
        // ask at 5.0 s, a gap that begins at 5.4 s asks with its first unit from 6.0 s on.
        ask = true;
        b.lastGapAsk = unit.received_us;
      }
      unit.after_gap = b.inGap;
      unit.frame_id = b.frameId++;
    }
    gst_sample_unref(sample);
    // The queue has its own lock, so pushing and asking happen after b.mutex is released and do
    // not hold up the RTP probe.
    b.track->queue().push(std::move(unit));
    if (ask) b.track->request_keyframe();
    return GST_FLOW_OK;
  };
  gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, branch,
                             [](gpointer data) { delete static_cast<VideoBranch*>(data); });
  for (auto* e : {depay, filter, sink}) gst_element_sync_state_with_parent(e);
  GstPad* depayIn = gst_element_get_static_pad(depay, "sink");
  // Linked last, when the callbacks are set and the elements are running, so that the first
  // packets find the branch ready.
  gst_pad_link(pad, depayIn);
  gst_object_unref(depayIn);
  log_(LogLevel::debug, "receiving video", {{"track", sid}});
}

// Sound is decoded here, while video is handed on encoded. The converter and resampler bring
// whatever the decoder gives to the 48 kHz stereo 16-bit form that AudioFrame promises.
void MediaSession::attachAudio(GstPad* pad, const std::string& sid) {
  auto track = remote_audio(sid);
  GstElement* depay = gst_element_factory_make("rtpopusdepay", nullptr);
  GstElement* dec = gst_element_factory_make("opusdec", nullptr);
  GstElement* conv = gst_element_factory_make("audioconvert", nullptr);
  GstElement* resample = gst_element_factory_make("audioresample", nullptr);
  GstElement* filter = gst_element_factory_make("capsfilter", nullptr);
  GstCaps* caps =
      gst_caps_from_string("audio/x-raw,format=S16LE,rate=48000,channels=2,layout=interleaved");
  g_object_set(filter, "caps", caps, nullptr);
  gst_caps_unref(caps);
  GstElement* sink = gst_element_factory_make("appsink", ("sound-" + sid).c_str());
  g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
  gst_bin_add_many(sub_->bin(), depay, dec, conv, resample, filter, sink, nullptr);
  gst_element_link_many(depay, dec, conv, resample, filter, sink, nullptr);
  // The callback's own share of the track, deleted when the appsink releases its callbacks.
  auto* keep = new std::shared_ptr<RemoteAudioTrack>(track);
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = [](GstAppSink* appsink, gpointer data) -> GstFlowReturn {
    auto& t = *static_cast<std::shared_ptr<RemoteAudioTrack>*>(data);
    GstSample* sample = gst_app_sink_pull_sample(appsink);
    if (!sample) return GST_FLOW_OK;
    GstBuffer* buf = gst_sample_get_buffer(sample);
    GstMapInfo map;
    AudioFrame frame;
    if (gst_buffer_map(buf, &map, GST_MAP_READ)) {
      const auto* p = reinterpret_cast<const std::int16_t*>(map.data);
      // The map's size is in bytes and the frame counts 16-bit values: 10 ms of sound is 1920
      // bytes, or 960 samples.
      frame.samples.assign(p, p + map.size / sizeof(std::int16_t));
      gst_buffer_unmap(buf, &map);
    }
    gst_sample_unref(sample);
    t->queue().push(std::move(frame));
    return GST_FLOW_OK;
  };
  gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, keep, [](gpointer data) {
    delete static_cast<std::shared_ptr<RemoteAudioTrack>*>(data);
  });
  for (auto* e : {depay, dec, conv, resample, filter, sink}) gst_element_sync_state_with_parent(e);
  GstPad* in = gst_element_get_static_pad(depay, "sink");
  gst_pad_link(pad, in);
  gst_object_unref(in);
  log_(LogLevel::debug, "receiving sound", {{"track", sid}});
}

// --- our bandwidth estimate --------------------------------------------------------------------

void MediaSession::startEstimate() {
  // publish() calls this for each track, but one timer serves the session. It is attached to the
  // loop's context, so estimateTick() runs among the loop's other tasks and needs no lock.
  if (estimate_) return;
  estimate_ = g_timeout_source_new(500);
  g_source_set_callback(
      estimate_,
      [](gpointer data) -> gboolean {
        static_cast<MediaSession*>(data)->estimateTick();
        return G_SOURCE_CONTINUE;
      },
      this, nullptr);
  g_source_attach(estimate_, loop_->context());
}

// Two inputs feed the estimates: transport feedback, which comes by itself once its probe is in
// place, and the receiver's reports, which are fetched here on each tick, twice a second.
void MediaSession::estimateTick() {
  if (closed_ || !pub_) return;
  if (!feedbackHooked_) {
    feedbackHooked_ = pub_->onTransportFeedback(
        [weak = weak_from_this(), loop = loop_](std::vector<bridge::PacketFeedback> packets) {
          // The packets come on an engine thread; posting them keeps the estimates and the track
          // table on the loop.
          loop->post([weak, packets = std::move(packets)] {
            auto self = weak.lock();
            if (!self || self->closed_) return;
            // One transport: its feedback steers every video sender on it.
            self->steerVideo(
                [&](bridge::BandwidthEstimate& e) { return e.on_transport_feedback(packets); });
          });
        });
  }
  pub_->stats([weak = weak_from_this(), loop = loop_](std::vector<RtcStat> stats) {
    loop->post([weak, stats = std::move(stats)] {
      auto self = weak.lock();
      if (!self || self->closed_) return;
      // Loss and round trip from the receiver's reports; the worst of them steers every video
      // sender.
      bridge::NetworkReport report;
      // Two senders with losses of 0.02 and 0.10 give 0.10. A missing loss counts as 0, while the
      // round trip stays unset if no entry has one.
      for (const auto& s : stats) {
        if (s.type != "remote-inbound-rtp") continue;
        report.loss_fraction = std::max(report.loss_fraction, s.number("fractionLost").value_or(0));
        if (auto rtt = s.number("roundTripTime"))
          report.rtt_s = std::max(report.rtt_s.value_or(0), *rtt);
      }
      self->steerVideo([&](bridge::BandwidthEstimate& e) { return e.update(report); });
    });
  });
}

// Passes one input to the estimate of each video track that has a bitrate cap; sound and tracks
// without a cap are skipped. An estimate is made from the cap at the first input, so a new track
// joins by itself.
void MediaSession::steerVideo(
    const std::function<std::uint64_t(bridge::BandwidthEstimate&)>& feed) {
  for (auto& [cid, e] : published_) {
    if (!e->track.video || !e->options.video_encoding) continue;
    const auto cap = e->options.video_encoding->max_bitrate;
    if (cap == 0) continue;
    if (!e->estimate) e->estimate = std::make_unique<bridge::BandwidthEstimate>(cap);
    const auto target = feed(*e->estimate);
    // The source hears of changes alone. targetBps starts at 0, so the first non-zero target goes
    // out.
    if (target != e->targetBps) {
      e->targetBps = target;
      e->track.video->rate_state()->update(target, e->options.video_encoding->max_framerate);
    }
  }
}

}  // namespace orvel::rtc
