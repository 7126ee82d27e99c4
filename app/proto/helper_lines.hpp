#pragma once

// What the app and the stream helper say to each other: the plain answers of `probe` and
// `sources`, and the records and enums that the live and watch lines carry.

#include "wire.hpp"

namespace orvel::proto {

enum class VideoCodec { unknown, h264, av1 };
template <>
struct WireEnum<VideoCodec> {
  static constexpr std::string_view name = "VideoCodec";
  static constexpr std::array<EnumMember<VideoCodec>, 2> members{{
      {VideoCodec::h264, "h264", "h264"},
      {VideoCodec::av1, "av1", "av1"},
  }};
};

// The encoder choice of a live stream: `auto` lets the helper pick, a hardware one first.
enum class StreamEncoder { unknown, auto_, x264 };
template <>
struct WireEnum<StreamEncoder> {
  static constexpr std::string_view name = "StreamEncoder";
  static constexpr std::array<EnumMember<StreamEncoder>, 2> members{{
      {StreamEncoder::auto_, "auto", "auto"},
      {StreamEncoder::x264, "x264", "x264"},
  }};
};

// The decoder choice of a viewer; `cpu` handles H.264 only.
enum class StreamDecoder { unknown, auto_, cpu };
template <>
struct WireEnum<StreamDecoder> {
  static constexpr std::string_view name = "StreamDecoder";
  static constexpr std::array<EnumMember<StreamDecoder>, 2> members{{
      {StreamDecoder::auto_, "auto", "auto"},
      {StreamDecoder::cpu, "cpu", "cpu"},
  }};
};

enum class SourceKind { unknown, window, monitor, testPattern };
template <>
struct WireEnum<SourceKind> {
  static constexpr std::string_view name = "SourceKind";
  static constexpr std::array<EnumMember<SourceKind>, 3> members{{
      {SourceKind::window, "window", "window"},
      {SourceKind::monitor, "monitor", "monitor"},
      {SourceKind::testPattern, "testPattern", "test_pattern"},
  }};
};

// Where the viewer decodes: in a hardware decoder or on the CPU.
enum class RunningDecoder { unknown, gpu, cpu };
template <>
struct WireEnum<RunningDecoder> {
  static constexpr std::string_view name = "RunningDecoder";
  static constexpr std::array<EnumMember<RunningDecoder>, 2> members{{
      {RunningDecoder::gpu, "gpu", "gpu"},
      {RunningDecoder::cpu, "cpu", "cpu"},
  }};
};

// The publish session's phase, as the helper reports it.
enum class LiveState { unknown, starting, live, ended };
template <>
struct WireEnum<LiveState> {
  static constexpr std::string_view name = "LiveState";
  static constexpr std::array<EnumMember<LiveState>, 3> members{{
      {LiveState::starting, "starting", "starting"},
      {LiveState::live, "live", "live"},
      {LiveState::ended, "ended", "ended"},
  }};
};

// The answer of `probe`: codecs this PC can publish and decode, in the helper's order.
struct Probe {
  std::vector<VideoCodec> encoders;
  std::vector<VideoCodec> decoders;
  bool x264{};

  ORVEL_WIRE_RECORD(Probe,  //
                    ORVEL_FIELD(encoders, "encoders", required),
                    ORVEL_FIELD(decoders, "decoders", required),
                    ORVEL_FIELD(x264, "x264", optional))
};

// One capture source. `id` is opaque to the app and goes back unchanged in the live start line.
struct SourceInfo {
  std::string id;
  SourceKind kind{};
  std::string title;
  std::int64_t width{};
  std::int64_t height{};
  bool detected{};
  std::optional<std::string> exe;        // written whenever present, the empty text too
  std::optional<std::string> thumbnail;  // Base64 of a PNG

  ORVEL_WIRE_RECORD(SourceInfo,  //
                    ORVEL_FIELD(id, "id", required), ORVEL_FIELD(kind, "kind", required),
                    ORVEL_FIELD(title, "title", required), ORVEL_FIELD(width, "width", required),
                    ORVEL_FIELD(height, "height", required),
                    ORVEL_FIELD(detected, "detected", required), ORVEL_FIELD(exe, "exe", optional),
                    ORVEL_FIELD(thumbnail, "thumbnail", optional))
};

// The answer of `sources`.
struct SourceList {
  std::vector<SourceInfo> sources;

  ORVEL_WIRE_RECORD(SourceList, ORVEL_FIELD(sources, "sources", required))
};

// Frame rate and ceilings of a live stream; also kept in the settings.
struct StreamQuality {
  std::int64_t fps{};
  std::int64_t maxKbps{};
  std::optional<std::int64_t> maxHeight;  // none: the source's own size

  ORVEL_WIRE_RECORD(StreamQuality,  //
                    ORVEL_FIELD(fps, "fps", required), ORVEL_FIELD(maxKbps, "max_kbps", required),
                    ORVEL_FIELD(maxHeight, "max_height", optional))
};

// The viewer window's place on the desktop; x and y may be negative with several monitors.
struct WindowRect {
  std::int64_t x{};
  std::int64_t y{};
  std::int64_t width{};
  std::int64_t height{};

  ORVEL_WIRE_RECORD(WindowRect,  //
                    ORVEL_FIELD(x, "x", required), ORVEL_FIELD(y, "y", required),
                    ORVEL_FIELD(width, "width", required), ORVEL_FIELD(height, "height", required))
};

}  // namespace orvel::proto
