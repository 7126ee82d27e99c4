/*
 * Reads one JSON line into a ToLive or ToWatch message, or into a refusal. Each entry point passes
 * a table of tags to parseEnvelope, which finds "t" and "d" in either order and lets the reader
 * for that tag take the payload. The payload readers are themselves tables of fields, run by
 * readFields. They share a cursor passed by reference, so a callback has to consume the value of
 * its member before it returns. Errors travel as RefusalError and become the returned refusal in
 * parseEnvelope.
 */
#include "line_reader.hpp"

#include <array>
#include <optional>
#include <string>

namespace orvel::stream {
namespace {

using proto::StreamDecoder;
using proto::StreamEncoder;
using proto::StreamQuality;
using proto::VideoCodec;
using proto::WindowRect;

// One field of a payload object: its member name, whether it must be present, and how its
// value is read into the record under construction.
template <class Record>
struct FieldRule {
  std::string_view key;
  bool required;
  // A plain function pointer, so the rule tables can be constexpr; the lambdas in them must
  // therefore capture nothing.
  void (*read)(JsonCursor&, Record&);
};

// Reads an object by `rules`: members matched by exact name, unknown ones read and dropped, a
// repeated one refused; then the first missing required field, in declaration order, refuses.
template <class Record, std::size_t N>
Record readFields(JsonCursor& cursor, const std::array<FieldRule<Record>, N>& rules) {
  // Value-initialised, so an optional field whose member is absent keeps the default of its record
  // type.
  Record record{};
  std::array<bool, N> seen{};
  cursor.readObject([&](std::string_view key, std::size_t keyOffset) {
    for (std::size_t i = 0; i < N; ++i) {
      if (rules[i].key != key) continue;
      // Checked before reading, so a second occurrence never overwrites the value already stored.
      if (seen[i]) {
        cursor.refuse(RefusalCategory::data, "repeated member " + std::string(key), keyOffset);
      }
      seen[i] = true;
      rules[i].read(cursor, record);
      return;
    }
    cursor.skipValue();
  });
  // Runs only once the object has closed, because members may come in any order. For {} as a
  // quality, max_height is passed over as optional and fps is the one reported, although max_kbps
  // is missing too.
  for (std::size_t i = 0; i < N; ++i) {
    if (!seen[i] && rules[i].required) {
      cursor.refuse(RefusalCategory::data, "missing member " + std::string(rules[i].key),
                    cursor.lastObjectEnd());
    }
  }
  return record;
}

// The position in these three tables carries the meaning: the readers below map index 0 to the
// first enumerator and any other index to the second. A third spelling therefore needs a change in
// its reader as well, or it would be taken for the second.
constexpr std::array<std::string_view, 2> kCodecs{"h264", "av1"};
constexpr std::array<std::string_view, 2> kEncoders{"auto", "x264"};
constexpr std::array<std::string_view, 2> kDecoders{"auto", "cpu"};

VideoCodec readCodec(JsonCursor& c) {
  return c.readSpelling(kCodecs, "codec") == 0 ? VideoCodec::h264 : VideoCodec::av1;
}

// Null gives an empty optional and stays distinct from "auto", unlike in readDecoder, where both
// end as auto_.
std::optional<StreamEncoder> readEncoder(JsonCursor& c) {
  if (c.takeNull()) return std::nullopt;
  return c.readSpelling(kEncoders, "encoder") == 0 ? StreamEncoder::auto_ : StreamEncoder::x264;
}

// Called only when the member is present; readHello settles the absent case after its fields are
// read.
StreamDecoder readDecoder(JsonCursor& c) {
  // None (absent or null) is taken as the automatic choice.
  if (c.takeNull()) return StreamDecoder::auto_;
  return c.readSpelling(kDecoders, "decoder") == 0 ? StreamDecoder::auto_ : StreamDecoder::cpu;
}

// 32-bit reals kept as the wider number the records hold, without widening noise.
double readReal(JsonCursor& c) {
  return static_cast<double>(c.readF32());
}

StreamQuality readQuality(JsonCursor& c) {
  static constexpr std::array<FieldRule<StreamQuality>, 3> kRules{{
      {"max_height", false,
       [](JsonCursor& c, StreamQuality& q) {
         // Null has the same outcome as an absent member: maxHeight keeps its initial value.
         if (c.takeNull()) return;
         q.maxHeight = c.readU32();
       }},
      {"fps", true, [](JsonCursor& c, StreamQuality& q) { q.fps = c.readU32(); }},
      {"max_kbps", true, [](JsonCursor& c, StreamQuality& q) { q.maxKbps = c.readU32(); }},
  }};
  return readFields(c, kRules);
}

// The position is read as signed and the size as unsigned, so a window left of or above the
// origin, such as x = -200, can be expressed. All four members are required once the object is
// given.
WindowRect readWindowRect(JsonCursor& c) {
  static constexpr std::array<FieldRule<WindowRect>, 4> kRules{{
      {"x", true, [](JsonCursor& c, WindowRect& r) { r.x = c.readI32(); }},
      {"y", true, [](JsonCursor& c, WindowRect& r) { r.y = c.readI32(); }},
      {"width", true, [](JsonCursor& c, WindowRect& r) { r.width = c.readU32(); }},
      {"height", true, [](JsonCursor& c, WindowRect& r) { r.height = c.readU32(); }},
  }};
  return readFields(c, kRules);
}

// --- ToLive payloads -----------------------------------------------------------------------

proto::ToLive readStart(JsonCursor& c) {
  using R = proto::ToLiveStart;
  static constexpr std::array<FieldRule<R>, 7> kRules{{
      {"url", true, [](JsonCursor& c, R& r) { r.url = c.readString(); }},
      {"token", true, [](JsonCursor& c, R& r) { r.token = c.readString(); }},
      {"source", true, [](JsonCursor& c, R& r) { r.source = c.readString(); }},
      {"quality", true, [](JsonCursor& c, R& r) { r.quality = readQuality(c); }},
      {"codec", true, [](JsonCursor& c, R& r) { r.codec = readCodec(c); }},
      {"game_audio", true, [](JsonCursor& c, R& r) { r.gameAudio = c.readBool(); }},
      {"encoder", false, [](JsonCursor& c, R& r) { r.encoder = readEncoder(c); }},
  }};
  // The filled record converts to the ToLive variant on return, which gives the payload readers
  // the common signature that TagRule needs.
  return readFields(c, kRules);
}

proto::ToLive readQualityChange(JsonCursor& c) {
  using R = proto::ToLiveQuality;
  static constexpr std::array<FieldRule<R>, 1> kRules{{
      {"quality", true, [](JsonCursor& c, R& r) { r.quality = readQuality(c); }},
  }};
  return readFields(c, kRules);
}

proto::ToLive readCodecChange(JsonCursor& c) {
  using R = proto::ToLiveCodec;
  static constexpr std::array<FieldRule<R>, 1> kRules{{
      {"codec", true, [](JsonCursor& c, R& r) { r.codec = readCodec(c); }},
  }};
  return readFields(c, kRules);
}

proto::ToLive readGameAudio(JsonCursor& c) {
  using R = proto::ToLiveGameAudio;
  static constexpr std::array<FieldRule<R>, 1> kRules{{
      {"on", true, [](JsonCursor& c, R& r) { r.on_ = c.readBool(); }},
  }};
  return readFields(c, kRules);
}

// --- ToWatch payloads ----------------------------------------------------------------------

proto::ToWatch readHello(JsonCursor& c) {
  using R = proto::ToWatchHello;
  static constexpr std::array<FieldRule<R>, 9> kRules{{
      {"url", true, [](JsonCursor& c, R& r) { r.url = c.readString(); }},
      {"token", true, [](JsonCursor& c, R& r) { r.token = c.readString(); }},
      {"streamer", true, [](JsonCursor& c, R& r) { r.streamer = c.readString(); }},
      {"title", true, [](JsonCursor& c, R& r) { r.title = c.readString(); }},
      {"window", false,
       [](JsonCursor& c, R& r) {
         // A null window leaves the field as it was initialised, just as leaving the member out
         // does.
         if (c.takeNull()) return;
         r.window = readWindowRect(c);
       }},
      {"fullscreen", true, [](JsonCursor& c, R& r) { r.fullscreen = c.readBool(); }},
      {"show_stats", true, [](JsonCursor& c, R& r) { r.showStats = c.readBool(); }},
      {"volume", true, [](JsonCursor& c, R& r) { r.volume = readReal(c); }},
      {"decoder", false, [](JsonCursor& c, R& r) { r.decoder = readDecoder(c); }},
  }};
  // Kept as the concrete record rather than the variant, so that the decoder can still be adjusted
  // below.
  auto hello = readFields(c, kRules);
  // An absent "decoder" never runs readDecoder, so the field may still hold unknown here. It
  // becomes auto_, which makes absent, null and "auto" arrive as the same value.
  if (hello.decoder == StreamDecoder::unknown) hello.decoder = StreamDecoder::auto_;
  return hello;
}

proto::ToWatch readPrefs(JsonCursor& c) {
  using R = proto::ToWatchPrefs;
  static constexpr std::array<FieldRule<R>, 2> kRules{{
      {"show_stats", true, [](JsonCursor& c, R& r) { r.showStats = c.readBool(); }},
      {"volume", true, [](JsonCursor& c, R& r) { r.volume = readReal(c); }},
  }};
  return readFields(c, kRules);
}

// --- The envelope --------------------------------------------------------------------------

// One tag of a message: a payload reader, or (for a tag without payload) the message itself.
template <class Message>
struct TagRule {
  std::string_view tag;
  Message (*readPayload)(JsonCursor&);
  // Each row of the tables below sets exactly one of the two pointers. readPayload and
  // parseEnvelope depend on this: they call bare without a check when there is no payload reader.
  Message (*bare)();
};

// Works the same on the cursor of the line and on a held one, so a payload gets identical checks
// whether it came after or before its tag.
template <class Message>
Message readPayload(JsonCursor& c, const TagRule<Message>& rule) {
  if (rule.readPayload) return rule.readPayload(c);
  // A tag without payload takes "d" only as null; an empty object is refused too.
  if (!c.takeNull()) c.refuseWrongType("null");
  return rule.bare();
}

// Goes through the members once. With {"d":null,"t":"stop"} the payload comes first: its place is
// held and the main cursor skips it, then "t" selects the rule and the held cursor reads the null.
// With the members swapped, the payload is read in place and nothing is held.
template <class Message, std::size_t N>
LineParse<Message> parseEnvelope(std::string_view line,
                                 const std::array<TagRule<Message>, N>& rules) {
  // Same order as `rules`, since the index found among the tags is used directly to pick the rule.
  std::array<std::string_view, N> tags{};
  for (std::size_t i = 0; i < N; ++i) tags[i] = rules[i].tag;
  try {
    JsonCursor c(line);
    // Also serves as the mark that "t" was seen: null means no tag so far.
    const TagRule<Message>* rule = nullptr;
    std::optional<Message> message;
    // Kept apart from `message`, which is still empty after a payload that came before its tag;
    // testing `message` would let a second "d" through in that case.
    bool payloadSeen = false;
    // A payload met before the tag: where it starts, read once the tag is known.
    std::optional<JsonCursor> held;
    c.readObject([&](std::string_view key, std::size_t keyOffset) {
      if (key == "t") {
        if (rule) c.refuse(RefusalCategory::data, "repeated member t", keyOffset);
        rule = &rules[c.readSpelling(tags, "tag")];
        // The rule is set by now, so the waiting payload can be read. The main cursor has already
        // passed it and is not moved by this.
        if (held) {
          message = readPayload<Message>(*held, *rule);
          held.reset();
        }
      } else if (key == "d") {
        if (payloadSeen) c.refuse(RefusalCategory::data, "repeated member d", keyOffset);
        payloadSeen = true;
        if (rule) {
          message = readPayload<Message>(c, *rule);
        } else {
          c.peekValue();
          // The offset has to be taken before skipValue moves past the payload. The depth budget
          // goes along so that reading the payload later works with the nesting allowance that
          // applies here.
          held = c.at(c.offset(), c.depthBudget());
          c.skipValue();
        }
      } else {
        c.skipValue();
      }
    });
    // Tested before the payload because the next step dereferences `rule`; this relies on refuse
    // not returning. An empty object {} is thus reported as missing "t", not "d".
    if (!rule) c.refuse(RefusalCategory::data, "missing member t", c.lastObjectEnd());
    if (!payloadSeen) {
      // Only a tag without payload may leave "d" out: {"t":"stop"} is accepted, while
      // {"t":"quality"} is refused.
      if (!rule->bare) c.refuse(RefusalCategory::data, "missing member d", c.lastObjectEnd());
      message = rule->bare();
    }
    // The envelope must be the whole line, so the cursor is checked for leftovers after the
    // closing brace.
    c.expectEnd();
    // Holds a value on every path that gets here: "d" was read in place, read from the held cursor
    // once "t" came, or replaced by the bare message.
    return std::move(*message);
  } catch (const RefusalError& error) {
    // Only refusals become a result; other exceptions, such as a failed allocation, pass on to the
    // caller.
    return error.refusal();
  }
}

}  // namespace

// A new tag needs a row with either a payload reader or a bare maker, and the array size raised to
// match.
LineParse<proto::ToLive> parse_to_live(std::string_view line) {
  using M = proto::ToLive;
  static constexpr std::array<TagRule<M>, 5> kRules{{
      {"start", readStart, nullptr},
      {"quality", readQualityChange, nullptr},
      {"codec", readCodecChange, nullptr},
      {"game_audio", readGameAudio, nullptr},
      {"stop", nullptr, [] { return M{proto::ToLiveStop{}}; }},
  }};
  return parseEnvelope(line, kRules);
}

// Three of the five tags carry no payload, so for them "d" may be null or left out.
LineParse<proto::ToWatch> parse_to_watch(std::string_view line) {
  using M = proto::ToWatch;
  static constexpr std::array<TagRule<M>, 5> kRules{{
      {"hello", readHello, nullptr},
      {"prefs", readPrefs, nullptr},
      {"ended", nullptr, [] { return M{proto::ToWatchEnded{}}; }},
      {"show", nullptr, [] { return M{proto::ToWatchShow{}}; }},
      {"stop", nullptr, [] { return M{proto::ToWatchStop{}}; }},
  }};
  return parseEnvelope(line, kRules);
}

}  // namespace orvel::stream
