#pragma once

// The test-pattern sources: a borderless window on the screen that paints a changing colour and
// is then captured like any window, and a paint loop that fills a window from a pixel callback
// (the noise source).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/result.hpp"

namespace orvel::media {

inline constexpr std::string_view kTestWindowTitle = "OrvelCaptureTestWindow";

// The colour of paint `n`: (n × 7919) & 0xFFFFFF read as 0x00BBGGRR, given as an X pixel
// (0x00RRGGBB).
std::uint32_t testWindowPixel(std::uint32_t n);

class TestWindowSource {
 public:
  TestWindowSource(std::uint32_t window, std::shared_ptr<std::atomic<bool>> stop, std::thread thread);
  ~TestWindowSource();  // stops the painting and waits for the window to go
  TestWindowSource(const TestWindowSource&) = delete;
  TestWindowSource& operator=(const TestWindowSource&) = delete;

  std::uint32_t window() const { return window_; }

 private:
  std::uint32_t window_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::thread thread_;
};

// Opens the window at (100, 100) and returns once it is on the screen.
base::Result<std::unique_ptr<TestWindowSource>> openTestWindowCapture(std::uint32_t width,
                                                                      std::uint32_t height,
                                                                      const std::string& display = {});

// Fills `pixels` (count = width × height, rows top first, 0x00RRGGBB) for frame `index`.
using PaintPixels =
    std::function<void(std::uint32_t* pixels, std::size_t count, std::uint32_t width, std::uint32_t index)>;

// Paints `window` from the callback about every 8 ms until `stop`; counts each paint.
void driveTestWindow(const std::string& display, std::uint32_t window, int width, int height,
                     const std::atomic<bool>& stop, std::atomic<std::uint64_t>& paints,
                     const PaintPixels& paint);

}  // namespace orvel::media
