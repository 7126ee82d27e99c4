#pragma once

// Sync marks: every 2 s the sync-marks test picture flashes white for 50 ms and the game-audio
// track carries a 10 ms click at 2 kHz at the same instant, both from one clock, the mark epoch,
// so that a viewer can tell how far sound and picture drift apart.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "base/channel.hpp"
#include "media/game_audio.hpp"

namespace orvel::helper::live {

inline constexpr std::string_view kMarksTarget = "orvel_stream::live::marks";
inline constexpr std::chrono::milliseconds kMarkPeriod{2000};
inline constexpr std::chrono::milliseconds kMarkFlash{50};
inline constexpr std::chrono::milliseconds kMarkClick{10};
inline constexpr std::uint32_t kMarkWhite = 0x00FFFFFF;
inline constexpr std::uint32_t kMarkBackground = 0x00202020;
inline constexpr std::uint32_t kMarkBand = 0x00383838;

// The process's one mark epoch, fixed on first use.
std::chrono::steady_clock::time_point markEpoch();

// Paints one frame of `length` pixels, `width` to a row, `since` after the mark epoch.
void drawSyncMark(std::uint32_t* pixels, std::size_t length, std::uint32_t width,
                  std::uint32_t frame, std::chrono::nanoseconds since);

// Block `k` of the click tone: 960 stereo frames (1920 samples) starting k × 20 ms after the
// epoch.
std::vector<float> syncToneBlock(std::uint64_t k);

// Body of "orvel-stream-marks-tone": one block right after each 20 ms of real time has passed,
// until `stop` or until the feed is gone.
void syncMarksToneThread(base::Sender<media::GameAudioFrame> chunks,
                         std::shared_ptr<std::atomic<bool>> stop);

}  // namespace orvel::helper::live
