#pragma once

// The branch of a track we publish, between its source and the publisher's peer connection:
// what each packet carries (payload types, the transport-wide sequence number, the sound level),
// sound wrapped in redundant packets, video paced out, and the pass-through encoder's units
// handed on, AV1 as RTP packets of our own packetiser. Used by the peer connections only.

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "rtc/bridge/av1_rtp.hpp"
#include "rtc/bridge/pacer.hpp"
#include "rtc/bridge/passthrough_video_encoder.hpp"
#include "rtc/media.hpp"

namespace orvel::rtc {

// The RTP payload types of what we send.
inline constexpr int kH264PayloadType = 102;
inline constexpr int kAv1PayloadType = 45;
inline constexpr int kVp8PayloadType = 96;
inline constexpr int kOpusPayloadType = 111;
inline constexpr std::uint8_t kRedPayloadType = 63;

// AV1 payloads leave room for the RTP header, its extensions and a retransmission's own header.
inline constexpr std::size_t kAv1MaxPayload = 1160;

// Transport-wide sequence numbers on every packet we send, so that the far end's feedback tells
// our estimate when each packet arrived.
inline constexpr const char* kTwccUri =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
inline constexpr const char* kTwccExtmap = "extmap-3";
inline constexpr guint8 kTwccExtensionId = 3;

// The level of each sound packet (RFC 6464), from which the room server tells who speaks.
inline constexpr const char* kAudioLevelUri = "urn:ietf:params:rtp-hdrext:ssrc-audio-level";
inline constexpr const char* kAudioLevelExtmap = "extmap-1";

// The level of a frame of sound in -dBov (0 loudest, 127 silence), as RFC 6464 carries it.
guint8 audioLevelOf(std::span<const std::int16_t> pcm);

// Rewrites each packet leaving `pay` into a redundant one (with the previous packet's frame)
// while `on` is set. The header, its extensions included, stays as it is but for the type.
void wrapRedundant(GstElement* pay, std::shared_ptr<std::atomic<bool>> on);

// What the pacer's probe on a payloader's output knows: the pacer, and the time of the last
// keyframe handed to the payloader (its packets carry it).
struct PacedOutput {
  explicit PacedOutput(std::uint64_t target_bps) : pacer(target_bps) {}
  bridge::Pacer pacer;
  std::atomic<GstClockTime> keyframePts{GST_CLOCK_TIME_NONE};

  // A packet left (its sequence number and size); the payloader's thread.
  void noteSent(guint16 seq, std::uint32_t size);
  // Of the packets that left last, the largest first, as many as make `bytes` (some more than
  // once when few left): what a probe sends again. Any thread.
  std::vector<guint16> probePackets(std::uint32_t bytes);

 private:
  std::mutex mutex_;
  std::deque<std::pair<guint16, std::uint32_t>> sent_;
};

// Holds each packet leaving `pay` until the pacer lets it go. Runs on the payloader's streaming
// thread, which the source's queue feeds: waiting here queues units there, never on the path.
void pace(GstElement* pay, std::shared_ptr<PacedOutput> paced);

// Where the pass-through encoder hands each unit: its trailer added when the source has a
// handler, then into the sender's branch, H.264 to the payloader and AV1 through our packetiser
// as RTP packets. Runs on the thread that feeds the source.
class UnitOut final : public bridge::EncodeCompleteCallback {
 public:
  UnitOut(GstElement* pipeline, GstElement* src, std::shared_ptr<PacedOutput> paced, bool av1,
          guint32 ssrc, std::shared_ptr<bridge::VideoTrackSource> source)
      : pipeline_(pipeline),
        src_(src),
        paced_(std::move(paced)),
        av1_(av1),
        ssrc_(ssrc),
        source_(std::move(source)),
        seq_(static_cast<guint16>(g_random_int())),
        tsBase_(g_random_int()) {}
  ~UnitOut() override { gst_object_unref(src_); }

  std::int64_t captured_us = 0;  // of the unit being encoded

  int onEncodedImage(const bridge::EncodedImage& image, const bridge::CodecSpecificInfo&) override;
  void onDroppedFrame(std::uint32_t) override {}

 private:
  static std::uint32_t rtpTime(GstClockTime pts);

  int pushAv1(const std::vector<std::uint8_t>& unit, bool keyframe, GstClockTime pts);

  GstElement* pipeline_;
  GstElement* src_;
  std::shared_ptr<PacedOutput> paced_;
  const bool av1_;
  const guint32 ssrc_;
  std::shared_ptr<bridge::VideoTrackSource> source_;
  guint16 seq_;
  guint32 tsBase_;
  bridge::Av1Payloads payloads_;
};

}  // namespace orvel::rtc
