/*
 * Pins down the path of a thumbnail with inputs whose results can be worked out by hand: the size
 * it is fitted to, the averaging that shrinks it, the PNG and Base64 text, and the pool of threads
 * that makes several at once. Pictures come from bgrx and a colour function, and PNG text is read
 * back through decodeThumbnail to compare pixels. The pool is driven by fake captures. Its threads
 * are detached, so what a fake holds by reference must outlive its last call.
 */
#include "helper/sources/thumbnail.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "helper/sources/tests/png_check.hpp"

namespace orvel::helper::sources {
namespace {

using testing::decodeThumbnail;

TEST(ThumbnailSize, FitsIntoTheBoxWithoutEnlarging) {
  using Size = std::pair<std::uint32_t, std::uint32_t>;
  // Both sides take the smaller of the scales 240/width and 135/height, then round: for 1080x1920
  // the width is 1080 * 135/1920 = 75.94, so 76. A side that rounds to 0 is raised to 1, as in
  // 100000x1, and 481x270 reaches 135 only by rounding up from 134.72.
  const std::pair<Size, Size> cases[] = {
      {{1920, 1080}, {240, 135}}, {{1080, 1920}, {76, 135}},
      {{2560, 1080}, {240, 101}}, {{100, 50}, {100, 50}},
      {{640, 480}, {180, 135}},   {{240, 135}, {240, 135}},
      {{1, 1}, {1, 1}},           {{100000, 1}, {240, 1}},
      {{1, 100000}, {1, 135}},    {{4294967295u, 4294967295u}, {135, 135}},
      {{481, 270}, {240, 135}},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(thumbnailSize(in.first, in.second), out) << in.first << "x" << in.second;
  }
}

// Builds a picture in the byte order the thumbnail code reads: blue, green, red and a filler that
// is not zero, so code taking it for a colour would give a wrong value. Only lambdas without
// captures convert to the plain function pointer colour.
std::vector<std::uint8_t> bgrx(std::uint32_t w, std::uint32_t h,
                               std::array<std::uint8_t, 3> (*colour)(std::uint32_t,
                                                                     std::uint32_t)) {
  std::vector<std::uint8_t> out;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const auto [r, g, b] = colour(x, y);
      out.insert(out.end(), {b, g, r, 0x5A});
    }
  }
  return out;
}

// A window of any size is shrunk by averaging the pixels each thumbnail pixel covers: a colour
// stays itself at any ratio (the box filter used before read a painted C00000 as BE0000 when
// the ratio was no whole number), a one-pixel line still shows, and halves round up.
TEST(ShrinkPicture, AveragesTheCoveredBlockRoundedToTheNearest) {
  struct Case {
    std::uint32_t sw, sh, dw, dh;
  };
  // The ratios are uneven (1000 to 240), whole (1920 to 240 is 8), just above one and exactly one.
  // From 241 to 240 each block is one pixel wide except the last, which covers two.
  for (const Case& c : {Case{1000, 700, 240, 168}, Case{1920, 1080, 240, 135},
                        Case{333, 222, 240, 160}, Case{241, 136, 240, 135}, Case{5, 3, 5, 3}}) {
    const auto red = bgrx(c.sw, c.sh, [](std::uint32_t, std::uint32_t) {
      return std::array<std::uint8_t, 3>{0xC0, 0x00, 0x00};
    });
    const auto small = shrinkPicture(red, c.sw, c.sh, c.dw, c.dh);
    ASSERT_EQ(small.size(), std::size_t{c.dw} * c.dh * 4);
    for (std::size_t i = 0; i < small.size(); i += 4) {
      ASSERT_EQ(small[i + 2], 0xC0) << c.sw << "x" << c.sh << " at " << i / 4;
      ASSERT_EQ(small[i + 1], 0x00);
      ASSERT_EQ(small[i], 0x00);
    }
  }
  // A white line one pixel wide on black, shrunk by three: a grey column.
  const auto line = bgrx(9, 3, [](std::uint32_t x, std::uint32_t) {
    const std::uint8_t v = x == 4 ? 255 : 0;
    return std::array<std::uint8_t, 3>{v, v, v};
  });
  const auto lined = shrinkPicture(line, 9, 3, 3, 1);
  EXPECT_EQ(lined[2], 0);
  // The middle block covers 3 x 3 pixels, three of them white: 3 * 255 / 9 = 85. The + 2 picks
  // red.
  EXPECT_EQ(lined[4 + 2], 85);
  EXPECT_EQ(lined[8 + 2], 0);
  // 0 and 1 average to 1: halves round up.
  const auto pair = bgrx(2, 1, [](std::uint32_t x, std::uint32_t) {
    return std::array<std::uint8_t, 3>{static_cast<std::uint8_t>(x), 0, 0};
  });
  EXPECT_EQ(shrinkPicture(pair, 2, 1, 1, 1)[2], 1);
}

TEST(EncodeThumbnailPng, WritesAnRgbPngOfTheGivenSize) {
  const auto pixels = bgrx(3, 2, [](std::uint32_t x, std::uint32_t y) {
    return std::array<std::uint8_t, 3>{static_cast<std::uint8_t>(10 * x), 200,
                                       static_cast<std::uint8_t>(100 + y)};
  });
  const auto text = encodeThumbnailPng(3, 2, pixels);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->size() % 4, 0u);
  const auto png = decodeThumbnail(*text);
  ASSERT_TRUE(png);
  EXPECT_EQ(png->width, 3u);
  EXPECT_EQ(png->height, 2u);
  EXPECT_EQ(png->colourType, 2) << "RGB, no alpha";
  EXPECT_EQ(png->bitDepth, 8);
  EXPECT_EQ(png->interlace, 0);
  EXPECT_EQ(png->at(2, 1), (std::vector<std::uint8_t>{20, 200, 101}));
}

TEST(EncodeThumbnailPng, RefusesUniformPicturesAndWrongLengths) {
  // Only blue, green and red count: a fourth byte that differs still makes one colour.
  std::vector<std::uint8_t> uniform = {1, 2, 3, 0, 1, 2, 3, 255, 1, 2, 3, 7, 1, 2, 3, 9};
  EXPECT_FALSE(encodeThumbnailPng(2, 2, uniform));
  // Byte 8 is the blue of the third pixel. From here on this buffer has two colours, so its
  // refusals below come from the size alone.
  uniform[8] = 4;
  EXPECT_TRUE(encodeThumbnailPng(2, 2, uniform));
  EXPECT_FALSE(encodeThumbnailPng(2, 3, uniform)) << "too short";
  EXPECT_FALSE(encodeThumbnailPng(1, 2, uniform)) << "too long";
  EXPECT_FALSE(encodeThumbnailPng(0, 4, uniform));
  EXPECT_FALSE(encodeThumbnailPng(1, 1, std::vector<std::uint8_t>{1, 2, 3}));
  // The product is 2^32, which would wrap to 0 in 32 bits; counted in 64 bits it does not match
  // the four pixels.
  EXPECT_FALSE(encodeThumbnailPng(0x10000, 0x10000, uniform)) << "size overflow";
}

TEST(TestPatternThumbnail, PaintsBarsDiagonalAndFrame) {
  const auto png = decodeThumbnail(*testPatternThumbnail(1920, 1080, 0));
  ASSERT_TRUE(png);
  EXPECT_EQ(png->width, 240u);
  EXPECT_EQ(png->height, 135u);
  using P = std::vector<std::uint8_t>;
  EXPECT_EQ(png->at(0, 0), (P{14, 16, 19}));
  EXPECT_EQ(png->at(239, 70), (P{14, 16, 19}));
  // Here y * 240 = 16080 and x * 135 = 16200; they differ by 120, less than the reach of 2 * 240 =
  // 480.
  EXPECT_EQ(png->at(120, 67), (P{240, 240, 240})) << "on the diagonal";
  EXPECT_EQ(png->at(5, 120), (P{192, 192, 192})) << "bar 0";
  EXPECT_EQ(png->at(235, 10), (P{52, 211, 153})) << "bar 7";
  EXPECT_EQ(png->at(40, 120), (P{192, 192, 0})) << "bar 1";

  const auto shifted = decodeThumbnail(*testPatternThumbnail(1920, 1080, 3));
  EXPECT_EQ(shifted->at(5, 120), (P{0, 192, 0})) << "bar 3";
  EXPECT_EQ(testPatternThumbnail(1280, 720, 0), testPatternThumbnail(1280, 720, 8));
  EXPECT_NE(testPatternThumbnail(1280, 720, 0), testPatternThumbnail(1280, 720, 4));
}

TEST(TestPatternThumbnail, TinyAndEmptySizes) {
  EXPECT_FALSE(testPatternThumbnail(1, 1, 0)) << "one frame pixel is one colour";
  EXPECT_FALSE(testPatternThumbnail(0, 720, 0));
  EXPECT_FALSE(testPatternThumbnail(1280, 0, 0));
  const auto png = decodeThumbnail(*testPatternThumbnail(100, 50, 0));
  EXPECT_EQ(png->width, 100u);
  EXPECT_EQ(png->height, 50u);
}

TEST(Base64, StandardAlphabetWithPadding) {
  auto encode = [](std::string_view s) {
    return base64Encode({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
  };
  EXPECT_EQ(encode(""), "");
  EXPECT_EQ(encode("f"), "Zg==");
  EXPECT_EQ(encode("fo"), "Zm8=");
  EXPECT_EQ(encode("foo"), "Zm9v");
  EXPECT_EQ(encode("foobar"), "Zm9vYmFy");
  // The bytes fb ff bf split into the six-bit values 62, 63, 62, 63, the two characters of the
  // alphabet that are neither letter nor digit.
  EXPECT_EQ(encode("\xfb\xff\xbf"), "+/+/");
}

// Worker threads of a run, by the name the kernel keeps.
std::string threadName() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(CaptureThumbnails, NoJobsStartNoThread) {
  std::atomic<int> factories = 0;
  const auto out = captureThumbnails({}, [&] {
    ++factories;
    return ThumbnailCapture{};
  });
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(factories, 0);
}

// Each answer is spelled from its own job, so one put in the wrong place would be noticed. Handle
// 104 fails on purpose and must leave just its own entry empty.
TEST(CaptureThumbnails, FourNamedWorkersTakeTheJobsInOrder) {
  std::mutex mutex;
  // Compared only as a set below: two workers may take jobs in queue order and still reach this
  // mutex the other way round.
  std::vector<std::uint64_t> order;
  std::set<std::thread::id> threads;
  std::set<std::string> names;
  std::vector<ThumbnailJob> jobs;
  for (std::uint64_t i = 0; i < 10; ++i) {
    jobs.push_back({i % 2 ? ThumbnailKind::monitor : ThumbnailKind::window, 100 + i});
  }
  const auto out = captureThumbnails(
      jobs,
      [&]() -> ThumbnailCapture {
        // The locals are held by reference, so no capture may still run when the test ends; 30
        // seconds of budget let all ten answer first.
        return [&](const ThumbnailJob& job) -> std::optional<std::string> {
          std::lock_guard lock(mutex);
          order.push_back(job.handle);
          threads.insert(std::this_thread::get_id());
          names.insert(threadName());
          if (job.handle == 104) return std::nullopt;
          return (job.kind == ThumbnailKind::monitor ? "m" : "w") + std::to_string(job.handle);
        };
      },
      std::chrono::seconds(30));
  ASSERT_EQ(out.size(), 10u);
  for (std::uint64_t i = 0; i < 10; ++i) {
    if (i == 4) {
      EXPECT_FALSE(out[i]);
    } else {
      EXPECT_EQ(out[i], (i % 2 ? "m" : "w") + std::to_string(100 + i));
    }
  }
  // At most four: a quick worker may empty the queue before another has started.
  EXPECT_LE(threads.size(), 4u);
  EXPECT_EQ(names, std::set<std::string>{"thumbnail"});
  // Every job is taken exactly once.
  EXPECT_EQ(order.size(), 10u);
  EXPECT_EQ(std::set<std::uint64_t>(order.begin(), order.end()).size(), 10u);
}

TEST(CaptureThumbnails, OneJobOneWorker) {
  std::atomic<int> factories = 0;
  const auto out = captureThumbnails({{ThumbnailKind::window, 1}}, [&]() -> ThumbnailCapture {
    ++factories;
    return [](const ThumbnailJob&) { return std::optional<std::string>("x"); };
  });
  EXPECT_EQ(out, (std::vector<std::optional<std::string>>{"x"}));
  EXPECT_EQ(factories, 1);
}

TEST(CaptureThumbnails, ASlowCaptureIsLeftOutAtTheDeadline) {
  // The slow capture waits for a release that comes only after the call has returned.
  struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
  };
  // Shared with the closures, because the worker stuck in the slow capture still uses the gate
  // after the call has returned, perhaps even after the test has ended.
  auto gate = std::make_shared<Gate>();
  std::vector<ThumbnailJob> jobs{{ThumbnailKind::window, 1}, {ThumbnailKind::window, 2}};
  const auto out = captureThumbnails(
      jobs,
      [gate]() -> ThumbnailCapture {
        return [gate](const ThumbnailJob& job) -> std::optional<std::string> {
          if (job.handle == 1) {
            std::unique_lock lock(gate->mutex);
            gate->cv.wait(lock, [&] { return gate->open; });
            return "late";
          }
          return "quick";
        };
      },
      std::chrono::milliseconds(50));
  {
    std::lock_guard lock(gate->mutex);
    gate->open = true;
  }
  gate->cv.notify_all();
  EXPECT_EQ(out, (std::vector<std::optional<std::string>>{std::nullopt, "quick"}));
}

// When the factory gives an empty function, the worker answers each job with none, and the call
// returns once both answers are in instead of waiting out the budget.
TEST(CaptureThumbnails, AWorkerWithoutCaptureGivesNothing) {
  const auto out = captureThumbnails({{ThumbnailKind::monitor, 0}, {ThumbnailKind::window, 7}},
                                      [] { return ThumbnailCapture{}; });
  EXPECT_EQ(out, (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));
}

}  // namespace
}  // namespace orvel::helper::sources
