#pragma once

// What the source files of the peer connections share: a track we publish, as the session keeps
// it, and the pace of keyframe asks after a gap. Only those files include this.

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "rtc/bridge/bandwidth_estimate.hpp"
#include "rtc/bridge/passthrough_video_encoder.hpp"
#include "rtc/peer_connection.hpp"
#include "rtc/send_branch.hpp"
#include "rtc/webrtc_bin.hpp"

namespace orvel::rtc {

// Keyframe asks after a gap: at most one per this many microseconds.
inline constexpr gint64 kGapKeyframeIntervalUs = 1'000'000;

struct PeerConnections::Published {
  std::string cid;
  int order = 0;  // of the requests: the server answers them in this order
  std::string sid;
  LocalTrack track;
  TrackPublishOptions options;
  std::promise<PublishResult> result;
  PeerConnections::Done done;  // on the loop thread, with the result
  bool negotiated = false;     // the server took it and answered an offer with it
  bool answered = false;       // the result is set
  GstElement* appsrc = nullptr;
  std::vector<GstElement*> elements;
  GstPad* webrtcPad = nullptr;
  GstWebRTCRTPTransceiver* transceiver = nullptr;
  std::unique_ptr<bridge::VideoEncoder> encoder;
  std::unique_ptr<bridge::EncodeCompleteCallback> encoded;
  std::uint64_t targetBps = 0;
  std::unique_ptr<bridge::BandwidthEstimate> estimate;
  bridge::TargetReports reports;  // what of the target the source is told
  std::shared_ptr<PacedOutput> paced;  // video
  guint32 ssrc = 0;
  std::string mid;
  // Sound goes out wrapped in redundant packets once the server accepted them.
  std::shared_ptr<std::atomic<bool>> red;

  // Video in simulcast: one branch per layer, lowest first, each its own RTP stream (SSRC and
  // RID) funnelled into the one section. The fields above then speak of the top layer.
  struct Layer {
    SimulcastLayer spec;
    guint32 ssrc = 0;
    std::shared_ptr<PacedOutput> paced;
    std::unique_ptr<bridge::VideoEncoder> encoder;
    std::unique_ptr<UnitOut> out;
    GstElement* midExtension = nullptr;  // told the section's mid once the offer names it
  };
  std::vector<Layer> layers;
};

// A publish's branch before it meets the connection: its way in (the units' or the sound's
// source), its elements in the order they are linked, the last one leading to the connection,
// and the caps its section sends.
struct PeerConnections::PublishChain {
  GstElement* src = nullptr;
  std::vector<GstElement*> elements;
  GstCaps* rtpCaps = nullptr;
};

}  // namespace orvel::rtc
