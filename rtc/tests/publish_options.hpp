/*
 * Sets up what tests pass to publishTrack and unpacks what it returns, so that a refused publish
 * becomes a test failure instead of an exception.
 */
#pragma once

// What the media tests publish with: pre-encoded video, plain sound, and the sid of a publish.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <variant>

#include "rtc/room.hpp"

namespace orvel::rtc::test_support {

inline TrackPublishOptions videoOptions(
    std::uint64_t max_bitrate = 2'500'000,
    orvel::base::EncodedVideoCodec codec = orvel::base::EncodedVideoCodec::H264) {
  TrackPublishOptions o;
  o.video_encoding = VideoEncoding{max_bitrate, 30};
  o.video_codec = codec;
  o.source = 3;
  o.video_encoder_backend = kEncoderBackendPreencoded;
  return o;
}

inline TrackPublishOptions audioOptions(bool red = false) {
  TrackPublishOptions o;
  o.audio_encoding = AudioEncoding{64'000};
  o.source = 4;
  o.dtx = false;
  o.red = red;
  return o;
}

// A PublishResult holds either an error text or the publication. On an error the test runs on with
// an empty sid, so callers must check for it.
inline std::string sidOf(const PublishResult& r) {
  if (auto* e = std::get_if<std::string>(&r)) {
    ADD_FAILURE() << *e;
    return {};
  }
  return std::get<LocalTrackPublication>(r).sid;
}

}  // namespace orvel::rtc::test_support
