// The rules every wire record, enum and union follows, shown on small records of their own.

#include <gtest/gtest.h>

#include "proto/chat_records.hpp"
#include "proto/wire_union.hpp"

namespace orvel::proto {
namespace {

// Checks how the shared wire rules read, write, compare, hash and print records, using small types
// declared here. Sample covers the forms of a plain record's fields, while Join, Typing, Ready and
// Stop are tagged kinds that TestMsg joins with a fallback for unknown tags. JSON text goes
// through parse into Sample::fromJson or readUnion, and errors are compared as exact strings.
// Writing is compared as dumped text, so the order of the declared fields is part of what is
// checked.
struct Sample {
  std::int64_t count{};
  double ratio{};
  bool flag{};
  std::string label;
  std::vector<std::int64_t> tags;
  std::optional<std::vector<std::string>> features;  // nullable: present means supported
  std::optional<std::string> note;
  std::optional<UserStatus> status;
  std::string token;
  std::vector<std::vector<std::int64_t>> grid;

  // The order here sets the key order in written text and also which error wins: when count and
  // ratio are both wrong, only count is reported. The two required fields are written even at
  // zero; the optional ones disappear while they hold their default.
  ORVEL_WIRE_RECORD(Sample,  //
                    ORVEL_FIELD(count, "count", required),
                    ORVEL_FIELD(ratio, "ratio", required),
                    ORVEL_FIELD(flag, "flag", optional),
                    ORVEL_FIELD(label, "label", optional),
                    ORVEL_FIELD(tags, "tags", optional),
                    ORVEL_FIELD(features, "features", optional),
                    ORVEL_FIELD(note, "note", optional),
                    ORVEL_FIELD(status, "status", optional),
                    ORVEL_FIELD(token, "token", optional),
                    ORVEL_FIELD(grid, "grid", optional))
};

struct Join {
  std::int64_t channelId{};
  // This initializer is what goes on the wire, since reading skips a constant field and writing
  // copies whatever the member holds.
  bool livekit = true;
  bool resume{};

  ORVEL_WIRE_KIND(Join, "join",  //
                  ORVEL_FIELD(channelId, "channel_id", required),
                  ORVEL_FIELD(livekit, "livekit", constant),
                  ORVEL_FIELD(resume, "resume", optional))
};

struct Typing {
  std::int64_t channelId{};
  ORVEL_WIRE_KIND(Typing, "typing", ORVEL_FIELD(channelId, "channel_id", required))
};

// With optional fields only, a default Ready still writes an empty "d" object. Stop declares no
// fields at all, so its frame has no "d".
struct Ready {
  std::string version;
  std::vector<User> users;
  ORVEL_WIRE_KIND(Ready, "ready",  //
                  ORVEL_FIELD(version, "version", optional),
                  ORVEL_FIELD(users, "users", optional))
};

struct Stop {
  ORVEL_WIRE_KIND(Stop, "stop")
};

using TestMsgUnknown = UnknownKind<"TestMsgUnknown">;
using TestMsg = std::variant<Join, Typing, Ready, Stop, TestMsgUnknown>;

}  // namespace

// A specialization must be declared in a namespace that encloses the primary template, so the
// unnamed namespace is closed before it and reopened after. It also has to come before the first
// use of readUnion<TestMsg>.
template <>
struct WireUnion<TestMsg> {
  static constexpr std::string_view name = "TestMsg";
};

namespace {

Json parse(std::string_view text) { return Json::parse(text); }

// Returns the text of the FormatError, or "no error" when the frame reads, so a frame that is
// wrongly accepted shows up as a plain text difference. A bare TypeMismatch is not caught here,
// because it is a sibling of FormatError under std::runtime_error, and would fail the test by
// escaping.
std::string formatErrorOf(std::string_view text) {
  try {
    readUnion<TestMsg>(parse(text));
  } catch (const FormatError& e) {
    EXPECT_EQ(e.frame(), parse(text)) << "the error carries the whole frame";
    return e.what();
  }
  return "no error";
}

TEST(UnionFraming, ReadsEachKindByItsTag) {
  EXPECT_EQ(readUnion<TestMsg>(parse(R"({"t":"typing","d":{"channel_id":4}})")),
            TestMsg(Typing{4}));
  EXPECT_EQ(readUnion<TestMsg>(parse(R"({"t":"stop","d":5})")), TestMsg(Stop{}))
      << "a kind without fields ignores whatever \"d\" holds";
  // payloadObject gives an empty object for a null "d", so both sides end up with default fields.
  EXPECT_EQ(readUnion<TestMsg>(parse(R"({"t":"ready","d":null})")),
            readUnion<TestMsg>(parse(R"({"t":"ready","d":{}})")));
  EXPECT_EQ(readUnion<TestMsg>(parse(R"({"t":"ready"})")), TestMsg(Ready{}));
  EXPECT_EQ(readUnion<TestMsg>(parse(R"({"t":"Ready","d":{"x":1}})")),
            TestMsg(TestMsgUnknown{"Ready"}))
      << "tags are case-sensitive";
}

TEST(UnionFraming, RefusedFramesNameTheirFault) {
  struct Case {
    const char* frame;
    const char* error;
  };
  // Paths are built from the inside out. In the last case the bad id starts as "id", becomes
  // "[1].id" in the list reader and "users[1].id" in the field reader, and the frame's own prefix
  // comes first in the final text.
  const Case cases[] = {
      {R"({"t":7})", "TestMsg frame without a string tag"},
      {R"({})", "TestMsg frame without a string tag"},
      {R"({"t":null,"d":{}})", "TestMsg frame without a string tag"},
      {R"([1,2])", "TestMsg frame without a string tag"},
      {R"({"t":"typing"})", "bad typing frame: channel_id: required key is missing"},
      {R"({"t":"typing","d":{"channel_id":"4"}})",
       "bad typing frame: channel_id: expected an integer, found a string"},
      {R"({"t":"ready","d":[]})", "bad ready frame: d: expected an object, found an array"},
      {R"({"t":"ready","d":{"users":[{"id":1,"username":"a"},{"id":2.5,"username":"b"}]}})",
       "bad ready frame: users[1].id: expected an integer, found a number with a fraction or "
       "exponent"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatErrorOf(c.frame), c.error) << c.frame;
}

TEST(UnionFraming, WritesTagFirstAndLeavesOutEmptyPayloads) {
  struct Case {
    TestMsg message;
    const char* text;
  };
  const Case cases[] = {
      {Typing{4}, R"({"t":"typing","d":{"channel_id":4}})"},
      {Stop{}, R"({"t":"stop"})"},
      {Ready{}, R"({"t":"ready","d":{}})"},
      {Join{.channelId = 9}, R"({"t":"join","d":{"channel_id":9,"livekit":true}})"},
      {Join{.channelId = 9, .resume = true},
       R"({"t":"join","d":{"channel_id":9,"livekit":true,"resume":true}})"},
      {TestMsgUnknown{"later"}, R"({"t":"later"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(toJson(c.message).dump(), c.text);
  // The member function writes the whole frame too, not just the payload, because toJson picks
  // writeFrame for any record with a kTag.
  EXPECT_EQ(Typing{4}.toJson().dump(), R"({"t":"typing","d":{"channel_id":4}})");
}

TEST(UnionFraming, ConstantFieldsAreNeverRead) {
  // The frame says false, yet the member stays true: readField returns for a constant before it
  // looks at the object.
  const auto join = readUnion<TestMsg>(parse(R"({"t":"join","d":{"channel_id":1,"livekit":false}})"));
  EXPECT_TRUE(std::get<Join>(join).livekit);
  EXPECT_NE(TestMsg(Join{.channelId = 1}), TestMsg(Join{.channelId = 1, .resume = true}));
}

TEST(RecordReading, FieldKindsAreStrict) {
  struct Case {
    const char* object;
    const char* error;  // empty: reads
  };
  // 9223372036854775807 is the largest signed 64-bit value. One more still parses as an unsigned
  // number, so it is refused with the wording for integers out of range. 12.0 and 1e2 are whole in
  // value, but the parser stores them as floating point, which the integer reader rejects. The
  // final case fails before any field is looked up, so its text has no path.
  const Case cases[] = {
      {R"({"count":12,"ratio":1})", ""},
      {R"({"count":-9223372036854775808,"ratio":0})", ""},
      {R"({"count":9223372036854775807,"ratio":0})", ""},
      {R"({"count":9223372036854775808,"ratio":0})",
       "count: expected an integer, found an integer beyond the 64-bit range"},
      {R"({"count":12.0,"ratio":1})",
       "count: expected an integer, found a number with a fraction or exponent"},
      {R"({"count":1e2,"ratio":1})",
       "count: expected an integer, found a number with a fraction or exponent"},
      {R"({"count":"12","ratio":1})", "count: expected an integer, found a string"},
      {R"({"count":null,"ratio":1})", "count: expected an integer, found null"},
      {R"({"ratio":1})", "count: required key is missing"},
      {R"({"count":1,"ratio":"1.5"})", "ratio: expected a number, found a string"},
      {R"({"count":1,"ratio":1,"flag":null})", ""},
      {R"({"count":1,"ratio":1,"flag":"yes"})", "flag: expected a bool, found a string"},
      {R"({"count":1,"ratio":1,"flag":1})", "flag: expected a bool, found an integer"},
      {R"({"count":1,"ratio":1,"label":false})", "label: expected a string, found a bool"},
      {R"({"count":1,"ratio":1,"tags":[1,"2"]})", "tags[1]: expected an integer, found a string"},
      {R"({"count":1,"ratio":1,"tags":{}})", "tags: expected an array, found an object"},
      {R"({"count":1,"ratio":1,"status":3})", "status: expected a string, found an integer"},
      {R"({"count":1,"ratio":1,"grid":[[1],[2,null]]})",
       "grid[1][1]: expected an integer, found null"},
      {R"({"count":"x","ratio":"y"})", "count: expected an integer, found a string"},
      {R"([])", "expected an object, found an array"},
  };
  for (const auto& c : cases) {
    // Stays empty when reading succeeds, which matches the empty text in the table.
    std::string error;
    try {
      Sample::fromJson(parse(c.object));
    } catch (const TypeMismatch& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error) << c.object;
  }
}

TEST(RecordReading, DefaultsAndConversions) {
  // A null optional key counts as absent, like features, which is not in the text at all. The
  // integer 12 is accepted for a double, and the undeclared "extra" is passed over.
  const auto sample = Sample::fromJson(parse(
      R"({"count":1,"ratio":12,"flag":null,"label":null,"tags":null,"note":null,"extra":{"x":[1]}})"));
  EXPECT_EQ(sample.ratio, 12.0);
  EXPECT_FALSE(sample.flag);
  EXPECT_EQ(sample.label, "");
  EXPECT_TRUE(sample.tags.empty());
  EXPECT_FALSE(sample.features.has_value());
  EXPECT_FALSE(sample.note.has_value());

  // An unrecognised status text does not fail the read; it fills the optional with the unknown
  // member.
  const auto unknownStatus = Sample::fromJson(parse(R"({"count":1,"ratio":0,"status":"busy"})"));
  EXPECT_EQ(unknownStatus.status, UserStatus::unknown);
  // The optional holds a value, so the writer does not skip it and goes on to wireText, which
  // finds no text for unknown and throws.
  try {
    unknownStatus.toJson();
    FAIL() << "an unknown member was written";
  } catch (const StateError& e) {
    EXPECT_STREQ(e.what(), "UserStatus.unknown is never sent");
  }
}

TEST(RecordReading, UnknownKeysAreIgnoredAtEveryDepth) {
  // Undeclared keys sit in the frame, the payload and the nested user. Records look up their
  // declared keys instead of walking the object, so extras are never visited.
  const auto ready = readUnion<TestMsg>(parse(
      R"({"t":"ready","x":1,"d":{"users":[{"id":1,"username":"a","admin":true}],"more":null}})"));
  EXPECT_EQ(ready, TestMsg(Ready{.users = {User{1, "a"}}}));
}

TEST(RecordWriting, OptionalKeysAreLeftOutWhileDefault) {
  struct Case {
    Sample sample;
    const char* text;
  };
  // For std::optional fields the default is having no value, not an empty one. An empty features
  // list is therefore written as [] and an empty note as "", while an empty label or tags is left
  // out.
  const Case cases[] = {
      {Sample{.count = 1}, R"({"count":1,"ratio":0.0})"},
      {Sample{.count = 1, .ratio = 0.5, .flag = true, .label = "x", .tags = {3}},
       R"({"count":1,"ratio":0.5,"flag":true,"label":"x","tags":[3]})"},
      {Sample{.count = 1, .features = std::vector<std::string>{}},
       R"({"count":1,"ratio":0.0,"features":[]})"},
      {Sample{.count = 1, .note = "", .status = UserStatus::dnd},
       R"({"count":1,"ratio":0.0,"note":"","status":"dnd"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.sample.toJson().dump(), c.text);
    EXPECT_EQ(Sample::fromJson(parse(c.text)), c.sample) << "written then read back";
  }
}

TEST(RecordValues, EqualityAndHashAreDeep) {
  const Sample a{.count = 1, .tags = {1, 2}, .grid = {{1}, {2, 3}}};
  Sample b = a;
  b.tags = std::vector<std::int64_t>{1, 2};  // equal elements, another list
  EXPECT_EQ(a, b);
  EXPECT_EQ(std::hash<Sample>{}(a), std::hash<Sample>{}(b));

  Sample reordered = a;
  reordered.tags = {2, 1};
  EXPECT_NE(a, reordered);
  // hashCombine folds elements in sequence, so swapping 1 and 2 changes the result for this pair.
  EXPECT_NE(std::hash<Sample>{}(a), std::hash<Sample>{}(reordered));

  Sample deeper = a;
  deeper.grid = {{1}, {2, 4}};
  EXPECT_NE(a, deeper);

  EXPECT_EQ(Stop{}, Stop{});
  // With no fields to fold in, the hash is just the seed, taken from the record's name.
  EXPECT_EQ(std::hash<Stop>{}(Stop{}), std::hash<std::string_view>{}("Stop"));
  EXPECT_NE(std::hash<Typing>{}(Typing{1}), std::hash<Typing>{}(Typing{2}));
}

TEST(RecordValues, PrintableFormHidesSecrets) {
  // Empty optionals print as null, while an empty label prints nothing after its colon. Redaction
  // goes by the field's name, so the token's value is never consulted.
  EXPECT_EQ(toString(Sample{.count = 3, .ratio = 0.25, .tags = {1, 2}, .token = "s3cr3t"}),
            "Sample(count: 3, ratio: 0.25, flag: false, label: , tags: [1, 2], features: null, "
            "note: null, status: null, token: <redacted>, grid: [])");
  EXPECT_NE(toString(Sample{}).find("token: <redacted>"), std::string::npos)
      << "also when the token is empty";
  EXPECT_EQ(toString(Ready{.users = {User{1, "ann"}}}), "Ready(version: , users: [User(id: 1, username: ann)])");
  EXPECT_EQ(toString(Stop{}), "Stop()");
  EXPECT_EQ(toString(TestMsg(TestMsgUnknown{"later"})), "TestMsgUnknown(later)");
  EXPECT_EQ(toString(UserStatus::away), "UserStatus.away");
  EXPECT_EQ(toString(UserStatus::unknown), "UserStatus.unknown");
  // Printing uses the member name channelId rather than the key channel_id, and shows fields that
  // writing would leave out, such as a false resume.
  EXPECT_EQ(toString(Join{.channelId = 2}), "Join(channelId: 2, livekit: true, resume: false)");
}

}  // namespace
}  // namespace orvel::proto
