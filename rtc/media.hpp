#pragma once

// The room's media: local tracks to publish, remote tracks received, their options and statistics.
// The peer connections behind them live in peer_connection.cpp.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/channel.hpp"
#include "base/encoded_unit.hpp"
#include "rtc/bridge/encoded_video_source.hpp"
#include "rtc/bridge/packet_trailer.hpp"

namespace orvel::rtc {

enum class TrackSource : int;

// 48 kHz 16-bit sound in 10 ms frames, stereo or mono, no processing, no queue of its own.
class NativeAudioSource {
 public:
  static constexpr int kSampleRate = 48000;
  static constexpr int kChannels = 2;
  static constexpr int kFrameSamples = kSampleRate / 100;  // per channel

  explicit NativeAudioSource(int channels = kChannels) : channels_(channels == 1 ? 1 : 2) {}
  int channels() const { return channels_; }
  // What the sender's pipeline takes from it.
  std::string rawCaps() const {
    return "audio/x-raw,format=S16LE,rate=48000,channels=" + std::to_string(channels_) +
           ",layout=interleaved";
  }

  // Interleaved samples of one or more whole 10 ms frames, captured at `captured_us` (on
  // base::monotonicUs's clock; 0: now); false when the track is not published or the frame is
  // not whole.
  bool captureFrame(std::span<const std::int16_t> interleaved, std::int64_t captured_us = 0);

  // For the sender: where frames go, with their capture time (0: now).
  using Sink = std::function<void(std::span<const std::int16_t>, std::int64_t captured_us)>;
  void setSink(Sink sink);

 private:
  const int channels_;
  std::mutex mutex_;
  Sink sink_;
};

enum class LocalTrackKind { audio, video };

struct LocalTrack {
  std::string name;
  LocalTrackKind kind = LocalTrackKind::video;
  std::shared_ptr<bridge::VideoTrackSource> video;
  std::shared_ptr<NativeAudioSource> audio;
};
LocalTrack localVideoTrack(std::string name, std::shared_ptr<bridge::VideoTrackSource> source);
LocalTrack localAudioTrack(std::string name, std::shared_ptr<NativeAudioSource> source);

inline constexpr int kEncoderBackendPreencoded = 6;

struct VideoEncoding {
  std::uint64_t max_bitrate = 0;  // bits per second
  double max_framerate = 0;
};
struct AudioEncoding {
  std::uint64_t max_bitrate = 0;
};

struct TrackPublishOptions {
  std::optional<VideoEncoding> video_encoding;
  std::optional<AudioEncoding> audio_encoding;
  bool simulcast = false;
  base::EncodedVideoCodec video_codec = base::EncodedVideoCodec::H264;
  int source = 0;  // TrackSource: 3 screen share, 4 screen-share audio
  bool dtx = true;
  bool red = true;
  int video_encoder_backend = 0;
};

// One simulcast layer of a camera's publish, named by its RID. Layers go lowest first (q, h, f);
// the last is the capture's own size.
struct SimulcastLayer {
  std::string rid;
  int quality = 0;  // livekit::VideoQuality: 0 LOW, 1 MEDIUM, 2 HIGH
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t max_bitrate = 0;  // bits per second
};

// The layers a camera of this size sends in simulcast at most `max_bitrate`: the full size, half
// and a quarter of it on each side, at a third and an eighth of the rate. A small capture drops
// the layers that would be tiny; one layer left means no simulcast.
std::vector<SimulcastLayer> simulcastLayers(std::uint32_t width, std::uint32_t height,
                                            std::uint64_t max_bitrate);

// A sender's target shared out over the layers, lowest first, each up to its own rate: a low
// target keeps the small layers whole rather than starve them all. A layer the target does not
// reach still gets `floor`, so that its encoder keeps going.
std::vector<std::uint64_t> splitBitrate(const std::vector<SimulcastLayer>& layers,
                                        std::uint64_t target, std::uint64_t floor = 50'000);

struct LocalTrackPublication {
  std::string sid;
};
using PublishResult = std::variant<LocalTrackPublication, std::string>;

// One received access unit: the encoded unit (its capture time is not known here and stays 0)
// and what the receiver learnt about it.
struct RemoteVideoUnit : base::EncodedUnit {
  std::uint32_t rtp_timestamp = 0;
  bool after_gap = false;  // some of the stream before it was lost; holds until the next key
  // The receiving decoder's identity and its running number for the unit: a new stream id is a
  // new decoder, whose frame ids start again at 0.
  std::uint64_t stream_id = 0;
  std::uint64_t frame_id = 0;
  std::int64_t received_us = 0;  // local monotonic clock
};

struct AudioFrame {
  std::vector<std::int16_t> samples;  // interleaved, 48 kHz stereo
};

class PeerConnections;

// A remote video track's stream of encoded units, in order. One thread reads it.
class RemoteVideoTrack {
 public:
  static constexpr std::size_t kQueueLimit = 512;

  RemoteVideoTrack(std::string sid, std::weak_ptr<PeerConnections> owner);
  const std::string& sid() const { return sid_; }
  // The next unit. When the queue overflowed before it (the reader fell behind), the units up to
  // the next keyframe are marked after a gap and a keyframe is asked for.
  std::optional<RemoteVideoUnit> nextUnit(std::chrono::milliseconds limit);
  bool ended() const { return units_.ended(); }
  // Units dropped because the reader fell behind.
  std::uint64_t overflow() const { return units_.overflow(); }
  // Asks the publisher for a keyframe (a PLI upstream).
  void requestKeyframe();
  // Keyframe requests sent for gaps and by requestKeyframe.
  std::uint64_t keyframeRequests() const;
  // The handler that takes each unit's trailer off before it is handed out; none: units keep
  // whatever they carry.
  void setPacketTrailerHandler(std::shared_ptr<bridge::PacketTrailerHandler> handler);
  std::shared_ptr<bridge::PacketTrailerHandler> packetTrailerHandler() const;
  // The sender's SSRC once a packet came, else 0: names the track's entries in the statistics.
  std::uint32_t ssrc() const { return ssrc_; }

  // The network side's end: a unit in, and the end of the stream.
  void push(RemoteVideoUnit unit);
  void end();
  // The sender's SSRC and payload type, as its packets carry them.
  void noteSender(std::uint32_t ssrc, std::uint8_t payload_type) {
    ssrc_ = ssrc;
    payload_ = payload_type;
  }
  // Whose peer connection feeds it now.
  void setOwner(std::weak_ptr<PeerConnections> owner);

 private:
  friend class PeerConnections;
  std::string sid_;
  std::weak_ptr<PeerConnections> owner_;
  std::mutex senderMutex_;
  base::Sender<RemoteVideoUnit> sender_;
  base::Receiver<RemoteVideoUnit> units_;
  // The reader's own gap, after units it fell behind on; reader thread only.
  bool readerGap_ = false;
  std::int64_t readerGapAsk_ = 0;
  mutable std::mutex mutex_;
  std::uint64_t keyframe_requests_ = 0;
  std::shared_ptr<bridge::PacketTrailerHandler> trailer_;
  std::atomic<std::uint32_t> ssrc_{0};  // the sender's, once a packet came
  std::atomic<std::uint8_t> payload_{0};
};

class RemoteAudioTrack {
 public:
  static constexpr std::size_t kQueueLimit = 1024;

  explicit RemoteAudioTrack(std::string sid);
  const std::string& sid() const { return sid_; }
  std::optional<AudioFrame> nextFrame(std::chrono::milliseconds limit) {
    return frames_.recvFor(limit);
  }
  // A frame when one waits; never blocks.
  std::optional<AudioFrame> takeFrame() { return frames_.tryRecv(); }
  bool ended() const { return frames_.ended(); }
  // The sender's SSRC once a packet came, else 0: names the track's entries in the statistics.
  std::uint32_t ssrc() const { return ssrc_; }

  void push(AudioFrame frame);
  void end();

 private:
  friend class PeerConnections;
  std::string sid_;
  std::atomic<std::uint32_t> ssrc_{0};  // the sender's, once a packet came
  std::mutex senderMutex_;
  base::Sender<AudioFrame> sender_;
  base::Receiver<AudioFrame> frames_;
};

// One statistics entry, with W3C names ("inbound-rtp", "packetsReceived", ...). Values the
// engine did not report are absent.
struct RtcStat {
  std::string id;
  std::string type;
  std::map<std::string, double> numbers;
  std::map<std::string, std::string> texts;
  std::optional<double> number(const std::string& name) const {
    auto it = numbers.find(name);
    if (it == numbers.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> text(const std::string& name) const {
    auto it = texts.find(name);
    if (it == texts.end()) return std::nullopt;
    return it->second;
  }
};

// One track's statistics: its SSRC and the engine's record of its RTP stream (inbound-rtp for a
// remote track, outbound-rtp for ours, with the far end's remote-inbound-rtp report about it).
struct TrackStats {
  std::string track_sid;
  std::uint32_t ssrc = 0;
  RtcStat rtp;
  std::optional<RtcStat> remote;
};

}  // namespace orvel::rtc
