// Server frames as the link reads them: what each kind keeps, how it prints, and how it compares.

#include "proto/server_frames.hpp"

#include <gtest/gtest.h>

#include "proto/json_text.hpp"

namespace orvel::proto {
namespace {

Json parse(std::string_view text) {
  return Json::parse(text);
}
// Reads a frame the way the link does, so unknown tags give a value and bad payloads throw
// FormatError.
ServerMsg read(std::string_view text) {
  return readUnion<ServerMsg>(parse(text));
}
std::string write(const ServerMsg& message) {
  return toJson(message).dump();
}

// A ready frame with its required keys, left open inside d. Whatever is added must close both
// objects.
constexpr std::string_view kReadyHead =
    R"({"t":"ready","d":{"proto_version":2,"me":{"id":1,"username":"a"},"channels":[],"online":[])";

// The tail is either just "}}" or a comma, more keys and then "}}". Any other kind of frame would
// make std::get throw.
ServerReady readReady(std::string_view tail) {
  return std::get<ServerReady>(read(std::string(kReadyHead) + std::string(tail)));
}

TEST(ServerFrames, OptionalKeysReadAsTheirDefaults) {
  // The null camera reads as its default, the same as no key.
  const auto state =
      read(R"({"t":"voice_state","d":{"user":1,"muted":true,"deafened":false,"camera":null}})");
  EXPECT_EQ(state, ServerMsg(ServerVoiceState{.user = 1, .muted = true}));
  // Camera is left out when it has its default, but deafened is written even though it is false,
  // because it is a required key.
  EXPECT_EQ(write(state), R"({"t":"voice_state","d":{"user":1,"muted":true,"deafened":false}})");

  EXPECT_EQ(read(R"({"t":"pinned","d":{"id":3,"channel_id":1,"pin":null}})"),
            ServerMsg(ServerPinned{.id = 3, .channelId = 1}));
  EXPECT_EQ(read(R"({"t":"voice_roster","d":{"channel_id":2,"members":[]}})"),
            ServerMsg(ServerVoiceRoster{.channelId = 2}));
  EXPECT_EQ(std::get<ServerStatus>(read(R"({"t":"status","d":{"user":2,"status":"busy"}})")).status,
            UserStatus::unknown);
  // The unknown vp9 stays in the list as unknown, so the number and order of the decoders are
  // kept.
  EXPECT_EQ(std::get<ServerStreamWatch>(
                read(R"({"t":"stream_watch","d":{"viewer":5,"decoders":["av1","vp9"]}})"))
                .decoders,
            (std::vector<VideoCodec>{VideoCodec::av1, VideoCodec::unknown}));
  // Extra keys are ignored both beside the tag and inside the payload, so a frame may gain keys
  // without breaking this reader.
  EXPECT_EQ(read(R"({"t":"typing","x":1,"d":{"channel_id":4,"user":9,"extra":[1]}})"),
            ServerMsg(ServerTyping{.channelId = 4, .user = 9}));
}

TEST(ServerFrames, ReadyKeepsAbsentListsApartFromEmptyOnes) {
  const auto bare = readReady("}}");
  EXPECT_FALSE(bare.admins.has_value());
  EXPECT_FALSE(bare.activities.has_value());
  EXPECT_FALSE(bare.profiles.has_value());
  EXPECT_FALSE(bare.statuses.has_value());
  EXPECT_FALSE(bare.streams.has_value());
  EXPECT_FALSE(bare.voiceBackend.has_value());
  // These lists are not optional, so an absent key simply reads as an empty list, and the
  // difference is lost for them.
  EXPECT_TRUE(bare.voice.empty() && bare.users.empty() && bare.ice.empty() &&
              bare.uploadTypes.empty());

  // An empty list counts as present, while a null voice_backend counts as absent.
  const auto empty = readReady(R"(,"admins":[],"voice_backend":null}})");
  ASSERT_TRUE(empty.admins.has_value());
  EXPECT_TRUE(empty.admins->empty());
  EXPECT_FALSE(empty.voiceBackend.has_value());
  EXPECT_NE(bare, empty);
  // The writer keeps the difference: the empty admins list is written, and the null voice_backend
  // is not.
  EXPECT_EQ(write(empty), std::string(kReadyHead) + R"(,"admins":[]}})");
}

TEST(ServerFrames, VoiceBackendIsTaggedInsideItsObject) {
  // The fields sit right beside kind, with no d around them, and the extra x is ignored.
  EXPECT_EQ(
      readReady(R"(,"voice_backend":{"kind":"livekit","url":"wss://m","x":1}}})").voiceBackend,
      VoiceBackend(VoiceBackendLivekit{"wss://m"}));
  // The mesh kind has no fields, so the url of the wrong type is never read and cannot fail the
  // frame.
  EXPECT_EQ(readReady(R"(,"voice_backend":{"kind":"mesh","url":5}}})").voiceBackend,
            VoiceBackend(VoiceBackendMesh{}));
  // Kinds are matched exactly as written, so a difference in case alone gives the unknown kind,
  // which keeps the text it saw.
  EXPECT_EQ(readReady(R"(,"voice_backend":{"kind":"LiveKit"}}})").voiceBackend,
            VoiceBackend(VoiceBackendUnknown{"LiveKit"}));

  struct Case {
    const char* tail;
    const char* error;
  };
  // The message names the inner union or kind, not the ready frame around it. A null is refused
  // for url because that field is required, unlike the optional ones above.
  const Case cases[] = {
      {R"(,"voice_backend":{}}})", "VoiceBackend frame without a string tag"},
      {R"(,"voice_backend":{"kind":1}}})", "VoiceBackend frame without a string tag"},
      {R"(,"voice_backend":{"kind":"livekit","url":null}}})",
       "bad livekit frame: url: expected a string, found null"},
  };
  for (const auto& c : cases) {
    const std::string text = std::string(kReadyHead) + c.tail;
    try {
      read(text);
      // Reached only when the bad frame was read. It records the failure and lets the loop go on
      // to the other cases.
      ADD_FAILURE() << "read: " << text;
    } catch (const FormatError& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
  EXPECT_EQ(toString(VoiceBackend(VoiceBackendUnknown{"sfu"})), "VoiceBackendUnknown(sfu)");
  EXPECT_EQ(toString(VoiceBackend(VoiceBackendMesh{})), "VoiceBackendMesh()");
  EXPECT_EQ(toString(VoiceBackend(VoiceBackendLivekit{"wss://m"})),
            "VoiceBackendLivekit(url: wss://m)");
}

TEST(ServerFrames, UnknownTagsKeepTheirPayload) {
  // Unlike the unknown helper lines, which keep only their tag, an unknown server frame keeps its
  // payload and can be written back in full.
  const auto unknown = read(R"({"t":"later","d":{"b":[1,{"c":null}],"a":2}})");
  const auto& kept = std::get<ServerUnknown>(unknown);
  EXPECT_EQ(kept.t, "later");
  ASSERT_TRUE(kept.payload.has_value());
  EXPECT_EQ(write(unknown), R"({"t":"later","d":{"b":[1,{"c":null}],"a":2}})");
  // A null payload counts as none, so the frame written back has no d key.
  EXPECT_FALSE(std::get<ServerUnknown>(read(R"({"t":"later","d":null})")).payload.has_value());
  EXPECT_EQ(write(read(R"({"t":"later","d":null})")), R"({"t":"later"})");

  const ServerMsg copy = unknown;
  EXPECT_EQ(copy, unknown) << "copies share the payload";
  EXPECT_EQ(hashValue(copy), hashValue(unknown));
  // Payloads are compared by identity, not by content: two reads of the same text differ, while a
  // copy of one value equals it. Code that looks for changes must not expect equal text to give
  // equal values.
  EXPECT_NE(read(R"({"t":"later","d":{"a":2}})"), read(R"({"t":"later","d":{"a":2}})"))
      << "a raw payload equals only itself";
  // With no payload on either side, the tag alone decides.
  EXPECT_EQ(read(R"({"t":"later"})"), read(R"({"t":"later"})"));
  EXPECT_EQ(toString(unknown), "ServerUnknown(t: later)");
}

TEST(ServerFrames, PrintableForms) {
  EXPECT_EQ(
      toString(read(
          R"({"t":"rtc_ice","d":{"from":7,"candidate":"candidate:1 1 udp 2122260223 10.0.0.1 5000 typ host"}})")),
      "ServerRtcIce(from: 7, candidate: <candidate 51 chars>)");
  // The é counts 1, the emoji 2 as a surrogate pair and the x 1, which makes 4. In UTF-8 bytes it
  // would be 7.
  EXPECT_EQ(toString(ServerMsg(ServerStreamOffer{.from = 2, .sdp = {"é🎮x"}})),
            "ServerStreamOffer(from: 2, sdp: <sdp 4 chars>)")
      << "counted in UTF-16 code units";
  // A kind that wraps a whole record prints that record directly, with no field name in front of
  // it.
  EXPECT_EQ(
      toString(read(
          R"({"t":"msg_new","d":{"id":1,"channel_id":2,"author_id":3,"author":"a","content":"hi","created_at":5}})")),
      "ServerMsgNew(Message(id: 1, channelId: 2, authorId: 3, author: a, content: hi, createdAt: "
      "5, "
      "attachments: [], editedAt: null, pin: null, reactions: [], reply: null))");
  EXPECT_EQ(toString(ServerMsg(ServerProfileUpdated{Profile{.user = 4, .status = "afk"}})),
            "ServerProfileUpdated(Profile(user: 4, accent: null, avatar: null, status: afk))");

  for (const char* text :
       {R"({"t":"voice_token","d":{"channel_id":2,"room":"r","token":"v-secret"}})",
        R"({"t":"stream_token","d":{"streamer":2,"room":"r","token":"s-secret"}})"}) {
    // Both checks are needed: the first proves the value is gone, the second that the field is
    // still shown as redacted and not dropped.
    const auto printed = toString(read(text));
    EXPECT_EQ(printed.find("secret"), std::string::npos) << printed;
    EXPECT_NE(printed.find("token: <redacted>"), std::string::npos) << printed;
  }
  const auto ready = toString(ServerMsg(readReady(
      R"(,"ice":[{"urls":["turn:t"],"credential":"ice-secret","username":"u"},{"urls":["stun:s"]}]}})")));
  EXPECT_EQ(ready.find("ice-secret"), std::string::npos);
  // The second server has no credential but prints as redacted too, so the text does not show
  // which servers have one. The absent username is shown as null.
  EXPECT_NE(ready.find("ice: [IceServer(urls: [turn:t], credential: <redacted>, username: u), "
                       "IceServer(urls: [stun:s], credential: <redacted>, username: null)]"),
            std::string::npos)
      << ready;
}

TEST(ServerFrames, ReadyComparesDeeplyAndInOrder) {
  const auto tail =
      R"(,"voice":[{"channel_id":2,"members":[1,3],"states":[{"user":1,"muted":true,"deafened":false}]}]}})";
  // Each call parses the text again, so the two values share nothing and must be equal by content,
  // down to the nested voice states.
  EXPECT_EQ(readReady(tail), readReady(tail));
  EXPECT_EQ(hashValue(readReady(tail)), hashValue(readReady(tail)));

  const auto channels = [](const char* list) {
    return read(
        std::string(
            R"({"t":"ready","d":{"proto_version":2,"me":{"id":1,"username":"a"},"channels":)") +
        list + R"(,"online":[]}})");
  };
  // The same two channels in the other order make a different frame, even though each channel
  // carries its own position.
  EXPECT_NE(
      channels(
          R"([{"id":1,"name":"a","kind":"text","position":0},{"id":2,"name":"b","kind":"voice","position":1}])"),
      channels(
          R"([{"id":2,"name":"b","kind":"voice","position":1},{"id":1,"name":"a","kind":"text","position":0}])"));
}

TEST(ServerFrames, FailedFramesAreLoggedWithoutTheirSecrets) {
  try {
    // The channel_id is a string where a number is expected, which makes the reader fail on a
    // frame that holds a real token.
    read(R"({"t":"voice_token","d":{"channel_id":"2","room":"r","token":"v-secret"}})");
    FAIL() << "read";
  } catch (const FormatError& e) {
    // The error carries the raw frame, token included, so it has to go through redactSecrets
    // before it is logged. The bad channel_id stays readable, since that is what the log is for.
    EXPECT_EQ(redactSecrets(e.frame()).dump(),
              R"({"t":"voice_token","d":{"channel_id":"2","room":"r","token":"<redacted>"}})");
  }
  // The walk goes through arrays and replaces the whole value under a secret key, even an object.
  // The string "token" at the end is an element and not a key, so it stays.
  EXPECT_EQ(
      redactSecrets(parse(R"([{"ice":[{"credential":{"x":1},"urls":["u"]}]},"token"])")).dump(),
      R"([{"ice":[{"credential":"<redacted>","urls":["u"]}]},"token"])");
}

// A frame whose integer is beyond 64 bits takes the slower parser; nested deep enough, a walk
// over it used to overflow the stack. Known-tag, unknown-tag and tagless forms.
TEST(ServerFrames, DeeplyNestedFramesAreRefusedWithoutACrash) {
  // The integer beyond 64 bits comes first in the array, followed by the nested brackets. The
  // closing text ends the outer array and the frame object.
  const auto frame = [](const std::string& head, std::size_t depth) {
    return head + "[123456789012345678901234567890," + std::string(depth, '[') +
           std::string(depth, ']') + "]}";
  };
  const std::string heads[] = {R"({"t":"zz","d":)", R"({"t":"msg_new","d":)", R"({"d":)"};
  for (const auto& head : heads) {
    EXPECT_THROW(parseJson(frame(head, 80000)), JsonSyntaxError) << head;
  }

  // Within the limit each form reads as it should, from a kept frame and from a given-up one.
  const std::size_t depth = kMaxJsonDepth - 3;
  // The frame object and the outer array add two levels to depth, so the whole text nests
  // kMaxJsonDepth - 1 deep, just inside the limit.
  const Json unknown = parseJson(frame(heads[0], depth));
  // Read from a named value, so the payload must be copied and the frame left whole. The
  // comparisons below still use its d.
  const auto kept = std::get<ServerUnknown>(readUnion<ServerMsg>(unknown));
  EXPECT_EQ(kept.payload->value(), unknown["d"]);
  // The parsed frame is a temporary here, so the reader may take the payload out of it. The result
  // must be the same either way.
  const auto taken =
      std::get<ServerUnknown>(readUnion<ServerMsg>(parseJson(frame(heads[0], depth))));
  EXPECT_EQ(taken.payload->value(), unknown["d"]);

  const struct {
    const std::string& head;
    const char* error;
  } refused[] = {{heads[1], "bad msg_new frame: d: expected an object, found an array"},
                 {heads[2], "ServerMsg frame without a string tag"}};
  for (const auto& c : refused) {
    const Json json = parseJson(frame(c.head, depth));
    for (const bool giveUp : {false, true}) {
      try {
        // Json(json) gives up a copy, which keeps the named frame intact for the comparison in the
        // handler.
        giveUp ? readUnion<ServerMsg>(Json(json)) : readUnion<ServerMsg>(json);
        ADD_FAILURE() << c.error;
      } catch (const FormatError& e) {
        EXPECT_STREQ(e.what(), c.error);
        // This must hold for the given-up frame too, so the reader may not move the payload out
        // before it knows that the read succeeds.
        EXPECT_EQ(e.frame(), json) << "the error carries the whole frame";
      }
    }
  }
}

TEST(ServerFrames, AppBuiltProfileFrameWritesTheProfileAsPayload) {
  // The profile itself becomes d, with no key of its own around it, and the unset avatar and
  // status are left out.
  EXPECT_EQ(write(ServerProfileUpdated{Profile{.user = 4, .accent = "#00aa11"}}),
            R"({"t":"profile_updated","d":{"user":4,"accent":"#00aa11"}})");
}

}  // namespace
}  // namespace orvel::proto
