#pragma once

// Inside the room client: the room's peer connections on webrtcbin, with the tracks sent and
// received on them. On the older signal path there are two, the publisher (we offer) and the
// subscriber (the server offers); on v1 there is one, and we offer both what we send and the
// sections the server asks for to send us. Everything here runs on the network loop's thread
// unless said otherwise; the engine's own threads hand their results over to it.

#include <array>
#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "rtc/connect_options.hpp"
#include "base/log.hpp"
#include "rtc/media.hpp"

typedef struct _GstPad GstPad;
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc_fwd.h>
typedef struct _GSource GSource;

namespace livekit {
class SignalRequest;
class SignalResponse;
class TrackInfo;
}  // namespace livekit

namespace orvel::rtc::bridge {
class BandwidthEstimate;
}

namespace orvel::rtc {

using base::LogFields;
using base::LogLevel;

class NetworkLoop;
class PeerConnection;
class PeerConnections;
struct PacedOutput;

// What takes a received section's media; the server may give the section to another track.
struct ReceiveBranch {
  virtual ~ReceiveBranch() = default;
  virtual void retarget(PeerConnections& owner, const std::string& track_sid) = 0;
};

class PeerConnections : public std::enable_shared_from_this<PeerConnections> {
 public:
  using Send = std::function<void(const livekit::SignalRequest&)>;
  using Log = std::function<void(LogLevel, std::string_view, const LogFields&)>;
  // A remote track the server began to send us (by its sid); on the loop thread.
  using TrackArrived = std::function<void(const std::string& track_sid)>;
  // A peer connection failed (its ICE path or DTLS): why; on the loop thread.
  using Health = std::function<void(const std::string& why)>;

  // `single`: one peer connection for both directions (the v1 signal path).
  PeerConnections(std::shared_ptr<NetworkLoop> loop, RtcConfiguration config, Send send, Log log,
                  bool single = false);
  ~PeerConnections();

  // --- from any thread ---
  // `done` also gets the result, on the loop thread.
  using Done = std::function<void(const PublishResult&)>;
  std::future<PublishResult> publish(LocalTrack track, TrackPublishOptions options,
                                     Done done = nullptr);
  // Takes over the caller's remote track handles of a closed session (a fresh join): they fill
  // again once the tracks arrive here.
  void adoptRemoteTracks(PeerConnections& old);
  void unpublish(const std::string& track_sid);
  std::shared_ptr<RemoteVideoTrack> remoteVideo(const std::string& track_sid);
  std::shared_ptr<RemoteAudioTrack> remoteAudio(const std::string& track_sid);
  std::future<std::vector<RtcStat>> stats(bool publisher);
  // One track's statistics, ours or a remote one; none when the track or its stream is unknown.
  std::future<std::optional<TrackStats>> trackStats(const std::string& track_sid);

  // --- loop thread ---
  void onTrackArrived(TrackArrived fn) { trackArrived_ = std::move(fn); }
  void onHealth(Health fn) { health_ = std::move(fn); }
  // Why a publish still waits: the text for a caller whose limit passed.
  std::string publishWait() const;
  bool single() const { return single_; }
  // Media messages of the signal connection: offer, answer, trickle, trackPublished, and on v1
  // the receive sections the server needs.
  void handle(const livekit::SignalResponse& response);
  void close();

  // The subscriber asks upstream for a keyframe; any thread.
  void requestKeyframe(const std::string& track_sid);

  // Whether this machine has no address but loopback; then 127.0.0.1 joins the ICE agent.
  static bool loopbackOnly();
  // Why no peer connection can be made in this process (the engine's webrtcbin is missing);
  // none when it can.
  static std::optional<std::string> engineMissing();

 private:
  // A track we publish (peer_parts.hpp).
  struct Published;

  // The connections (peer_connection.cpp). In single mode the publisher is the one.
  PeerConnection& publisher();
  PeerConnection& subscriber();
  // Where received media comes out: the subscriber, or the one connection; null before it is.
  PeerConnection* receiving() const;
  // Received media on `pc`: its transceivers repair losses, its pads become tracks.
  void receiveOn(PeerConnection& pc);
  // The track of each section that sends to us (mid -> track sid): new ones have arrived, a
  // section given to another track takes its branches along.
  void mapRemoteTracks(const std::map<std::string, std::string>& tracks);
  // The receive sections the server asked for, added to the one connection before an offer.
  void addReceiveSections();
  // Publishing (peer_publish.cpp).
  void negotiate();
  void onAnswered();
  void settlePublishes();
  void refused(const std::string& reason);
  static void settle(Published& e, PublishResult r);
  void onPublisherState(GstWebRTCPeerConnectionState st);
  void hookKeyframeRequests();
  // Receiving (peer_receive.cpp).
  void onReceivePad(PeerConnection& pc, GstPad* pad);
  void attachVideo(PeerConnection& pc, GstPad* pad, const std::string& mid, const std::string& sid,
                   base::EncodedVideoCodec codec);
  void attachAudio(PeerConnection& pc, GstPad* pad, const std::string& mid,
                   const std::string& sid);
  // Statistics (peer_stats.cpp).
  void collectStats(bool publisher, std::function<void(std::vector<RtcStat>)> then);
  // Our bandwidth estimate (peer_estimate.cpp).
  void startEstimate();
  void estimateTick();
  // Feeds every video sender's estimate and passes a changed target on to its source.
  void steerVideo(const std::function<std::uint64_t(bridge::BandwidthEstimate&)>& feed);

  std::shared_ptr<NetworkLoop> loop_;
  RtcConfiguration config_;
  Send send_;
  Log log_;
  const bool single_;
  std::unique_ptr<PeerConnection> pub_;
  std::unique_ptr<PeerConnection> sub_;
  bool negotiating_ = false;
  bool negotiateAgain_ = false;
  int nextCid_ = 1;
  std::map<std::string, std::shared_ptr<Published>> published_;  // by cid
  std::vector<std::shared_ptr<Published>> retired_;              // unpublished, kept idle
  // The last receiver report taken, by the SSRC it is about.
  using ReportMark = std::array<double, 4>;
  std::map<std::uint32_t, ReportMark> reportsSeen_;
  std::map<std::string, std::string> subscriberMids_;            // mid -> track sid, announced
  int wantAudios_ = 0;  // receive sections asked for, not yet added
  int wantVideos_ = 0;
  TrackArrived trackArrived_;
  Health health_;
  std::atomic<int> publisherState_{GST_WEBRTC_PEER_CONNECTION_STATE_NEW};  // read by callers too
  GSource* estimate_ = nullptr;
  bool feedbackHooked_ = false;
  bool keyframeHooked_ = false;
  bool closed_ = false;

  std::mutex mutex_;  // guards the maps below
  std::multimap<std::string, std::weak_ptr<ReceiveBranch>> branches_;  // by mid
  // Numbers the receive branches: their elements are named by it.
  std::atomic<std::uint64_t> branchSerial_{0};
  std::map<std::string, std::shared_ptr<RemoteVideoTrack>> remoteVideo_;
  std::map<std::string, std::shared_ptr<RemoteAudioTrack>> remoteAudio_;
  std::map<std::uint32_t, bridge::KeyframeFlag> keyframeFlags_;  // by our sending SSRC
};

}  // namespace orvel::rtc
