#pragma once

// One webrtcbin in a pipeline of its own: the publisher's or the subscriber's peer connection of
// the room client, as the engine makes it, with what we add around it (candidates and
// descriptions as the room protocol carries them, keyframe requests and transport feedback from
// its RTP session, the delay of its jitter buffers). Used by the peer connections only.

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rtc/bridge/bandwidth_estimate.hpp"
#include "rtc/connect_options.hpp"
#include "rtc/media.hpp"

namespace orvel::rtc {

// Starts GStreamer, once in the process.
void ensureGst();

struct JitterDelay;

class PeerConnection {
 public:
  using Candidate = std::function<void(std::string json)>;

  PeerConnection(const char* name, const RtcConfiguration& config, bool loopbackOnly);

  ~PeerConnection();

  bool ok() const { return webrtc_ != nullptr; }

  // Calls `fn(state)` with every change of the connection's state (ICE and DTLS together), on
  // the engine's thread.
  void onState(std::function<void(GstWebRTCPeerConnectionState)> fn);
  GstElement* webrtc() const { return webrtc_; }
  GstBin* bin() const { return GST_BIN(pipeline_); }

  // Local candidates as the room protocol's JSON; on the engine's thread.
  void onCandidate(Candidate candidate);

  void addCandidate(const std::string& json);

  // Runs `then(sdp)` with the local description once it is set; `then` runs on the engine's
  // thread. `edit` may change the offer before it becomes the local description.
  void createOffer(std::function<void(std::string)> then,
                   std::function<void(std::string&)> edit = nullptr);
  // `edit` may change the answer before it becomes the local description.
  void createAnswer(std::function<void(std::string)> then,
                    std::function<void(std::string&)> edit = nullptr);

  // Sets the remote description, then runs `then` (on the engine's thread). `tracks` names the
  // track of sections (mid -> track id) where the description's msid does not.
  bool setRemote(GstWebRTCSDPType type, const std::string& sdp, std::function<void()> then,
                 const std::map<std::string, std::string>& tracks = {});

  // The engine's statistics; `then` runs on the engine's thread.
  void stats(std::function<void(std::vector<RtcStat>)> then);

  // The engine's RTP session element (one bundled session); a new reference, or null.
  GstElement* rtpSession();

  // Sends the packets of `ssrc` with these sequence numbers again, as repairs (a probe of the
  // path); false while the engine has no repair sender.
  bool resend(guint32 ssrc, const std::vector<guint16>& seqs);

  // Calls `fn(media ssrc)` for every PLI or FIR that arrives; on the engine's thread.
  // False while the RTP session is not there yet; call again later then.
  bool onKeyframeRequest(std::function<void(guint32)> fn);

  // Calls `fn(packets)` with the packets each transport feedback message reports; on the engine's
  // thread. False while the RTP session is not there yet.
  bool onTransportFeedback(std::function<void(std::vector<bridge::PacketFeedback>)> fn);

  static std::vector<bridge::PacketFeedback> transportFeedbackOf(const GstStructure* s);

  // Measures the delay of every jitter buffer the engine makes for received media.
  void measureJitterBuffers();

  // The jitter buffer of the video stream `ssrc` waits longer for repairs than sound's do; false
  // when the stream has none (yet).
  bool waitLongerForRepairs(guint32 ssrc);

  // {total seconds, packets} by SSRC.
  std::map<guint32, std::pair<double, std::uint64_t>> jitterDelays();
  // The round trip of the repairs the jitter buffers asked for, seconds; 0 while none came.
  double repairRoundTrip();

  // mid -> track id of the sections the remote descriptions send on (offers from the server, or
  // its answers on the one connection of v1), by their msid or as named with the description.
  std::map<std::string, std::string> remoteTracks();
  // The section whose a=ssrc lines in a remote description name `ssrc`; none when none does.
  std::optional<std::string> remoteMidOfSsrc(guint32 ssrc);

 private:
  void describe(const char* action, GstWebRTCSDPType type, std::function<void(std::string)> then,
                std::function<void(std::string&)> edit = nullptr);

  void rememberMids(const std::string& sdp, bool remote,
                    const std::map<std::string, std::string>& tracks = {});

  void watchJitterBuffer(GstElement* jb, guint session, guint ssrc);
  // An element the engine made inside itself, by its factory; a new reference, or null.
  GstElement* innerElement(const char* factory);

  std::string midOf(guint mline);

  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;
  Candidate candidate_;
  std::function<void(GstWebRTCPeerConnectionState)> state_;
  bool keyframeHooked_ = false;
  std::function<void(guint32)> keyframe_;
  bool feedbackHooked_ = false;
  std::function<void(std::vector<bridge::PacketFeedback>)> feedback_;
  std::mutex mutex_;
  std::vector<std::string> localMids_;
  std::map<std::string, std::string> remoteTracks_;
  std::map<guint32, std::string> remoteSsrcs_;  // ssrc -> mid
  std::map<guint32, std::shared_ptr<JitterDelay>> jitter_;
  std::atomic<bool> receivesVideo_{false};  // reports come closer (webrtc_bin.cpp)
};

}  // namespace orvel::rtc
