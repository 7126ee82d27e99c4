#pragma once

// The room's two peer connections on webrtcbin: the publisher (we offer) and the subscriber (the
// server offers). Everything here runs on the network loop's thread unless said otherwise; the
// engine's own threads hand their results over to it.

#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>

#include "connect_options.hpp"
#include "log.hpp"
#include "media.hpp"

typedef struct _GstPad GstPad;
typedef struct _GSource GSource;

namespace livekit {
class SignalRequest;
class SignalResponse;
class TrackInfo;
}  // namespace livekit

namespace orvel::bridge {
class BandwidthEstimate;
}

namespace orvel::rtc {

class NetworkLoop;
class PeerConnection;

class MediaSession : public std::enable_shared_from_this<MediaSession> {
 public:
  using Send = std::function<void(const livekit::SignalRequest&)>;
  using Log = std::function<void(LogLevel, std::string_view, const LogFields&)>;

  MediaSession(std::shared_ptr<NetworkLoop> loop, RtcConfiguration config, Send send, Log log);
  ~MediaSession();

  // --- from any thread ---
  std::future<PublishResult> publish(LocalTrack track, TrackPublishOptions options);
  void unpublish(const std::string& track_sid);
  std::shared_ptr<RemoteVideoTrack> remote_video(const std::string& track_sid);
  std::shared_ptr<RemoteAudioTrack> remote_audio(const std::string& track_sid);
  std::future<std::vector<RtcStat>> stats(bool publisher);

  // --- loop thread ---
  // Media messages of the signal connection: offer, answer, trickle, trackPublished.
  void handle(const livekit::SignalResponse& response);
  void close();

  // The subscriber asks upstream for a keyframe; any thread.
  void request_keyframe(const std::string& track_sid);

  // Whether this machine has no address but loopback; then 127.0.0.1 joins the ICE agent.
  static bool loopback_only();

 private:
  struct Published;
  struct Pending;

  PeerConnection& publisher();
  PeerConnection& subscriber();
  void negotiate();
  void onAnswered();
  void onSubscriberPad(GstPad* pad);
  void attachVideo(GstPad* pad, const std::string& sid);
  void attachAudio(GstPad* pad, const std::string& sid);
  void startEstimate();
  void estimateTick();
  // Feeds every video sender's estimate and passes a changed target on to its source.
  void steerVideo(const std::function<std::uint64_t(bridge::BandwidthEstimate&)>& feed);

  std::shared_ptr<NetworkLoop> loop_;
  RtcConfiguration config_;
  Send send_;
  Log log_;
  std::unique_ptr<PeerConnection> pub_;
  std::unique_ptr<PeerConnection> sub_;
  bool negotiating_ = false;
  bool negotiateAgain_ = false;
  int nextCid_ = 1;
  std::map<std::string, std::shared_ptr<Published>> published_;  // by cid
  std::vector<std::shared_ptr<Published>> retired_;              // unpublished, kept idle
  std::map<std::string, std::string> subscriberMids_;            // mid -> track sid
  GSource* estimate_ = nullptr;
  bool feedbackHooked_ = false;
  bool closed_ = false;

  std::mutex mutex_;  // guards the two maps below
  std::map<std::string, std::shared_ptr<RemoteVideoTrack>> remoteVideo_;
  std::map<std::string, std::shared_ptr<RemoteAudioTrack>> remoteAudio_;
  std::map<std::uint32_t, bridge::KeyframeFlag> keyframeFlags_;  // by our sending SSRC
};

}  // namespace orvel::rtc
