#pragma once

// What the app and the stream helper say to each other: the plain answers of `probe` and
// `sources`, and the framed lines of live and watch mode ({"t": tag, "d": payload}, one per line).
// The helper reads and writes the same records (helper/lines) with a few rules of its own, marked
// on the fields: a member it writes as null when empty, one it takes as optional, and the place of
// a member in the lines it writes where that differs from the order here. Its reals are 32-bit.

#include "proto/wire_union.hpp"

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
  std::uint32_t width{};
  std::uint32_t height{};
  bool detected{};
  std::optional<std::string> exe;        // written whenever present, the empty text too
  std::optional<std::string> thumbnail;  // Base64 of a PNG

  // The helper writes exe right after the title, null when there is none.
  ORVEL_WIRE_RECORD(SourceInfo,  //
                    ORVEL_FIELD(id, "id", required), ORVEL_FIELD(kind, "kind", required),
                    ORVEL_FIELD(title, "title", required),
                    ORVEL_FIELD(width, "width", required).inLinesAt(4),
                    ORVEL_FIELD(height, "height", required).inLinesAt(5),
                    ORVEL_FIELD(detected, "detected", required).inLinesAt(6),
                    ORVEL_FIELD(exe, "exe", optional).nullInLines().inLinesAt(3),
                    ORVEL_FIELD(thumbnail, "thumbnail", optional))
};

// The answer of `sources`.
struct SourceList {
  std::vector<SourceInfo> sources;

  ORVEL_WIRE_RECORD(SourceList, ORVEL_FIELD(sources, "sources", required))
};

// Frame rate and ceilings of a live stream; also kept in the settings.
struct StreamQuality {
  std::uint32_t fps{};
  std::uint32_t maxKbps{};
  std::optional<std::uint32_t> maxHeight;  // none: the source's own size

  ORVEL_WIRE_RECORD(StreamQuality,  //
                    ORVEL_FIELD(fps, "fps", required), ORVEL_FIELD(maxKbps, "max_kbps", required),
                    ORVEL_FIELD(maxHeight, "max_height", optional))
};

// The viewer window's place on the desktop; x and y may be negative with several monitors.
struct WindowRect {
  std::int32_t x{};
  std::int32_t y{};
  std::uint32_t width{};
  std::uint32_t height{};

  ORVEL_WIRE_RECORD(WindowRect,  //
                    ORVEL_FIELD(x, "x", required), ORVEL_FIELD(y, "y", required),
                    ORVEL_FIELD(width, "width", required), ORVEL_FIELD(height, "height", required))
};

// ---------------------------------------------------------------------------------------------
// Live mode: the app writes ToLive and reads FromLive. Builds that publish without the helper do
// the reverse, so both directions read and write.

struct ToLiveStart {
  std::string url;  // the media-room server
  std::string token;
  std::string source;  // a SourceInfo id, exactly as listed
  StreamQuality quality;
  VideoCodec codec{};
  bool gameAudio{};
  std::optional<StreamEncoder> encoder;  // the app always fills it

  ORVEL_WIRE_KIND(ToLiveStart, "start",  //
                  ORVEL_FIELD(url, "url", required), ORVEL_FIELD(token, "token", required),
                  ORVEL_FIELD(source, "source", required),
                  ORVEL_FIELD(quality, "quality", required), ORVEL_FIELD(codec, "codec", required),
                  ORVEL_FIELD(gameAudio, "game_audio", required),
                  ORVEL_FIELD(encoder, "encoder", optional))
};

struct ToLiveQuality {
  StreamQuality quality;
  ORVEL_WIRE_KIND(ToLiveQuality, "quality", ORVEL_FIELD(quality, "quality", required))
};

struct ToLiveCodec {
  VideoCodec codec{};
  ORVEL_WIRE_KIND(ToLiveCodec, "codec", ORVEL_FIELD(codec, "codec", required))
};

struct ToLiveGameAudio {
  bool on_{};
  ORVEL_WIRE_KIND(ToLiveGameAudio, "game_audio", ORVEL_FIELD(on_, "on", required))
};

struct ToLiveStop {
  ORVEL_WIRE_KIND(ToLiveStop, "stop")
};

using ToLiveUnknown = UnknownKind<"ToLiveUnknown">;
using ToLive = std::variant<ToLiveStart, ToLiveQuality, ToLiveCodec, ToLiveGameAudio, ToLiveStop,
                            ToLiveUnknown>;
template <>
struct WireUnion<ToLive> {
  static constexpr std::string_view name = "ToLive";
};

struct FromLiveState {
  LiveState state{};
  // "stop", "source_ended", "disconnected", "failed: ..." or another plain end
  std::optional<std::string> reason;

  ORVEL_WIRE_KIND(FromLiveState, "state",  //
                  ORVEL_FIELD(state, "state", required),
                  ORVEL_FIELD(reason, "reason", optional).nullInLines())
};

struct FromLiveStats {
  VideoCodec codec{};
  std::uint32_t width{};
  std::uint32_t height{};
  float fps{};
  std::uint32_t kbps{};
  std::uint32_t targetKbps{};
  std::uint64_t keyframes{};
  bool gameAudio{};
  std::optional<StreamEncoder> encoder;

  ORVEL_WIRE_KIND(FromLiveStats, "stats",  //
                  ORVEL_FIELD(codec, "codec", required), ORVEL_FIELD(width, "width", required),
                  ORVEL_FIELD(height, "height", required), ORVEL_FIELD(fps, "fps", required),
                  ORVEL_FIELD(kbps, "kbps", required),
                  ORVEL_FIELD(targetKbps, "target_kbps", required),
                  ORVEL_FIELD(keyframes, "keyframes", required),
                  ORVEL_FIELD(gameAudio, "game_audio", required),
                  ORVEL_FIELD(encoder, "encoder", optional))
};

// A problem that does not end the stream, as a sentence for the user.
struct FromLiveError {
  std::string message;
  ORVEL_WIRE_KIND(FromLiveError, "error", ORVEL_FIELD(message, "message", required))
};

using FromLiveUnknown = UnknownKind<"FromLiveUnknown">;
using FromLive = std::variant<FromLiveState, FromLiveStats, FromLiveError, FromLiveUnknown>;
template <>
struct WireUnion<FromLive> {
  static constexpr std::string_view name = "FromLive";
};

// ---------------------------------------------------------------------------------------------
// Watch mode: the app writes ToWatch (never read, so no unknown kind) and reads FromWatch.

struct ToWatchHello {
  std::string url;
  std::string token;
  std::string streamer;  // the name to show, or "u" and the user id
  std::string title;     // always written, also when empty
  bool fullscreen{};
  bool showStats{};
  float volume{};  // gain of the game sound
  // The app always sends it; a hello without one asks for the automatic choice.
  StreamDecoder decoder = StreamDecoder::auto_;
  std::optional<WindowRect> window;  // where the viewer stood last time

  ORVEL_WIRE_KIND(ToWatchHello, "hello",  //
                  ORVEL_FIELD(url, "url", required), ORVEL_FIELD(token, "token", required),
                  ORVEL_FIELD(streamer, "streamer", required),
                  ORVEL_FIELD(title, "title", required),
                  ORVEL_FIELD(fullscreen, "fullscreen", required),
                  ORVEL_FIELD(showStats, "show_stats", required),
                  ORVEL_FIELD(volume, "volume", required),
                  ORVEL_FIELD(decoder, "decoder", required).optionalInLines(),
                  ORVEL_FIELD(window, "window", optional))
};

struct ToWatchPrefs {
  bool showStats{};
  float volume{};

  ORVEL_WIRE_KIND(ToWatchPrefs, "prefs",  //
                  ORVEL_FIELD(showStats, "show_stats", required),
                  ORVEL_FIELD(volume, "volume", required))
};

struct ToWatchShow {
  ORVEL_WIRE_KIND(ToWatchShow, "show")
};
struct ToWatchEnded {
  ORVEL_WIRE_KIND(ToWatchEnded, "ended")
};
struct ToWatchStop {
  ORVEL_WIRE_KIND(ToWatchStop, "stop")
};

using ToWatch = std::variant<ToWatchHello, ToWatchPrefs, ToWatchShow, ToWatchEnded, ToWatchStop>;

struct FromWatchStatus {
  std::uint32_t width{};
  std::uint32_t height{};
  float fps{};
  std::uint32_t kbps{};
  std::uint64_t frames{};  // 0 while no picture has arrived
  std::uint64_t freezes{};
  std::optional<VideoCodec> codec;        // once known
  std::optional<RunningDecoder> decoder;  // once known

  // The helper writes the codec (null while unknown) before the counts.
  ORVEL_WIRE_KIND(FromWatchStatus, "status",  //
                  ORVEL_FIELD(width, "width", required), ORVEL_FIELD(height, "height", required),
                  ORVEL_FIELD(fps, "fps", required), ORVEL_FIELD(kbps, "kbps", required),
                  ORVEL_FIELD(frames, "frames", required).inLinesAt(5),
                  ORVEL_FIELD(freezes, "freezes", required).inLinesAt(6),
                  ORVEL_FIELD(codec, "codec", optional).nullInLines().inLinesAt(4),
                  ORVEL_FIELD(decoder, "decoder", optional))
};

struct FromWatchVolume {
  float volume{};
  ORVEL_WIRE_KIND(FromWatchVolume, "volume", ORVEL_FIELD(volume, "volume", required))
};

struct FromWatchStats {
  bool visible{};
  ORVEL_WIRE_KIND(FromWatchStats, "stats", ORVEL_FIELD(visible, "visible", required))
};

struct FromWatchWindow {
  WindowRect rect;
  ORVEL_WIRE_KIND(FromWatchWindow, "window", ORVEL_FIELD(rect, "rect", required))
};

// "user", "no_picture", "eof", "stop", "failed"; "ended" from the in-app viewer only.
struct FromWatchClosed {
  std::string reason;
  ORVEL_WIRE_KIND(FromWatchClosed, "closed", ORVEL_FIELD(reason, "reason", required))
};

// Receive statistics of the last interval; the counts add up over lines.
struct FromWatchNet {
  std::uint64_t packets{};
  std::uint64_t lost{};
  std::uint32_t nacks{};
  std::uint32_t plis{};
  float jitterMs{};
  std::uint64_t afterGap{};
  std::uint32_t windowLagMs{};
  std::uint32_t windowHandleMs{};
  std::optional<float> bufferMs;
  std::optional<std::string> network;
  std::optional<std::string> relay;  // "udp", "tcp" or "tls"
  std::optional<std::string> route;  // "host", "srflx", "prflx" or "relay"
  std::optional<float> rttMs;

  // The helper writes the facts that may be missing right after the jitter, the last three
  // counts at the end.
  ORVEL_WIRE_KIND(FromWatchNet, "net",  //
                  ORVEL_FIELD(packets, "packets", required), ORVEL_FIELD(lost, "lost", required),
                  ORVEL_FIELD(nacks, "nacks", required), ORVEL_FIELD(plis, "plis", required),
                  ORVEL_FIELD(jitterMs, "jitter_ms", required),
                  ORVEL_FIELD(afterGap, "after_gap", required).inLinesAt(10),
                  ORVEL_FIELD(windowLagMs, "window_lag_ms", required).inLinesAt(11),
                  ORVEL_FIELD(windowHandleMs, "window_handle_ms", required).inLinesAt(12),
                  ORVEL_FIELD(bufferMs, "buffer_ms", optional).inLinesAt(5),
                  ORVEL_FIELD(network, "network", optional).inLinesAt(9),
                  ORVEL_FIELD(relay, "relay", optional).inLinesAt(8),
                  ORVEL_FIELD(route, "route", optional).inLinesAt(7),
                  ORVEL_FIELD(rttMs, "rtt_ms", optional).inLinesAt(6))
};

using FromWatchUnknown = UnknownKind<"FromWatchUnknown">;
using FromWatch = std::variant<FromWatchStatus, FromWatchVolume, FromWatchStats, FromWatchWindow,
                               FromWatchClosed, FromWatchNet, FromWatchUnknown>;
template <>
struct WireUnion<FromWatch> {
  static constexpr std::string_view name = "FromWatch";
};

}  // namespace orvel::proto
