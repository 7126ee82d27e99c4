#pragma once

// Small pictures of sources for the go-live dialog: at most 240 × 135, RGB PNG in Base64. All
// pictures of one `sources` run share one time budget; whatever is late is left out.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace orvel::helper::sources {

inline constexpr std::uint32_t kThumbnailWidth = 240;
inline constexpr std::uint32_t kThumbnailHeight = 135;
inline constexpr std::chrono::milliseconds kThumbnailBudget{600};
inline constexpr std::size_t kThumbnailWorkers = 4;

enum class ThumbnailKind { window, monitor };

// `handle`: the window, or the monitor's own handle (not its place in the list).
struct ThumbnailJob {
  ThumbnailKind kind = ThumbnailKind::window;
  std::uint64_t handle = 0;
};

// Takes the picture of one job; runs on a worker thread.
using ThumbnailCapture = std::function<std::optional<std::string>(const ThumbnailJob&)>;
// Called once on each worker thread, so that a worker owns what it captures with (its own
// connection to the display).
using ThumbnailCaptureFactory = std::function<ThumbnailCapture()>;

// One entry per job, in job order: the picture, or none when it failed, showed nothing or was
// not done within `budget`. Up to four detached "thumbnail" threads; returns at the deadline
// at the latest, even while a capture is still under way.
std::vector<std::optional<std::string>> captureThumbnails(
    const std::vector<ThumbnailJob>& jobs, ThumbnailCaptureFactory factory,
    std::chrono::milliseconds budget = kThumbnailBudget);

// Fits a size into 240 × 135 keeping its shape; never enlarges.
std::pair<std::uint32_t, std::uint32_t> thumbnailSize(std::uint32_t width, std::uint32_t height);

// Shrinks tight rows of 4-byte pixels (`sw` × `sh`) to `dw` × `dh` (no larger) by averaging the
// block of source pixels each one covers, rounded to the nearest: thin lines still show, and a
// colour stays itself at any ratio.
std::vector<std::uint8_t> shrinkPicture(std::span<const std::uint8_t> pixels, std::uint32_t sw,
                                        std::uint32_t sh, std::uint32_t dw, std::uint32_t dh);

// Every pixel has the blue, green and red of the first (the fourth byte is not looked at).
bool isUniformPicture(std::span<const std::uint8_t> pixels);

// `pixels`: rows top to bottom, blue, green, red and an unused byte. None for a picture of one
// colour, a wrong length or an encoder failure.
std::optional<std::string> encodeThumbnailPng(std::uint32_t width, std::uint32_t height,
                                              std::span<const std::uint8_t> pixels);

// The synthetic picture of test-pattern and fake sources: colour bars, a light diagonal and a
// dark frame. Only `seed` modulo 8 matters.
std::optional<std::string> testPatternThumbnail(std::uint32_t width, std::uint32_t height,
                                                std::uint32_t seed);

// Standard alphabet, padded.
std::string base64Encode(std::span<const std::uint8_t> bytes);

}  // namespace orvel::helper::sources
