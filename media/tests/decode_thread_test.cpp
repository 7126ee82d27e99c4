// The viewer's decode thread with recorded units: H.264 from OpenH264, AV1 from libaom. Pictures
// land in the slot with generations 1, 2, 3, ...; delta units before a keyframe ask for one;
// AV1 size changes reopen the decoder; failures lead to OpenH264 or to AV1 being given up.

#include <gtest/gtest.h>

#include "base/log_capture.hpp"
#include "media/decode_thread.hpp"
#include "media/openh264_encoder.hpp"
#include "media/tests/aom_units.hpp"
#include "media/tests/synthetic_pictures.hpp"

namespace orvel::media {
namespace {

using namespace std::chrono_literals;
using testing::AomUnits;
using testing::syntheticPicture;

// The bytes move into a shared const buffer, so copying a unit, as feedAll and the repeated-unit
// tests do, shares one buffer instead of copying its data. The moment of the call goes in first.
ReceivedUnit unitOf(Bytes bytes, bool av1, bool keyframe, std::uint32_t rtp) {
  return {std::chrono::steady_clock::now(), std::make_shared<const Bytes>(std::move(bytes)), rtp,
          av1, keyframe, 0};
}

// Encodes up to three times `count` pictures, because the encoder may give nothing for one of
// them. The result can still be shorter than `count`, so a test that depends on the number checks
// it. The RTP time follows the picture index and not the unit index: picture 2 gets 6000 and time
// 666'666, and a left-out picture leaves a gap. 3000 ticks are one picture at 30 fps on the 90 kHz
// RTP clock.
std::vector<ReceivedUnit> h264Units(std::uint32_t w, std::uint32_t h, int count) {
  auto encoder = openOpenh264Encoder({.width = w, .height = h, .fps = 30, .bitrate = 1'000'000});
  EXPECT_TRUE(encoder);
  std::vector<ReceivedUnit> units;
  for (int i = 0; units.size() < static_cast<std::size_t>(count) && i < count * 3; ++i) {
    auto unit = encoder.value()->encode({syntheticPicture(w, h, i), i * 333'333LL, w, h});
    if (!unit || !unit.value()) continue;
    Bytes bytes = *unit.value()->bytes;
    // Read before the call below moves the bytes away; inside that call the order of the arguments
    // would not be fixed.
    const bool key = h264HasIdr(bytes);
    units.push_back(unitOf(std::move(bytes), false, key,
                           static_cast<std::uint32_t>(i * 3000)));
  }
  return units;
}

// A decode thread fed one unit at a time, with everything it sent since.
class DecodeRun {
 public:
  // Keeps the outer ends, which send units and receive events, and gives the inner ends to the
  // thread.
  explicit DecodeRun(DecodeThreadOptions options = {}) {
    auto [unitTx, unitRx] = base::makeChannel<ReceivedUnit>();
    auto [eventTx, eventRx] = base::makeChannel<DecodeEvent>();
    units_ = std::move(unitTx);
    events_ = std::move(eventRx);
    // The slot is passed without a move, because the test reads its pictures from the same slot
    // later.
    auto started = startDecodeThread(std::move(unitRx), slot_, std::move(eventTx), std::move(options));
    EXPECT_TRUE(started);
    thread_ = started.take();
  }
  // An ASSERT that returns early still comes through here. Without the join, destroying a running
  // std::thread would end the whole test program.
  ~DecodeRun() { finish(); }

  // Feeds a unit and gives the events it caused: waits for `expected` of them, then a little
  // for any more.
  std::vector<DecodeEvent> feed(ReceivedUnit unit, std::size_t expected = 1) {
    units_.send(std::move(unit));
    std::vector<DecodeEvent> got;
    // The deadline turns a missing event into a short vector, which the caller's checks report,
    // instead of a test that hangs. With `expected` at 0 this loop is skipped, and the drain after
    // it returns once 100 ms pass without an event.
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (got.size() < expected && std::chrono::steady_clock::now() < until) {
      if (auto e = events_.recvFor(50ms)) got.push_back(*e);
    }
    while (auto more = events_.recvFor(expected == 0 ? 100ms : 10ms)) got.push_back(*more);
    return got;
  }

  // Feeds every unit, ends the thread and gives all events.
  std::vector<DecodeEvent> feedAll(const std::vector<ReceivedUnit>& units) {
    for (const auto& unit : units) units_.send(unit);
    // The join comes before the drain: by then the thread has sent its last event, so a wait of
    // zero misses none.
    finish();
    return rest();
  }

  // Dropping the sender ends the unit channel, which lets the thread return; joining first would
  // wait for good. The joinable check allows a second call, as when the destructor follows
  // feedAll.
  void finish() {
    units_.reset();
    if (thread_.joinable()) thread_.join();
  }

  std::vector<DecodeEvent> rest() {
    std::vector<DecodeEvent> got;
    while (auto e = events_.recvFor(0ms)) got.push_back(*e);
    return got;
  }

  PictureSlot& slot() { return *slot_; }

 private:
  std::shared_ptr<PictureSlot> slot_ = std::make_shared<PictureSlot>();
  base::Sender<ReceivedUnit> units_;
  base::Receiver<DecodeEvent> events_;
  std::thread thread_;
};

// Answers that H.264 has a platform decoder whatever the environment says, so the tests don't
// depend on its switches. Tests that count, replace or fail the opening put their own function
// into open_decoder.
DecodeThreadOptions platformH264() {
  return {.openh264_chosen = false, .h264_platform_available = [] { return true; }, .open_decoder = {}};
}

// The planes must be packed, without stride padding. Chroma rounds both halves up and holds two
// bytes per pair: 640×360 gives 230400 luma bytes and 180 × 320 × 2 = 115200 chroma bytes.
void expectNv12Of(const DecodedFrame& frame, std::uint32_t w, std::uint32_t h) {
  const auto& nv12 = std::get<Nv12Pixels>(frame.pixels);
  EXPECT_EQ(frame.width, w);
  EXPECT_EQ(frame.height, h);
  EXPECT_EQ(nv12.y->size(), std::size_t{w} * h);
  EXPECT_EQ(nv12.uv->size(), std::size_t{(h + 1) / 2} * ((w + 1) / 2) * 2);
}

TEST(DecodeThread, H264PicturesGetGenerationsOneToNWithNv12Planes) {
  for (const bool cpu : {false, true}) {
    SCOPED_TRACE(cpu ? "openh264" : "platform decoder");
    DecodeThreadOptions options = platformH264();
    options.openh264_chosen = cpu;
    DecodeRun run(options);
    const auto units = h264Units(640, 360, 12);
    ASSERT_EQ(units.size(), 12u);
    EXPECT_TRUE(units.front().keyframe);
    std::uint64_t generation = 0;
    for (const auto& unit : units) {
      // Waiting for the event of this unit before reading the slot ties the picture found there to
      // the unit; sending all units at once would leave just later pictures to look at.
      const auto events = run.feed(unit);
      ASSERT_EQ(events.size(), 1u);
      const auto* picture = std::get_if<PictureEvent>(&events.front());
      ASSERT_TRUE(picture);
      EXPECT_FALSE(picture->av1);
      EXPECT_EQ(picture->software, cpu);
      EXPECT_EQ(picture->width, 640u);
      auto frame = sharedSlotGet(run.slot());
      ASSERT_TRUE(frame);
      // Counted up from 0, so the first picture must be 1, and a skipped or repeated generation
      // fails at once.
      EXPECT_EQ(frame->generation, ++generation);
      expectNv12Of(*frame, 640, 360);
    }
    // A mid-grey area of the synthetic picture is not black: the picture is really there.
    const auto frame = sharedSlotGet(run.slot());
    const auto& y = *std::get<Nv12Pixels>(frame->pixels).y;
    // Row 130, column 600 of a packed plane, index 83800. Black is 16 in video-range luma, so an
    // empty picture would not pass.
    EXPECT_GT(y[130 * 640 + 600], 16);
  }
}

TEST(DecodeThread, WithoutAPlatformH264DecoderEveryUnitGoesToOpenH264) {
  // As with ORVEL_NO_HW_DECODE=1: no platform decoder is ever opened for H.264.
  int opens = 0;
  DecodeThreadOptions options;
  options.h264_platform_available = [] { return false; };
  // Counts by reference, so `opens` is declared before `run`: the destructor of `run` joins the
  // thread while the counter still exists.
  options.open_decoder = [&](DecoderCodec c, std::uint32_t w, std::uint32_t h) {
    ++opens;
    return openPlatformDecoder(c, w, h);
  };
  DecodeRun run(options);
  const auto units = h264Units(320, 240, 3);
  // A delta unit first: OpenH264 has nothing to decode it from and asks for a keyframe.
  EXPECT_TRUE(std::holds_alternative<NeedKeyframe>(run.feed(units[1]).at(0)));
  // Starts again from the keyframe, so units[1], refused a moment ago, now has the picture it
  // refers to and decodes.
  for (const auto& unit : units) {
    const auto events = run.feed(unit);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(std::get<PictureEvent>(events.front()).software);
  }
  EXPECT_EQ(opens, 0);
}

TEST(DecodeThread, Av1DeltaUnitsFirstAskForAKeyframeEachAndTheKeyframeOpensAtItsSize) {
  AomUnits aom({1280, 720}, {1280, 720});
  std::vector<Bytes> stream;
  // Encoded in order but fed out of order: units 1 and 2 go in first and the keyframe, unit 0,
  // last. The RTP times follow the order of feeding: 3000, 6000, 9000.
  stream.push_back(aom.next(true));
  for (int i = 0; i < 4; ++i) stream.push_back(aom.next(false));

  DecodeRun run;
  std::uint32_t rtp = 0;
  // The first two delta units arrive before any keyframe.
  for (int i = 1; i <= 2; ++i) {
    const auto events = run.feed(unitOf(stream[i], true, false, rtp += 3000));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<NeedKeyframe>(events.front()));
  }
  // Starts after the two delta units, so the single open expected below is the one the keyframe
  // caused.
  base::LogCapture logs;
  const auto key = run.feed(unitOf(stream[0], true, true, rtp += 3000));
  ASSERT_EQ(key.size(), 1u);
  const auto* picture = std::get_if<PictureEvent>(&key.front());
  ASSERT_TRUE(picture);
  EXPECT_TRUE(picture->av1);
  EXPECT_EQ(picture->width, 1280u);
  EXPECT_EQ(picture->height, 720u);
  const auto opened = logs.withMessage("Media Foundation decoder open");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened.front().field("codec"), "AV1");
  EXPECT_EQ(opened.front().field("width"), "1280");
  auto frame = sharedSlotGet(run.slot());
  ASSERT_TRUE(frame);
  // The refused delta units used up no generation.
  EXPECT_EQ(frame->generation, 1u);
  expectNv12Of(*frame, 1280, 720);
}

TEST(DecodeThread, AnAv1KeyframeOfANewSizeOpensANewDecoder) {
  // Two separate encoders, so the first unit of `small` is a keyframe with its own size, as when a
  // sender changes its resolution.
  AomUnits big({1280, 720}, {1280, 720});
  AomUnits small({640, 360}, {640, 360});
  DecodeRun run;
  base::LogCapture logs;
  std::uint32_t rtp = 0;
  EXPECT_EQ(run.feed(unitOf(big.next(true), true, true, rtp += 3000)).size(), 1u);
  EXPECT_EQ(run.feed(unitOf(big.next(false), true, false, rtp += 3000)).size(), 1u);
  const auto events = run.feed(unitOf(small.next(true), true, true, rtp += 3000));
  ASSERT_EQ(events.size(), 1u);
  const auto* picture = std::get_if<PictureEvent>(&events.front());
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->width, 640u);
  EXPECT_EQ(picture->height, 360u);
  const auto changed = logs.withMessage("AV1 size changed; new decoder");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed.front().field("size"), "640x360");
  // Two pictures at 1280×720 and one at 640×360: the generations run on across the change of
  // decoder.
  EXPECT_EQ(sharedSlotGet(run.slot())->generation, 3u);
}

// A platform decoder that fails every unit, or never gives a picture.
class BrokenDecoder final : public PlatformDecoder {
 public:
  BrokenDecoder(DecoderCodec codec, bool silent) : PlatformDecoder(codec, 1920, 1080), silent_(silent) {}
  // Gives the same answer whatever the bytes are. An error and an empty success reach the thread
  // by different ways: the error is a failure at once, the empty list only after a run of units.
  base::Result<std::vector<Nv12Picture>> feedInput(ByteView, std::int64_t) override {
    if (silent_) return std::vector<Nv12Picture>{};
    return base::Error{"ProcessInput: broken"};
  }

 private:
  bool silent_;
};

TEST(DecodeThread, ThreeH264FailuresInARowHandTheStreamToOpenH264) {
  int opens = 0;
  DecodeThreadOptions options = platformH264();
  options.open_decoder = [&](DecoderCodec codec, std::uint32_t, std::uint32_t)
      -> base::Result<std::unique_ptr<PlatformDecoder>> {
    ++opens;
    return std::unique_ptr<PlatformDecoder>(std::make_unique<BrokenDecoder>(codec, false));
  };
  base::LogCapture logs;
  DecodeRun run(options);
  const auto units = h264Units(320, 240, 8);
  ASSERT_TRUE(units[0].keyframe);
  // The decoder opened at the start takes the first unit and fails; delta units are then dropped
  // without events until the next keyframe opens a new one.
  EXPECT_TRUE(std::holds_alternative<NeedKeyframe>(run.feed(units[0]).at(0)));
  // Expects nothing, so feed listens for 100 ms. The dropped delta unit neither asks for a
  // keyframe nor adds to the failures.
  EXPECT_TRUE(run.feed(units[1], 0).empty());
  EXPECT_TRUE(std::holds_alternative<NeedKeyframe>(run.feed(units[0]).at(0)));
  EXPECT_TRUE(std::holds_alternative<NeedKeyframe>(run.feed(units[0]).at(0)));
  // One decoder from the start and one for each of the two keyframes fed after it.
  EXPECT_EQ(opens, 3);
  // The first two failures log this message and the third logs the other one, so together they
  // make the three reported in `failures`.
  EXPECT_EQ(logs.withMessage("H.264 Media Foundation decode failed; a new decoder at the next keyframe").size(), 2u);
  const auto keeps = logs.withMessage(
      "H.264 Media Foundation decode keeps failing; openh264 decodes from the next keyframe");
  ASSERT_EQ(keeps.size(), 1u);
  EXPECT_EQ(keeps.front().field("failures"), "3");
  // From now on OpenH264 decodes, with no further platform decoder.
  for (const auto& unit : units) {
    const auto events = run.feed(unit);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(std::get<PictureEvent>(events.front()).software);
  }
  EXPECT_EQ(opens, 3);
}

TEST(DecodeThread, ThirtyUnitsWithoutAPictureAreAFailure) {
  DecodeThreadOptions options = platformH264();
  options.open_decoder = [](DecoderCodec codec, std::uint32_t, std::uint32_t)
      -> base::Result<std::unique_ptr<PlatformDecoder>> {
    return std::unique_ptr<PlatformDecoder>(std::make_unique<BrokenDecoder>(codec, true));
  };
  // The silent decoder ignores the content. The unit is marked as a delta unit and still reaches
  // the decoder, because that one was opened at the start.
  const auto unit = unitOf({0, 0, 0, 1, 0x41, 0x88}, false, false, 0);
  {
    DecodeRun run(options);
    // feedAll joins the thread first, so no events here is a final answer and not one that came
    // too early. With the 30 units below it pins the limit from both sides.
    EXPECT_TRUE(run.feedAll(std::vector<ReceivedUnit>(29, unit)).empty());
  }
  base::LogCapture logs;
  DecodeRun run(options);
  const auto events = run.feedAll(std::vector<ReceivedUnit>(30, unit));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<NeedKeyframe>(events.front()));
  const auto failed =
      logs.withMessage("H.264 Media Foundation decode failed; a new decoder at the next keyframe");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed.front().field("error"), "30 units without a picture");
}

TEST(DecodeThread, AnAv1DecoderThatWillNotOpenGivesAv1UpButH264GoesOn) {
  DecodeThreadOptions options = platformH264();
  options.open_decoder = [](DecoderCodec codec, std::uint32_t w, std::uint32_t h)
      -> base::Result<std::unique_ptr<PlatformDecoder>> {
    // Fails for AV1 alone; H.264 still gets a real decoder, so the last part shows that the thread
    // lives on.
    if (codec == DecoderCodec::av1) return base::Error{"no AV1 decoder on this PC"};
    return openPlatformDecoder(codec, w, h);
  };
  base::LogCapture logs;
  DecodeRun run(options);
  AomUnits aom({640, 360}, {640, 360});
  const auto first = run.feed(unitOf(aom.next(true), true, true, 0));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<Av1Unusable>(first.front()));
  EXPECT_EQ(logs.withMessage("AV1 decoder failed to open; this PC cannot show AV1").size(), 1u);
  // Av1Unusable is sent once: a second AV1 keyframe causes no event at all, not even a request for
  // another keyframe.
  EXPECT_TRUE(run.feed(unitOf(aom.next(true), true, true, 3000), 0).empty());
  const auto h264 = h264Units(320, 240, 1);
  const auto events = run.feed(h264.front());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<PictureEvent>(events.front()));
}

TEST(Nv12, CopiesCutTheAlignedBufferToThePictureSize) {
  // 1920×1088 rows with the chroma from row 1088, cut to 1920×1080.
  std::vector<std::uint8_t> buffer(1920 * (1088 + 544));
  // Fills each row with its own number modulo 256, so a copied byte tells its row. Chroma from row
  // 1088 starts with 64; taken from row 1080, right under the visible picture, it would start with
  // 56.
  for (std::size_t row = 0; row < 1088 + 544; ++row) {
    std::fill_n(buffer.begin() + row * 1920, 1920, static_cast<std::uint8_t>(row));
  }
  auto picture = copyNv12Picture(buffer.data(), buffer.size(), 1920, 1088, 1920, 1080);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture.value().y->size(), 1920u * 1080);
  EXPECT_EQ(picture.value().uv->size(), 1920u * 540);
  EXPECT_EQ((*picture.value().uv)[0], static_cast<std::uint8_t>(1088));

  // The real buffer is large enough, but the stated size counts: it is checked before anything is
  // copied.
  auto shortOne = copyNv12Picture(buffer.data(), 100, 1920, 1088, 1920, 1080);
  ASSERT_FALSE(shortOne);
  EXPECT_EQ(shortOne.error(), "NV12 buffer of 100 bytes is short for 1920×1080 at stride 1920");
  EXPECT_EQ(copyNv12Picture(buffer.data(), buffer.size(), 1920, 1088, 0, 1080).error(),
            "empty NV12 picture");
}

TEST(Nv12, PlanarPicturesInterleaveUFirstAndRowsOutsideStayZero) {
  const std::vector<std::uint8_t> y(6 * 3, 50), u(3 * 2, 1), v(3 * 2, 2);
  // A 5×3 picture with luma stride 6 and chroma stride 3. The padding column is cut, leaving 15
  // luma bytes, and the halves round up to 3×2 chroma pairs, 12 bytes.
  const auto whole = i420ToNv12(y.data(), y.size(), 6, u.data(), u.size(), v.data(), v.size(), 3, 5, 3);
  EXPECT_EQ(whole.y->size(), 15u);
  EXPECT_EQ(*whole.uv, (Bytes{1, 2, 1, 2, 1, 2, 1, 2, 1, 2, 1, 2}));
  // The chroma planes hold one row only: the second UV row stays zero.
  const auto cut = i420ToNv12(y.data(), y.size(), 6, u.data(), 3, v.data(), 3, 3, 5, 3);
  EXPECT_EQ(*cut.uv, (Bytes{1, 2, 1, 2, 1, 2, 0, 0, 0, 0, 0, 0}));
}

TEST(Av1Input, ATemporalDelimiterGoesInFrontWhenMissing) {
  // A unit that already starts with the delimiter comes back unchanged, so it is not doubled.
  EXPECT_EQ(av1WithTemporalDelimiter(Bytes{0x12, 0x00, 0x32, 0x01, 0x00}),
            (Bytes{0x12, 0x00, 0x32, 0x01, 0x00}));
  EXPECT_EQ(av1WithTemporalDelimiter(Bytes{0x0A, 0x01, 0x00}), (Bytes{0x12, 0x00, 0x0A, 0x01, 0x00}));
  // Empty input gives the delimiter alone.
  EXPECT_EQ(av1WithTemporalDelimiter(Bytes{}), (Bytes{0x12, 0x00}));
}

}  // namespace
}  // namespace orvel::media
