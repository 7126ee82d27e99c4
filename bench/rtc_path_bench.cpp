// The room client's stream through the stand-in room server under a bad path: loss on either
// leg, a narrow uplink. 720p30 H.264 from x264 (liborvel-x264.so, keyframes every 2 s), 30 s per
// run after a calm start of 3 s, three runs per case; the figures are the medians. Run it inside a network namespace with
// only loopback:
//   devserver/netns_run.sh build/bench/orvel_bench_rtc_path [case...]
// Cases: pub2 pub5 sub2 sub5 (loss in % on the publisher's or the subscriber's leg), narrow
// (a 2 Mbit/s bottleneck on the publisher's leg), signal3 (the publisher's signalling socket
// dropped for 3 s), cut20 (its whole path cut for 20 s); tbf3 (the publisher's uplink through a
// 3 Mbit/s token bucket, tc tbf) and lift10 (the same, lifted to 10 Mbit/s 12 s into the run),
// both under an 8 Mbit/s cap; pub2s as pub2 with a tone published beside the video in redundant
// packets; av1pub2 av1pub5 av1sub2 av1sub5 the loss cases with AV1 from libaom at 640x360 on the
// test window's game-like picture (this machine has no AV1 encoder of the helper's).
#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <tuple>
#include <thread>
#include <vector>

#include "base/encoded_unit.hpp"
#include "media/tests/synthetic_pictures.hpp"
#include "media/x264_encoder.hpp"
#include "media/x11/testwin/game_scene.hpp"
#include "rtc/tests/av1_test_kit.hpp"
#include "rtc/tests/media_session.hpp"

#include "bench/rtc_path_shaper.hpp"

using namespace orvel::rtc;
using namespace orvel::rtc::test_support;
using namespace std::chrono_literals;
namespace media = orvel::media;

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
// The smaller AV1 picture is used throughout a run: by the encoder, the source and the captured
// units, which have to agree on it.
constexpr int kAv1Width = 640;
constexpr int kAv1Height = 360;
constexpr int kFps = 30;
using orvel::base::EncodedVideoCodec;
constexpr auto kWarmUp = 3s;
// Read once at start-up. atoi gives 0 for text that is not a number, which leaves little beyond
// the warm-up. The lift of lift10 comes 12 s into the run, so a shorter run ends before it. The
// outage cases have a fixed length and ignore this.
const auto kRun = std::chrono::seconds(std::getenv("ORVEL_BENCH_SECONDS") ? std::atoi(std::getenv("ORVEL_BENCH_SECONDS")) : 30);

// The bad path comes from one of two places: with shape_kbps at 0, control and body are sent to
// the room server; above 0 the local shaper is started and those two are not used. main() fills
// the fields by position, so a new field belongs at the end.
struct Case {
  std::string name;
  const char* what;
  const char* control;  // the server's test control path
  std::string body;
  EncodedVideoCodec codec = EncodedVideoCodec::H264;
  // Instead: the publisher's uplink through a token bucket of this rate, lifted to the second
  // rate (when there is one) this many seconds into the run; the cap of the publish.
  int shape_kbps = 0;
  int lift_kbps = 0;
  // Counted from the end of the warm-up: 12 means second 15 of the feeding.
  int lift_after_s = 12;
  // 0 leaves the choice to runOnce(): 1 Mbit/s for AV1, the helper's cap for H.264.
  std::uint64_t cap_bps = 0;
  bool sound = false;  // a tone published beside the video, in redundant packets
};

// The result of one run, measured from the moment the bad path is in place; the calm start is left
// out.
struct Figures {
  double undecodable_pct = 0;
  double longest_freeze_ms = 0;
  double delivered_bps = 0;
  double queue_p95_ms = 0;
  double target_end_bps = 0;
  // A gap counts here by the moment it ends: one from 2.9 s to 3.4 s is included with its full 500
  // ms.
  double longest_freeze_after_3s_ms = 0;
  // Stays at -1 when the case has no lift or the target never got that far.
  double lift_to_80pct_s = -1;  // from the lift until the target reached 80 % of the new room
};

// The publisher's media socket: the local port of its selected candidate pair.
int publisherPort(Room& room) {
  // The entries refer to each other by id, so the port is found in three steps: the transport
  // names the selected pair, the pair names its local candidate, the candidate holds the port.
  // Separate passes make the order of the entries irrelevant. A missing link ends in 0, which the
  // caller treats as failure.
  const auto stats = room.publisherStats(5s);
  std::string pair, local;
  for (const auto& s : stats)
    if (s.type == "transport") pair = s.text("selectedCandidatePairId").value_or("");
  for (const auto& s : stats)
    if (s.type == "candidate-pair" && s.id == pair) local = s.text("localCandidateId").value_or("");
  for (const auto& s : stats)
    if (s.type == "local-candidate" && s.id == local) return static_cast<int>(s.number("port").value_or(0));
  return 0;
}

// The test window's game-like picture encoded by libaom in real time, as detailed and as moving as
// what the helper streams; keyframes only when asked.
class GameAv1Encoder {
 public:
  GameAv1Encoder() : scene_(20240), rgb_(static_cast<std::size_t>(kAv1Width) * kAv1Height) {
    aom_codec_iface_t* iface = aom_codec_av1_cx();
    aom_codec_enc_cfg_t cfg;
    aom_codec_enc_config_default(iface, &cfg, AOM_USAGE_REALTIME);
    cfg.g_w = kAv1Width;
    cfg.g_h = kAv1Height;
    cfg.g_timebase = {1, kFps};
    cfg.rc_end_usage = AOM_CBR;
    // In kbit/s, so 1 Mbit/s, the same as the publish cap runOnce() sets for AV1. It stays fixed:
    // the feeder passes rate updates only to x264.
    cfg.rc_target_bitrate = 1000;
    // No look-ahead, so a picture's unit can be taken right after its encode call instead of some
    // pictures later.
    cfg.g_lag_in_frames = 0;
    cfg.g_threads = 4;
    // The encoder places no keyframes by itself; they come only from the force flag in encode().
    cfg.kf_mode = AOM_KF_DISABLED;
    // Remembered because the destructor may destroy the context only if it was initialised.
    ok_ = aom_codec_enc_init(&ctx_, iface, &cfg, 0) == AOM_CODEC_OK;
    if (ok_) aom_codec_control(&ctx_, AOME_SET_CPUUSED, 10);
    aom_img_alloc(&img_, AOM_IMG_FMT_I420, kAv1Width, kAv1Height, 1);
  }
  ~GameAv1Encoder() {
    aom_img_free(&img_);
    if (ok_) aom_codec_destroy(&ctx_);
  }
  GameAv1Encoder(const GameAv1Encoder&) = delete;
  GameAv1Encoder& operator=(const GameAv1Encoder&) = delete;
  bool ok() const { return ok_; }

  // The picture number selects the scene's content and is also the timestamp in units of 1/30 s,
  // so it has to rise from call to call. Picture 0 is forced to be a keyframe even without a
  // request, as a decoder needs one to start from.
  Av1TestUnit encode(int picture, bool key) {
    scene_.paint(static_cast<std::uint32_t>(picture), kAv1Width, kAv1Height, rgb_);
    toI420();
    aom_codec_encode(&ctx_, &img_, picture, 1, key || picture == 0 ? AOM_EFLAG_FORCE_KF : 0);
    return takeAv1Unit(ctx_);
  }

 private:
  // BT.601 limited range, chroma from the top-left pixel of each pair of rows and columns.
  void toI420() {
    for (int y = 0; y < kAv1Height; ++y) {
      for (int x = 0; x < kAv1Width; ++x) {
        const std::uint32_t p = rgb_[static_cast<std::size_t>(y) * kAv1Width + x];
        const int r = static_cast<int>((p >> 16) & 0xFF);
        const int g = static_cast<int>((p >> 8) & 0xFF);
        const int b = static_cast<int>(p & 0xFF);
        // White (255, 255, 255) gives (56100 + 128) >> 8 = 219, plus 16 = 235; black gives 16.
        // Rows are addressed through the stride because libaom may pad them beyond the picture's
        // width.
        img_.planes[0][y * img_.stride[0] + x] = static_cast<std::uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
        // Goes on only where both x and y are even, one pixel in four, which fills the 320x180
        // chroma planes. The chroma weights add up to 0, so any grey gives exactly 128.
        if ((x | y) & 1) continue;
        img_.planes[1][(y / 2) * img_.stride[1] + x / 2] =
            static_cast<std::uint8_t>(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
        img_.planes[2][(y / 2) * img_.stride[2] + x / 2] =
            static_cast<std::uint8_t>(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
      }
    }
  }

  orvel::media::x11::testwin::GameScene scene_;
  std::vector<std::uint32_t> rgb_;
  bool ok_ = false;
  aom_codec_ctx_t ctx_{};
  aom_image_t img_{};
};

// Encodes moving pictures in real time, obeying the source's keyframe requests: 720p from x264,
// which also follows the estimate's target, or 360p AV1 from libaom.
class Feeder {
 public:
  // Sets up one of the two encoders, and which pointer is set decides the path in encodeOne(). If
  // opening fails both stay null, so a caller has to check ok() before run(). start_bps matters
  // only to x264.
  Feeder(std::shared_ptr<bridge::VideoTrackSource> source, std::uint32_t start_bps,
         EncodedVideoCodec codec = EncodedVideoCodec::H264)
      : source_(std::move(source)) {
    if (codec == EncodedVideoCodec::AV1) {
      av1_ = std::make_unique<GameAv1Encoder>();
      if (!av1_->ok()) av1_.reset();
      return;
    }
    // Two seconds of pictures, made beforehand so that drawing them takes no time from the paced
    // loop; encodeOne() repeats them in a circle.
    for (int i = 0; i < 60; ++i) pictures_.push_back(media::testing::syntheticPicture(kWidth, kHeight, i));
    auto opened = media::openX264(ORVEL_X264_LIBRARY, {.width = kWidth,
                                                        .height = kHeight,
                                                        .fps = kFps,
                                                        .bitrate = start_bps,
                                                        .codec = orvel::proto::VideoCodec::h264,
                                                        .x264 = true});
    if (!opened) {
      fprintf(stderr, "x264: %s\n", opened.error().c_str());
      return;
    }
    encoder_ = std::move(opened.value());
  }
  bool ok() const { return encoder_ != nullptr || av1_ != nullptr; }

  // Encodes for `length`; `at(seconds)` is called once with each whole second passed.
  template <class At>
  void run(std::chrono::milliseconds length, At&& at) {
    const auto t0 = std::chrono::steady_clock::now();
    int second = 0;
    for (int n = 0; std::chrono::steady_clock::now() - t0 < length; ++n) {
      // Seconds are counted in pictures, not read from the clock: at(3) comes before picture 90,
      // and 0 is never reported. The callback runs on this thread, so slow work in it holds up the
      // next picture.
      if (n / kFps > second) at(second = n / kFps);
      // Each deadline is worked out from t0, so delays do not add up: picture 1 is due at 33 ms,
      // picture 3 at 100 ms. After a slow picture the following ones go out without a wait until
      // the schedule is met again.
      std::this_thread::sleep_until(t0 + n * 1000ms / kFps);
      // The keyframe request and the new rate are both taken before encoding, so this very picture
      // obeys them.
      const bool key = source_->takeKeyframeRequest();
      if (auto r = source_->takeRateUpdate(); r.updated) {
        // Kept for AV1 too, so target() reports the estimate even though that encoder does not
        // follow it.
        target_ = r.target_bitrate_bps;
        if (encoder_) (void)encoder_->setBitrate(static_cast<std::uint32_t>(r.target_bitrate_bps));
      }
      auto unit = encodeOne(n, key);
      // A picture that gave no unit is not counted as sent, and so does not appear as a loss in
      // the figures.
      if (!unit) continue;
      source_->captureEncodedUnit(*unit);
      ++sent_;
    }
  }
  std::size_t sent() const { return sent_; }
  std::uint64_t target() const { return target_; }

 private:
  // Gives nothing both when the encoder fails and when it has no unit for this picture; run() then
  // moves on to the next one.
  std::optional<orvel::base::EncodedUnit> encodeOne(int n, bool key) {
    if (av1_) {
      auto unit = av1_->encode(n, key);
      if (unit.bytes.empty()) return std::nullopt;
      return orvel::base::EncodedUnit{.bytes = orvel::base::shareBytes(std::move(unit.bytes)),
                                      .keyframe = unit.key,
                                      .codec = EncodedVideoCodec::AV1,
                                      .width = kAv1Width,
                                      .height = kAv1Height,
                                      .capture_us = orvel::base::monotonicUs()};
    }
    if (key) encoder_->forceKeyframe();
    // Picture 60 is picture 0 again: the content repeats every two seconds while the capture time
    // keeps moving.
    const media::CapturedFrame frame{.texture = pictures_[static_cast<std::size_t>(n) % pictures_.size()],
                                     .time = media::systemTime100ns(),
                                     .width = kWidth,
                                     .height = kHeight};
    auto unit = encoder_->encode(frame);
    if (!unit || !unit.value()) return std::nullopt;
    return *unit.value();
  }

  std::shared_ptr<bridge::VideoTrackSource> source_;
  std::vector<std::shared_ptr<media::BgraTexture>> pictures_;
  std::unique_ptr<media::Encoder> encoder_;
  std::unique_ptr<GameAv1Encoder> av1_;
  std::size_t sent_ = 0;
  std::uint64_t target_ = 0;
};

// Decodes what arrives as it arrives: which units gave a whole picture, and when.
class Viewer {
 public:
  // The thread is started in the body, not in the initialiser list: mutex_, decoded_ and timeline_
  // are declared after thread_ and would not exist yet when the loop first used them.
  explicit Viewer(std::shared_ptr<RemoteVideoTrack> track, EncodedVideoCodec codec = EncodedVideoCodec::H264)
      : track_(std::move(track)) {
    thread_ = std::thread([this, codec] {
      H264TestDecoder h264;
      Av1TestDecoder av1;
      while (!stop_) {
        // The short wait bounds how long stop() can be held up when nothing arrives.
        auto unit = track_->nextUnit(50ms);
        if (!unit) continue;
        // A unit after a gap is not even given to the decoder and counts as not decoded. For H.264
        // the picture must also have the expected size.
        const bool good = !unit->after_gap && (codec == EncodedVideoCodec::AV1 ? av1.decode(unit->view())
                                                                                : h264.decode(unit->view(), kWidth, kHeight));
        // Taken only after decoding, so the getters never wait for a decoder.
        std::lock_guard lock(mutex_);
        // Units that could not be decoded count here as well: this is what was delivered, not what
        // was seen.
        bytes_ += unit->size();
        timeline_.emplace_back(unit->received_us, bytes_);
        ++received_;
        // The arrival time rather than the time decoding finished, so a slow decoder does not show
        // up as a freeze.
        if (good) decoded_.push_back(unit->received_us);
      }
    });
  }
  ~Viewer() { stop(); }
  // May be called twice: runOnce() stops the viewer itself, and the destructor then finds nothing
  // left to join.
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::vector<std::int64_t> decoded() {
    std::lock_guard lock(mutex_);
    return decoded_;
  }
  std::uint64_t bytes() {
    std::lock_guard lock(mutex_);
    return bytes_;
  }
  // Bytes received before `t`.
  std::uint64_t bytesAt(std::int64_t t) {
    // Walks the running totals in order of arrival. With 500 bytes in total at time 100 and 900 at
    // time 200, t = 200 gives 500 and t = 201 gives 900; before the first unit it is 0.
    std::lock_guard lock(mutex_);
    std::uint64_t out = 0;
    for (const auto& [at, total] : timeline_) {
      if (at >= t) break;
      out = total;
    }
    return out;
  }

 private:
  std::shared_ptr<RemoteVideoTrack> track_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::int64_t> decoded_;
  std::uint64_t bytes_ = 0;
  std::vector<std::pair<std::int64_t, std::uint64_t>> timeline_;
  std::size_t received_ = 0;
};

// Takes the first number written directly after the quoted key and its colon; a key that is not
// there gives 0. The key goes into the pattern as it is, so it must not contain regex characters.
double number(const std::string& json, const std::string& key) {
  std::smatch m;
  if (!std::regex_search(json, m, std::regex("\"" + key + "\":([-0-9.e]+)"))) return 0;
  return std::stod(m[1]);
}

// Starts a fresh server and two participants for each run, so nothing carries over from the run
// before. No value means the run could not be set up; once the feeding has begun, there is always
// a result.
std::optional<Figures> runOnce(const Case& c) {
  RoomServerProcess server;
  auto pub = join(server, "bench", "streamer");
  auto sub = join(server, "bench", "viewer");
  if (!pub.room || !sub.room) return std::nullopt;
  const bool av1 = c.codec == EncodedVideoCodec::AV1;
  auto source = bridge::VideoTrackSource::create(
      {static_cast<std::uint32_t>(av1 ? kAv1Width : kWidth), static_cast<std::uint32_t>(av1 ? kAv1Height : kHeight)},
      false);
  TrackPublishOptions options;
  // The helper's cap for 720p30 H.264.
  options.video_encoding = VideoEncoding{
      c.cap_bps ? c.cap_bps : av1 ? 1'000'000 : media::rateCapBps(kHeight, orvel::proto::VideoCodec::h264, kFps),
      kFps};
  options.video_codec = c.codec;
  options.source = 3;
  options.video_encoder_backend = kEncoderBackendPreencoded;
  auto published = pub.room->publishTrack(localVideoTrack("screen", source), options);
  if (std::holds_alternative<std::string>(published)) return std::nullopt;
  auto sid = awaitSubscribed(*sub.events, TrackKind::video, 15s);
  if (!sid) return std::nullopt;
  Feeder feeder(source, 1'000'000, c.codec);
  if (!feeder.ok()) return std::nullopt;
  Viewer viewer(sub.room->remoteVideoTrack(*sid), c.codec);
  std::atomic<bool> toneStop{false};
  std::thread tone;
  // The tone is published before its thread starts, so the early return on failure leaves no
  // running thread behind.
  if (c.sound) {
    auto audio = std::make_shared<NativeAudioSource>();
    TrackPublishOptions sound;
    sound.audio_encoding = AudioEncoding{64'000};
    sound.source = 4;
    sound.red = true;
    if (std::holds_alternative<std::string>(pub.room->publishTrack(localAudioTrack("game", audio), sound)))
      return std::nullopt;
    tone = std::thread([&toneStop, audio] {
      ToneSource source(440);
      const auto t0 = std::chrono::steady_clock::now();
      for (int n = 0; !toneStop; ++n) {
        // One frame every 10 ms, timed from t0 so that the sound does not drift over the run.
        std::this_thread::sleep_until(t0 + n * 10ms);
        audio->captureFrame(source.nextFrame());
      }
    });
  }
  orvel::bench::UplinkShaper shaper;
  std::vector<std::pair<int, std::uint64_t>> targets;  // (second, target)
  // A calm start, then the bad path for the run.
  std::int64_t from = 0;
  std::size_t sentBefore = 0;
  // The callback steers the run from the feeding thread: it notes the target every second and, at
  // second 3, puts the bad path in place and starts the measurement.
  feeder.run(std::chrono::duration_cast<std::chrono::milliseconds>(kWarmUp + kRun), [&](int s) {
    targets.emplace_back(s, feeder.target());
    // For lift10 this is second 3 + 12 = 15; the shaper was started at second 3.
    if (c.lift_kbps > 0 && s == kWarmUp.count() + c.lift_after_s) shaper.setRate(c.lift_kbps);
    if (s != kWarmUp.count()) return;
    if (c.shape_kbps > 0) {
      const int port = publisherPort(*pub.room);
      if (port == 0 || !shaper.start(port, c.shape_kbps)) fprintf(stderr, "%s: could not shape the uplink\n", c.name.c_str());
    } else {
      server.control(c.control, c.body);
    }
    // Drops what the bottleneck recorded during the calm start, which would otherwise pull its p95
    // down.
    server.control("bottleneck_stats", R"({"reset":true})");
    // Set after the path has been changed, so the time taken by the control calls or by finding
    // the port is not measured.
    from = orvel::base::monotonicUs();
    sentBefore = feeder.sent();
  });
  toneStop = true;
  if (tone.joinable()) tone.join();
  const auto queued = shaper.samples();
  shaper.stop();
  if (std::getenv("ORVEL_BENCH_TARGETS")) {
    for (const auto& [second, target] : targets) fprintf(stderr, "%d:%llu ", second, static_cast<unsigned long long>(target / 1000));
    fprintf(stderr, "\n");
  }
  // Looked up by arrival time, because the viewer's thread keeps its own count and was not asked
  // at the moment the bad path began.
  const auto bytesBefore = viewer.bytesAt(from);
  // Gives the last units sent time to cross the server and be decoded before the viewer stops.
  std::this_thread::sleep_for(300ms);
  viewer.stop();
  const auto to = orvel::base::monotonicUs();
  const auto stats = server.control("bottleneck_stats");
  if (std::getenv("ORVEL_BENCH_COUNTERS")) {
    printf("server: %s\n", server.control("counters").c_str());
    for (const auto& s : sub.room->subscriberStats(5s)) {
      if (s.type != "inbound-rtp") continue;
      printf("viewer:");
      for (const auto& [k, v] : s.numbers) printf(" %s=%g", k.c_str(), v);
      printf("\n");
    }
  }

  Figures f;
  auto decoded = viewer.decoded();
  // The times are in order of arrival, which the binary search needs; it removes the pictures of
  // the calm start.
  decoded.erase(decoded.begin(), std::lower_bound(decoded.begin(), decoded.end(), from));
  const auto sent = feeder.sent() - sentBefore;
  // With 900 units sent and 882 decoded this is 2 %. Units sent just before `from` can arrive
  // after it and make decoded larger than sent, hence the floor at 0. Nothing sent counts as 100
  // %.
  f.undecodable_pct =
      sent == 0 ? 100
                : std::max(0.0, 100.0 * (1.0 - static_cast<double>(decoded.size()) /
                                                   static_cast<double>(sent)));
  // The longest time without a new picture.
  std::int64_t previous = from;
  // The first gap is measured from the start of the bad path, so a delay before the first picture
  // counts. Pictures at 33 ms and 533 ms give a longest freeze of 500 ms.
  for (auto t : decoded) {
    f.longest_freeze_ms = std::max(f.longest_freeze_ms, static_cast<double>(t - previous) / 1000);
    if (t - from > 3'000'000)
      f.longest_freeze_after_3s_ms = std::max(f.longest_freeze_after_3s_ms, static_cast<double>(t - previous) / 1000);
    previous = t;
  }
  // The gap after the last picture, without which a stream that stopped halfway would look smooth.
  // The 300 ms of waiting above are taken off, as no pictures were being sent then.
  f.longest_freeze_ms = std::max(f.longest_freeze_ms, static_cast<double>(to - 300'000 - previous) / 1000);
  // Bytes over microseconds, turned into bits per second: 3,750,000 bytes in 30,000,000 µs are
  // 1,000,000 bit/s.
  f.delivered_bps =
      static_cast<double>(viewer.bytes() - bytesBefore) * 8e6 / static_cast<double>(to - from);
  f.queue_p95_ms = number(stats, "p95_ms");
  // When the local shaper was in use, its own queue samples replace the server's figure. With 200
  // samples the value is the sorted one at index 190.
  if (!queued.empty()) {
    std::vector<double> q;
    for (const auto& sample : queued) q.push_back(sample.queue_ms);
    std::sort(q.begin(), q.end());
    f.queue_p95_ms = q[q.size() * 95 / 100];
  }
  f.target_end_bps = static_cast<double>(feeder.target());
  if (c.lift_kbps > 0) {
    const int lift = static_cast<int>(kWarmUp.count()) + c.lift_after_s;
    // The room is limited by the cap as well as by the new rate: for lift10 the smaller of 8 and
    // 10 Mbit/s, so the target has to reach 6.4 Mbit/s.
    const double room = 0.8 * static_cast<double>(std::min<std::uint64_t>(c.cap_bps, c.lift_kbps * 1000ull));
    for (const auto& [second, target] : targets) {
      // The targets were noted once a second, so the answer is in whole seconds: reached at second
      // 19 after a lift at 15 gives 4.
      if (second >= lift && static_cast<double>(target) >= room) {
        f.lift_to_80pct_s = second - lift;
        break;
      }
    }
  }
  return f;
}

// A connection lost: the server drops the publisher's signalling socket for 3 s, or cuts its
// whole path (signalling and media) for 20 s. When the publisher's room says Reconnecting and
// then Reconnected (or Disconnected), and when the subscriber decodes a picture again.
struct Outage {
  // Times are in seconds since the outage began; -1 stands for an event that was not seen.
  double reconnecting_s = -1;
  double reconnected_s = -1;
  double disconnected_s = -1;
  int disconnect_reason = -1;
  double picture_again_s = -1;
  bool resumed = false;
};

// Publishes like runOnce(), always in H.264, but watches the events of both rooms on two extra
// threads while this one feeds pictures. No value means the run could not be set up.
std::optional<Outage> outageOnce(const std::string& control, const std::string& body) {
  RoomServerProcess server;
  auto pub = join(server, "bench", "streamer");
  auto sub = join(server, "bench", "viewer");
  if (!pub.room || !sub.room) return std::nullopt;
  auto source = bridge::VideoTrackSource::create({kWidth, kHeight}, false);
  TrackPublishOptions options;
  options.video_encoding =
      VideoEncoding{media::rateCapBps(kHeight, orvel::proto::VideoCodec::h264, kFps), kFps};
  options.source = 3;
  options.video_encoder_backend = kEncoderBackendPreencoded;
  if (std::holds_alternative<std::string>(
          pub.room->publishTrack(localVideoTrack("screen", source), options)))
    return std::nullopt;
  auto sid = awaitSubscribed(*sub.events, TrackKind::video, 15s);
  if (!sid) return std::nullopt;
  Feeder feeder(source, 1'000'000);
  if (!feeder.ok()) return std::nullopt;
  // The viewer follows the publication: a fresh join publishes it again under a new sid.
  std::atomic<bool> stop{false};
  // Overwritten by each decoded picture, so after the run it holds the arrival of the last one.
  std::atomic<std::int64_t> lastPicture{0};
  std::int64_t from = 0;
  std::thread viewer([&] {
    auto track = sub.room->remoteVideoTrack(*sid);
    H264TestDecoder decoder;
    while (!stop) {
      // Does not wait for an event; the pace of the loop comes from nextUnit below. A new
      // publication is first subscribed to, and the TrackSubscribed that follows switches the loop
      // to the new track.
      if (auto e = sub.events->next(0ms)) {
        if (auto* s = std::get_if<event::TrackSubscribed>(&*e); s && s->publication.kind == TrackKind::video)
          track = sub.room->remoteVideoTrack(s->publication.sid);
        if (auto* p = std::get_if<event::TrackPublished>(&*e))
          sub.room->setSubscribed(p->publication.sid, true);
      }
      auto unit = track->nextUnit(20ms);
      if (unit && !unit->after_gap && decoder.decode(unit->view(), kWidth, kHeight))
        lastPicture = unit->received_us;
    }
  });
  Outage o;
  std::thread watcher([&] {
    while (!stop) {
      auto e = pub.events->next(50ms);
      // `from` is 0 until the outage begins, so events of the calm start are taken off the queue
      // and dropped.
      if (!e || from == 0) continue;
      const double at = static_cast<double>(orvel::base::monotonicUs() - from) / 1e6;
      // Keeps the first Reconnecting but the latest Reconnected: after several attempts the two
      // span the whole time the connection was unsettled.
      if (std::holds_alternative<event::Reconnecting>(*e) && o.reconnecting_s < 0) o.reconnecting_s = at;
      if (std::holds_alternative<event::Reconnected>(*e)) o.reconnected_s = at;
      if (auto* d = std::get_if<event::Disconnected>(&*e)) {
        o.disconnected_s = at;
        o.disconnect_reason = static_cast<int>(d->reason);
      }
    }
  });
  // 3 s of calm and the longest outage of 20 s leave 22 s for the publisher to come back and for
  // pictures to flow again.
  feeder.run(45s, [&](int s) {
    if (s != kWarmUp.count()) return;
    from = orvel::base::monotonicUs();
    server.control(control, body);
  });
  // Has to be set before the joins, as both loops end only on this flag.
  stop = true;
  viewer.join();
  watcher.join();
  // The first picture after the publisher was back.
  if (o.reconnected_s >= 0 && lastPicture > from)
    o.picture_again_s = static_cast<double>(lastPicture - from) / 1e6;
  // Tells the two ways back apart: the server counts a resumed session, while a fresh join leaves
  // the counter at 0.
  o.resumed = server.counter("resumes") > 0;
  return o;
}

// Sorts its own copy, so the caller's order is kept. With an even number of values it takes the
// upper of the middle two, as for {1, 2} it gives 2; an empty list gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<Case> all = {
      {"pub2", "2 % loss on the publisher's leg", "ingress", R"({"drop":0.02})"},
      {"pub5", "5 % loss on the publisher's leg", "ingress", R"({"drop":0.05})"},
      {"sub2", "2 % loss on the subscriber's leg", "media", R"({"drop":0.02})"},
      {"sub5", "5 % loss on the subscriber's leg", "media", R"({"drop":0.05})"},
      {"narrow", "a 2 Mbit/s bottleneck on the publisher's leg", "ingress", R"({"rate_bps":2000000})"},
      {"pub2s", "2 % loss on the publisher's leg, with redundant sound", "ingress", R"({"drop":0.02})",
       EncodedVideoCodec::H264, 0, 0, 0, 0, true},
      {"tbf3", "the publisher's uplink through a 3 Mbit/s token bucket", "", "", EncodedVideoCodec::H264, 3000, 0, 0, 8'000'000},
      {"lift10", "the 3 Mbit/s uplink lifted to 10 Mbit/s after 12 s", "", "", EncodedVideoCodec::H264, 3000, 10000, 12, 8'000'000},
      {"av1pub2", "AV1, 2 % loss on the publisher's leg", "ingress", R"({"drop":0.02})", EncodedVideoCodec::AV1},
      {"av1pub5", "AV1, 5 % loss on the publisher's leg", "ingress", R"({"drop":0.05})", EncodedVideoCodec::AV1},
      {"av1sub2", "AV1, 2 % loss on the subscriber's leg", "media", R"({"drop":0.02})", EncodedVideoCodec::AV1},
      {"av1sub5", "AV1, 5 % loss on the subscriber's leg", "media", R"({"drop":0.05})", EncodedVideoCodec::AV1},
  };
  // Names on the command line select the cases; none runs them all, and a name that matches
  // nothing is passed over in silence. The order is fixed, outages first, whatever the order of
  // the arguments.
  std::vector<std::string> wanted(argv + 1, argv + argc);
  const auto want = [&](const std::string& name) {
    return wanted.empty() || std::find(wanted.begin(), wanted.end(), name) != wanted.end();
  };
  // The room and identity in these bodies have to match the names outageOnce() joins with, or the
  // server would not find the publisher.
  const std::vector<std::tuple<std::string, std::string, std::string>> outages = {
      {"signal3", "drop_socket", R"({"room":"bench","identity":"streamer","for_ms":3000})"},
      {"cut20", "cut_path", R"({"room":"bench","identity":"streamer","ms":20000})"},
  };
  for (const auto& [name, control, body] : outages) {
    if (!want(name)) continue;
    std::vector<double> back, picture;
    for (int run = 0; run < 3; ++run) {
      // A run that could not start is left out of the median; the summary prints how many runs it
      // rests on.
      auto o = outageOnce(control, body);
      if (!o) {
        printf("%s: run %d failed to start\n", name.c_str(), run + 1);
        continue;
      }
      printf("%s run %d: Reconnecting at %.1f s, Reconnected at %.1f s (%s), Disconnected at %.1f s "
             "(reason %d), the viewer's last picture at %.1f s\n",
             name.c_str(), run + 1, o->reconnecting_s, o->reconnected_s,
             o->resumed ? "resumed" : "joined afresh", o->disconnected_s, o->disconnect_reason,
             o->picture_again_s);
      // Shows each run as soon as it is done even when the output goes to a file or a pipe, since
      // the whole program takes many minutes.
      fflush(stdout);
      back.push_back(o->reconnected_s);
      picture.push_back(o->picture_again_s);
    }
    printf("== %s, median of %zu: Reconnected %.1f s after the outage began\n", name.c_str(),
           back.size(), median(back));
  }
  for (const auto& c : all) {
    if (!want(c.name)) continue;
    std::vector<double> bad, freeze, rate, queue;
    for (int run = 0; run < 3; ++run) {
      auto f = runOnce(c);
      if (!f) {
        printf("%s: run %d failed to start\n", c.name.c_str(), run + 1);
        continue;
      }
      printf("%s run %d: %.2f %% undecodable, longest freeze %.0f ms (%.0f ms after 3 s), delivered "
             "%.0f kbit/s, bottleneck queue p95 %.0f ms, target at the end %.0f kbit/s",
             c.name.c_str(), run + 1, f->undecodable_pct, f->longest_freeze_ms,
             f->longest_freeze_after_3s_ms, f->delivered_bps / 1000, f->queue_p95_ms,
             f->target_end_bps / 1000);
      if (c.lift_kbps > 0) printf(", 80 %% of the new room %.0f s after the lift", f->lift_to_80pct_s);
      printf("\n");
      fflush(stdout);
      bad.push_back(f->undecodable_pct);
      freeze.push_back(f->longest_freeze_ms);
      rate.push_back(f->delivered_bps);
      queue.push_back(f->queue_p95_ms);
    }
    // Each median is taken on its own, so the figures in one summary line may come from different
    // runs.
    printf("== %s (%s), median of %zu: %.2f %% undecodable, longest freeze %.0f ms, delivered "
           "%.0f kbit/s, bottleneck queue p95 %.0f ms\n",
           c.name.c_str(), c.what, bad.size(), median(bad), median(freeze), median(rate) / 1000,
           median(queue));
    fflush(stdout);
  }
  return 0;
}
