/*
 * Builds the outgoing JSON lines by appending members to a JsonLine in a fixed order and then
 * taking its text. Union messages go through writeUnion, which finds the active kind, and
 * envelope, which wraps the members added by the matching writePayload overload. The probe and the
 * source list are plain objects without an envelope. A value that has no wire form raises
 * std::invalid_argument, and since the line under construction is local, no partial text gets out.
 */
#include "line_writer.hpp"

#include <stdexcept>

#include "json_line.hpp"

namespace orvel::stream {
namespace {

using namespace proto;

// Reals of the lines are 32-bit: written as the float they stand for.
float f32(double value) {
  return static_cast<float>(value);
}

// Searches the member table of the enum for the value. Whatever is not listed there throws, so a
// new enumerator cannot be sent until its table has a spelling for it.
template <class E>
std::string_view spelling(E value) {
  for (const auto& member : WireEnum<E>::members) {
    if (member.value == value) return member.wire;
  }
  throw std::invalid_argument(std::string(WireEnum<E>::name) + ".unknown is never sent");
}

// Writes a complete value, so the caller must have written the key just before.
void writeRect(JsonLine& out, const WindowRect& rect) {
  out.openObject()
      .key("x")
      .integer(rect.x)
      .key("y")
      .integer(rect.y)
      .key("width")
      .integer(rect.width)
      .key("height")
      .integer(rect.height)
      .closeObject();
}

// An empty list still gives an array, [], so the member keeps its type for the reader.
void writeCodecs(JsonLine& out, const std::vector<VideoCodec>& codecs) {
  out.openArray();
  for (const auto codec : codecs) out.string(spelling(codec));
  out.closeArray();
}

// {"t":tag,"d":{...}}: `payload` writes the members of the payload object.
template <class Payload>
std::string envelope(std::string_view tag, Payload&& payload) {
  JsonLine out;
  out.openObject().key("t").string(tag).key("d").openObject();
  // The callback adds only keys and values; both pairs of braces are opened and closed here. A
  // closed message comes out as {"t":tag,"d":{"reason":"..."}}.
  payload(out);
  out.closeObject().closeObject();
  return out.take();
}

void writePayload(JsonLine& out, const FromLiveState& m) {
  // The key is written before the test, so "reason" is always present and an empty optional shows
  // as null.
  out.key("state").string(spelling(m.state)).key("reason");
  if (m.reason) {
    out.string(*m.reason);
  } else {
    out.null();
  }
}

void writePayload(JsonLine& out, const FromLiveStats& m) {
  out.key("codec").string(spelling(m.codec));
  out.key("width").integer(m.width).key("height").integer(m.height);
  out.key("fps").real(f32(m.fps));
  out.key("kbps").integer(m.kbps).key("target_kbps").integer(m.targetKbps);
  out.key("keyframes").integer(m.keyframes);
  out.key("game_audio").boolean(m.gameAudio);
  // Unlike "reason" of the state line, an empty encoder drops the member together with its key.
  if (m.encoder) out.key("encoder").string(spelling(*m.encoder));
}

void writePayload(JsonLine& out, const FromLiveError& m) {
  out.key("message").string(m.message);
}

void writePayload(JsonLine& out, const FromWatchStatus& m) {
  out.key("width").integer(m.width).key("height").integer(m.height);
  out.key("fps").real(f32(m.fps)).key("kbps").integer(m.kbps);
  // Two treatments of an empty optional in one payload: "codec" stays with null, while "decoder"
  // below is left out.
  out.key("codec");
  if (m.codec) {
    out.string(spelling(*m.codec));
  } else {
    out.null();
  }
  out.key("frames").integer(m.frames).key("freezes").integer(m.freezes);
  if (m.decoder) out.key("decoder").string(spelling(*m.decoder));
}

void writePayload(JsonLine& out, const FromWatchVolume& m) {
  out.key("volume").real(f32(m.volume));
}

void writePayload(JsonLine& out, const FromWatchStats& m) {
  out.key("visible").boolean(m.visible);
}

void writePayload(JsonLine& out, const FromWatchWindow& m) {
  out.key("rect");
  writeRect(out, m.rect);
}

void writePayload(JsonLine& out, const FromWatchClosed& m) {
  out.key("reason").string(m.reason);
}

void writePayload(JsonLine& out, const FromWatchNet& m) {
  out.key("packets").integer(m.packets).key("lost").integer(m.lost);
  out.key("nacks").integer(m.nacks).key("plis").integer(m.plis);
  out.key("jitter_ms").real(f32(m.jitterMs));
  // Each of these five is dropped on its own when empty, and the rest keep their order. With only
  // rttMs set, "rtt_ms" directly follows "jitter_ms" and "after_gap" comes next.
  if (m.bufferMs) out.key("buffer_ms").real(f32(*m.bufferMs));
  if (m.rttMs) out.key("rtt_ms").real(f32(*m.rttMs));
  if (m.route) out.key("route").string(*m.route);
  if (m.relay) out.key("relay").string(*m.relay);
  if (m.network) out.key("network").string(*m.network);
  out.key("after_gap").integer(m.afterGap);
  out.key("window_lag_ms").integer(m.windowLagMs);
  out.key("window_handle_ms").integer(m.windowHandleMs);
}

// The test on the kind is made at compile time, so a new kind that satisfies UnionKind does not
// build until a writePayload overload accepts it. Other alternatives compile, but throw when sent.
template <class Union>
std::string writeUnion(const Union& message) {
  return std::visit(
      [](const auto& kind) -> std::string {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (UnionKind<K>) {
          // The static type of `kind` selects the overload, and the tag comes from that same type,
          // so tag and payload cannot disagree.
          return envelope(K::kTag, [&](JsonLine& out) { writePayload(out, kind); });
        } else {
          throw std::invalid_argument("an unknown kind is never sent");
        }
      },
      message);
}

}  // namespace

std::string write_from_live(const FromLive& message) {
  return writeUnion(message);
}

std::string write_from_watch(const FromWatch& message) {
  return writeUnion(message);
}

// With no codecs and x264 false the result is {"encoders":[],"decoders":[]}: the lists stay, while
// "x264" appears only as true.
std::string write_probe(const Probe& probe) {
  JsonLine out;
  out.openObject().key("encoders");
  writeCodecs(out, probe.encoders);
  out.key("decoders");
  writeCodecs(out, probe.decoders);
  if (probe.x264) out.key("x264").boolean(true);
  out.closeObject();
  return out.take();
}

// One object per source, in the order of the list; an empty list gives {"sources":[]}. A source
// without `exe` carries null, one without a thumbnail lacks that member.
std::string write_source_list(const SourceList& list) {
  JsonLine out;
  out.openObject().key("sources").openArray();
  for (const auto& source : list.sources) {
    out.openObject();
    out.key("id").string(source.id);
    out.key("kind").string(spelling(source.kind));
    out.key("title").string(source.title);
    out.key("exe");
    if (source.exe) {
      out.string(*source.exe);
    } else {
      out.null();
    }
    out.key("width").integer(source.width).key("height").integer(source.height);
    out.key("detected").boolean(source.detected);
    if (source.thumbnail) out.key("thumbnail").string(*source.thumbnail);
    out.closeObject();
  }
  out.closeArray().closeObject();
  return out.take();
}

}  // namespace orvel::stream
