/*
 * Makes the Base64 PNG text of small pictures and runs several captures side by side under one
 * deadline. captureThumbnails queues the jobs with their positions and starts detached workers,
 * which share a ThumbnailRun with it: they take jobs, hand back results under its mutex and learn
 * from callerGone that nobody waits any more. The picture functions share no state and form a
 * chain: thumbnailSize picks the target, shrinkPicture averages the source down to it, and
 * encodeThumbnailPng refuses one-colour pictures and passes its PNG to base64Encode.
 * testPatternThumbnail paints at the target size and joins at the encoder.
 */
#include "helper/sources/thumbnail.hpp"

#include <spng.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/log.hpp"
#include "base/thread_name.hpp"

namespace orvel::helper::sources {

namespace {

using Clock = std::chrono::steady_clock;

// Shared by the caller and the workers; the workers may outlive the call.
struct ThumbnailRun {
  // Guards the other members once workers run. Only the caller waits on resultReady, so notify_one
  // is enough.
  std::mutex mutex;
  std::condition_variable resultReady;
  std::deque<std::pair<std::size_t, ThumbnailJob>> queue;
  std::deque<std::pair<std::size_t, std::optional<std::string>>> results;
  std::size_t workersRunning = 0;
  bool callerGone = false;
};

// Takes jobs until the queue is empty, the deadline has passed or the caller has left. Holding run
// by value keeps the state alive until the last worker ends.
void thumbnailWorker(std::shared_ptr<ThumbnailRun> run, ThumbnailCaptureFactory factory,
                     Clock::time_point deadline) {
  ThumbnailCapture capture;
  for (;;) {
    if (Clock::now() >= deadline) break;
    std::pair<std::size_t, ThumbnailJob> job;
    {
      std::lock_guard lock(run->mutex);
      if (run->queue.empty() || run->callerGone) break;
      job = run->queue.front();
      run->queue.pop_front();
    }
    // Made at the first job, so a worker that finds the queue empty sets up nothing. If the
    // factory gives an empty function, it is asked again at the next job.
    if (!capture) capture = factory();
    // Runs without the mutex, so a slow capture holds up neither the other workers nor the
    // caller's wait.
    std::optional<std::string> picture = capture ? capture(job.second) : std::nullopt;
    {
      std::lock_guard lock(run->mutex);
      if (run->callerGone) break;
      run->results.emplace_back(job.first, std::move(picture));
    }
    run->resultReady.notify_one();
  }
  {
    std::lock_guard lock(run->mutex);
    --run->workersRunning;
  }
  // Wakes the caller even without a result; otherwise it would sleep until the deadline after all
  // workers had ended early.
  run->resultReady.notify_one();
}

std::uint32_t roundToU32(double value) {
  const double rounded = std::round(value);  // halves away from zero
  // Written as a negation so that NaN gives 0 too. The cast at the end is undefined for values
  // outside the range, hence both limits.
  if (!(rounded > 0)) return 0;
  if (rounded >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(rounded);
}

}  // namespace

std::vector<std::optional<std::string>> captureThumbnails(const std::vector<ThumbnailJob>& jobs,
                                                          ThumbnailCaptureFactory factory,
                                                          std::chrono::milliseconds budget) {
  std::vector<std::optional<std::string>> out(jobs.size());
  if (jobs.empty()) return out;
  const Clock::time_point deadline = Clock::now() + budget;
  auto run = std::make_shared<ThumbnailRun>();
  for (std::size_t i = 0; i < jobs.size(); ++i) run->queue.emplace_back(i, jobs[i]);

  const std::size_t workers = std::min(jobs.size(), kThumbnailWorkers);
  for (std::size_t i = 0; i < workers; ++i) {
    {
      std::lock_guard lock(run->mutex);
      // Raised before the thread starts, because a quick worker may lower it again before this
      // loop goes on.
      ++run->workersRunning;
    }
    try {
      std::thread worker([run, factory, deadline] {
        base::nameThisThread("thumbnail");
        thumbnailWorker(run, factory, deadline);
      });
      // Not joined: a capture that hangs must not keep the caller past the deadline.
      worker.detach();
    } catch (const std::system_error&) {
      // The workers already running carry on; no more are started.
      std::lock_guard lock(run->mutex);
      --run->workersRunning;
      break;
    }
  }

  std::unique_lock lock(run->mutex);
  std::size_t received = 0;
  while (received < jobs.size()) {
    // At the deadline this still returns true if results are waiting, so finished pictures are
    // taken. Workers push results before lowering the count, so no results and no workers means
    // nothing more will come.
    const bool ready = run->resultReady.wait_until(
        lock, deadline, [&] { return !run->results.empty() || run->workersRunning == 0; });
    if (!ready || run->results.empty()) break;  // deadline, or every worker has ended
    auto [position, picture] = std::move(run->results.front());
    run->results.pop_front();
    out[position] = std::move(picture);
    ++received;
  }
  // Late pictures are dropped unread.
  run->callerGone = true;
  run->results.clear();
  lock.unlock();
  if (received < jobs.size()) {
    base::logEvent(base::LogLevel::debug, "orvel_stream::thumbnail",
                   "thumbnails not made within the time budget",
                   {{"missing", std::to_string(jobs.size() - received)},
                    {"budget_ms", std::to_string(budget.count())}});
  }
  return out;
}

// A side of 0 makes its quotient infinite; the cap of 1.0 keeps the scale finite, and the side
// comes out as 1.
std::pair<std::uint32_t, std::uint32_t> thumbnailSize(std::uint32_t width, std::uint32_t height) {
  const double byWidth = static_cast<double>(kThumbnailWidth) / width;
  const double byHeight = static_cast<double>(kThumbnailHeight) / height;
  double scale = std::isnan(byHeight) ? byWidth : std::min(byWidth, byHeight);
  scale = std::min(scale, 1.0);
  std::uint32_t w = roundToU32(width * scale);
  std::uint32_t h = roundToU32(height * scale);
  w = std::min(std::max(w, 1u), kThumbnailWidth);
  h = std::min(std::max(h, 1u), kThumbnailHeight);
  return {w, h};
}

std::vector<std::uint8_t> shrinkPicture(std::span<const std::uint8_t> pixels, std::uint32_t sw,
                                        std::uint32_t sh, std::uint32_t dw, std::uint32_t dh) {
  std::vector<std::uint8_t> out(std::size_t{dw} * dh * 4);
  // The zeros returned here have the full target size, and encodeThumbnailPng refuses them as one
  // colour.
  if (sw == 0 || sh == 0 || pixels.size() < std::size_t{sw} * sh * 4) return out;
  // Block edges: output pixel i covers source [edge(i), edge(i + 1)), never empty.
  auto edges = [](std::uint32_t from, std::uint32_t to) {
    std::vector<std::uint32_t> e(to + 1);
    for (std::uint32_t i = 0; i <= to; ++i) {
      // Rounds down in 64 bits: 5 pixels to 3 gives the edges 0, 1, 3, 5, so blocks of 1, 2 and 2
      // pixels without gap or overlap.
      e[i] = static_cast<std::uint32_t>(std::uint64_t{i} * from / to);
    }
    for (std::uint32_t i = 1; i <= to; ++i) e[i] = std::max(e[i], std::min(e[i - 1] + 1, from));
    return e;
  };
  const auto xs = edges(sw, dw);
  const auto ys = edges(sh, dh);
  // Sums for one output row, in 64 bits: a block of more than 16843009 pixels of value 255 would
  // overflow 32 bits.
  std::vector<std::uint64_t> sums(std::size_t{dw} * 4);
  for (std::uint32_t y = 0; y < dh; ++y) {
    std::fill(sums.begin(), sums.end(), 0);
    for (std::uint32_t sy = ys[y]; sy < ys[y + 1]; ++sy) {
      const std::uint8_t* row = pixels.data() + std::size_t{sy} * sw * 4;
      for (std::uint32_t x = 0; x < dw; ++x) {
        for (std::uint32_t sx = xs[x]; sx < xs[x + 1]; ++sx) {
          for (int c = 0; c < 4; ++c) sums[std::size_t{x} * 4 + c] += row[std::size_t{sx} * 4 + c];
        }
      }
    }
    for (std::uint32_t x = 0; x < dw; ++x) {
      const std::uint64_t n = std::uint64_t{xs[x + 1] - xs[x]} * (ys[y + 1] - ys[y]);
      for (int c = 0; c < 4; ++c) {
        const std::uint64_t sum = sums[std::size_t{x} * 4 + c];
        // Adding half of n rounds to the nearest: the values 0 and 1 give (1 + 1) / 2 = 1. n can
        // be 0 only when the target is larger than the source.
        out[(std::size_t{y} * dw + x) * 4 + c] =
            static_cast<std::uint8_t>(n ? (sum + n / 2) / n : 0);
      }
    }
  }
  return out;
}

bool isUniformPicture(std::span<const std::uint8_t> pixels) {
  for (std::size_t i = 4; i + 2 < pixels.size(); i += 4) {
    if (pixels[i] != pixels[0] || pixels[i + 1] != pixels[1] || pixels[i + 2] != pixels[2]) {
      return false;
    }
  }
  return true;
}

std::optional<std::string> encodeThumbnailPng(std::uint32_t width, std::uint32_t height,
                                              std::span<const std::uint8_t> pixels) {
  const std::uint64_t count = std::uint64_t{width} * height;
  // Compares pixels, not bytes, since count * 4 could overflow 64 bits. Past this test count * 3
  // is less than the buffer's own size.
  if (count == 0 || pixels.size() < 4 || pixels.size() / 4 != count || pixels.size() % 4 != 0) {
    return std::nullopt;
  }
  if (isUniformPicture(pixels)) return std::nullopt;

  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(count) * 3);
  for (std::size_t i = 0, o = 0; i < pixels.size(); i += 4, o += 3) {
    rgb[o] = pixels[i + 2];
    rgb[o + 1] = pixels[i + 1];
    rgb[o + 2] = pixels[i];
  }

  std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(SPNG_CTX_ENCODER),
                                                          spng_ctx_free);
  if (!ctx) return std::nullopt;
  // libspng now writes to memory of its own, which spng_get_png_buffer later hands over to be
  // released with free.
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = width;
  ihdr.height = height;
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
  if (spng_set_ihdr(ctx.get(), &ihdr) != 0 ||
      spng_encode_image(ctx.get(), rgb.data(), rgb.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE) !=
          0) {
    return std::nullopt;
  }
  std::size_t length = 0;
  int error = 0;
  std::unique_ptr<void, decltype(&std::free)> png(spng_get_png_buffer(ctx.get(), &length, &error),
                                                  std::free);
  if (!png || error != 0) return std::nullopt;
  return base64Encode({static_cast<const std::uint8_t*>(png.get()), length});
}

std::optional<std::string> testPatternThumbnail(std::uint32_t width, std::uint32_t height,
                                                std::uint32_t seed) {
  if (width == 0 || height == 0) return std::nullopt;
  struct Rgb {
    std::uint8_t r, g, b;
  };
  static constexpr Rgb kBars[8] = {{192, 192, 192}, {192, 192, 0}, {0, 192, 192}, {0, 192, 0},
                                   {192, 0, 192},   {192, 0, 0},   {0, 0, 192},   {52, 211, 153}};
  static constexpr Rgb kFrame{14, 16, 19};
  static constexpr Rgb kDiagonal{240, 240, 240};
  const auto [tw, th] = thumbnailSize(width, height);
  std::vector<std::uint8_t> pixels(std::size_t{tw} * th * 4);
  // Bounds the gap between y * tw and x * th, which is 0 on the exact diagonal. At 240 x 135 it is
  // 480, so rows less than 480 / 240 = 2 away from the line are coloured.
  const std::uint32_t reach = 2 * std::max(tw, th);
  for (std::uint32_t y = 0; y < th; ++y) {
    for (std::uint32_t x = 0; x < tw; ++x) {
      Rgb c;
      const std::uint32_t a = y * tw, b = x * th;
      if (x == 0 || y == 0 || x == tw - 1 || y == th - 1) {
        c = kFrame;
      } else if ((a > b ? a - b : b - a) < reach) {
        c = kDiagonal;
      } else {
        // At a width of 240 each bar takes 30 columns: x = 40 gives 8 * 40 / 240 = 1, and seed 3
        // turns that into bar 4.
        c = kBars[(8 * x / tw + seed % 8) % 8];
      }
      std::uint8_t* p = &pixels[(std::size_t{y} * tw + x) * 4];
      p[0] = c.b;
      p[1] = c.g;
      p[2] = c.r;
      p[3] = 0;
    }
  }
  return encodeThumbnailPng(tw, th, pixels);
}

std::string base64Encode(std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One byte left, such as f (0x66), gives the six-bit values 25 and 32 and two padding signs:
  // Zg==. Two bytes left give three characters and one sign.
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= bytes[i + 1] << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace orvel::helper::sources
