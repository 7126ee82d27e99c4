#pragma once

// The feed thread "orvel-stream-audio" of a stream's sound: turns 20 ms float chunks into 10 ms
// 16-bit frames for the room's audio source, each with its capture time.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/channel.hpp"
#include "base/result.hpp"
#include "media/game_audio.hpp"
#include "media/live_thread.hpp"

#include "rtc/media.hpp"

namespace orvel::media {

inline constexpr std::string_view kAudioTarget = "orvel_stream::live::audio";
// One frame handed to the room: 10 ms of 48 kHz stereo.
inline constexpr std::size_t kFeedBlockSamples = 960;

// One float sample as 16 bits: a NaN is silence, the rest is clamped to [-1, 1], scaled by 32767
// and cut toward zero.
std::int16_t pcm16(float sample);

// Hands one frame to the room; false when it was refused.
using AudioFrameSink = std::function<bool(std::span<const std::int16_t>)>;

// Converts the chunk into `buffer` and hands it on in whole 10 ms blocks (a 20 ms chunk gives
// two; a shorter rest is dropped). A refused block is logged at debug and the next follows.
void feedGameAudioFrame(const AudioFrameSink& sink, std::span<const float> chunk,
                        std::vector<std::int16_t>& buffer);

// Starts the feed from `chunks` into `source`; it ends when the chunks' senders are gone.
base::Result<LiveThread> startSoundFeed(base::Receiver<GameAudioFrame> chunks,
                                        std::shared_ptr<rtc::NativeAudioSource> source);

// How a stream's sound is published: as the screen share's audio at 128 kbit/s, every packet
// sent (no DTX) and none repeated (no RED): game sound is seldom silent, and the viewer keeps its
// own repair.
rtc::TrackPublishOptions gameSoundPublishOptions();

}  // namespace orvel::media
