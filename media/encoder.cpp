/*
 * Ranks the listed encoders for a stream, opens one and steps down to another kind when an open
 * fails, and looks up the bitrate cap for a picture height, codec and frame rate. openEncoder
 * hands the pick of chooseEncoder to the opener, then reacts to the result: AV1 starts over as
 * H.264, and H.264 hardware gives way to the CPU. Nothing is kept between calls, so each call
 * decides afresh from its arguments.
 */
#include "media/encoder.hpp"

#include <limits>

#include "base/log.hpp"
#include "media/hw_encoder.hpp"
#include "media/x264_encoder.hpp"

namespace orvel::media {

std::string_view codecLabel(VideoCodec codec) {
  return codec == VideoCodec::av1 ? "AV1" : "H.264";
}

std::uint32_t rateCapKbps(std::uint32_t height, VideoCodec codec, std::uint32_t fps) {
  struct Row {
    std::uint32_t h264Low, h264High, av1Low, av1High;
  };
  static constexpr Row kRows[] = {
      {3000, 5000, 2000, 3000},
      {6000, 10000, 4000, 6000},
      {10000, 16000, 6000, 10000},
      {20000, 30000, 12000, 18000},
  };
  // Height picks the row and frame rate the column: 1080 lines falls under 1081, so H.264 gets
  // 6000 kbps at 30 fps and 10000 at 31 or more.
  const Row& row = height < 721    ? kRows[0]
                   : height < 1081 ? kRows[1]
                   : height < 1441 ? kRows[2]
                                   : kRows[3];
  const bool high = fps >= 31;
  if (codec == VideoCodec::av1) return high ? row.av1High : row.av1Low;
  return high ? row.h264High : row.h264Low;
}

std::uint32_t rateCapBps(std::uint32_t height, VideoCodec codec, std::uint32_t fps) {
  // Multiplied in 64 bits so that the clamp below sees the true product. The largest row gives
  // 30,000,000, so the clamp matters only if a row passes 4,294,967 kbps.
  const std::uint64_t bps = std::uint64_t{rateCapKbps(height, codec, fps)} * 1000;
  return bps > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(bps);
}

bool hasHardwareAv1Encoder(const std::vector<EncoderInfo>& list) {
  for (const auto& info : list) {
    if (info.hardware && info.takes_bgra && info.codec == VideoCodec::av1) return true;
  }
  return false;
}

EncoderChoice chooseEncoder(const std::vector<EncoderInfo>& list, AdapterId adapter,
                             VideoCodec codec) {
  auto usable = [&](const EncoderInfo& info) {
    return info.hardware && info.takes_bgra && info.codec == codec;
  };
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (usable(list[i]) && list[i].adapter && *list[i].adapter == adapter) {
      return {EncoderChoice::Kind::hardware, i};
    }
  }
  // Second pass for an encoder on another adapter, or one whose entry names no adapter and so
  // could not match above. List order decides between equals.
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (usable(list[i])) return {EncoderChoice::Kind::hardware, i};
  }
  // The index is a filler here, since only a hardware choice points into the list.
  return {codec == VideoCodec::h264 ? EncoderChoice::Kind::cpu : EncoderChoice::Kind::none, 0};
}

Result<std::unique_ptr<Encoder>> openEncoder(const std::vector<EncoderInfo>& list,
                                              AdapterId adapter, const EncodeSettings& settings,
                                              const EncoderOpener& opener) {
  if (settings.x264) {
    const auto path = x264LibraryPath();
    if (!x264Available(path)) return Error{std::string(kX264NotInstalled)};
    EncodeSettings h264 = settings;
    h264.codec = VideoCodec::h264;
    return openX264(path, h264);
  }
  const EncoderOpener& open = opener ? opener : EncoderOpener(openVaapiEncoder);
  const auto choice = chooseEncoder(list, adapter, settings.codec);
  auto opened = open(choice, list, settings);
  if (opened) return opened;
  if (settings.codec == VideoCodec::av1) {
    base::logEvent(base::LogLevel::warn, kEncodeLogTarget, "no AV1 encoder opened; H.264 instead",
              {{"error", opened.error()}});
    EncodeSettings h264 = settings;
    h264.codec = VideoCodec::h264;
    h264.x264 = false;
    // The recursion goes one level deep at most: the second round asks for H.264, which cannot
    // enter this branch again.
    return openEncoder(list, adapter, h264, opener);
  }
  if (choice.kind == EncoderChoice::Kind::hardware) {
    base::logEvent(base::LogLevel::warn, kEncodeLogTarget, "hardware encoder failed; trying the CPU",
              {{"error", opened.error()}});
    // If the CPU fails too, the caller gets the CPU's error; the hardware one is only in the log.
    return open({EncoderChoice::Kind::cpu, 0}, list, settings);
  }
  return opened;
}

}  // namespace orvel::media
