// Client frames as the server expects them: keys, their order, and what is left out.

#include "proto/client_frames.hpp"

#include <gtest/gtest.h>

#include "proto/tests/state_error_of.hpp"

namespace orvel::proto {
namespace {

// Takes the variant, so that choosing the kind and adding its tag are tested together with the
// fields.
std::string write(const ClientMsg& message) {
  return toJson(message).dump();
}

TEST(ClientFrames, WritesKeysInOrderAndLeavesOutDefaults) {
  struct Case {
    ClientMsg message;
    const char* text;
  };
  // The table pins down which defaults are written. A voice join states admin_frames and livekit
  // though the test never sets them, but not resume. A level of 0 is written and none is not;
  // likewise an activity named "" differs from one without a name. Kinds without fields have no
  // "d" at all, while an activity whose only field is absent keeps an empty one.
  const Case cases[] = {
      {ClientMsgSend{.channelId = 1, .content = "hi"},
       R"({"t":"msg_send","d":{"channel_id":1,"content":"hi"}})"},
      {ClientMsgSend{.channelId = 1, .content = "hi", .attachments = {"a"}, .replyTo = 9},
       R"({"t":"msg_send","d":{"channel_id":1,"content":"hi","attachments":["a"],"reply_to":9}})"},
      {ClientVoiceJoin{.channelId = 2},
       R"({"t":"voice_join","d":{"channel_id":2,"admin_frames":true,"livekit":true}})"},
      {ClientVoiceJoin{.channelId = 2, .resume = true},
       R"({"t":"voice_join","d":{"channel_id":2,"admin_frames":true,"livekit":true,"resume":true}})"},
      {ClientVoiceState{}, R"({"t":"voice_state","d":{"muted":false,"deafened":false}})"},
      {ClientVoiceState{.camera = true, .levelled = 3},
       R"({"t":"voice_state","d":{"muted":false,"deafened":false,"camera":true,"levelled":3}})"},
      {ClientVoiceState{.levelled = 0},
       R"({"t":"voice_state","d":{"muted":false,"deafened":false,"levelled":0}})"},
      {ClientReact{.id = 1, .emoji = "x", .on_ = false},
       R"({"t":"react","d":{"id":1,"emoji":"x","on":false}})"},
      {ClientActivity{}, R"({"t":"activity","d":{}})"},
      {ClientActivity{.name = ""}, R"({"t":"activity","d":{"name":""}})"},
      {ClientVoiceLeave{}, R"({"t":"voice_leave"})"},
      {ClientStreamStop{}, R"({"t":"stream_stop"})"},
      {ClientStreamWatch{.streamer = 3}, R"({"t":"stream_watch","d":{"streamer":3}})"},
      {ClientStatus{UserStatus::dnd}, R"({"t":"status","d":{"status":"dnd"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(write(c.message), c.text);
  // Called on the kind itself, without the variant, and still gives the complete frame with its
  // tag.
  EXPECT_EQ(ClientTyping{4}.toJson().dump(), R"({"t":"typing","d":{"channel_id":4}})");
}

TEST(ClientFrames, UnknownMembersAreNeverSent) {
  EXPECT_EQ(stateErrorOf([] { write(ClientStatus{UserStatus::unknown}); }),
            "UserStatus.unknown is never sent");
  // One unknown codec among valid ones refuses the whole frame; it is not quietly dropped from the
  // list.
  EXPECT_EQ(stateErrorOf([] {
              write(ClientStreamWatch{.streamer = 1,
                                      .decoders = {VideoCodec::h264, VideoCodec::unknown}});
            }),
            "VideoCodec.unknown is never sent");
}

TEST(ClientFrames, ValuesCompareAndPrintByField) {
  EXPECT_NE(ClientMsg(ClientVoiceJoin{.channelId = 2}),
            ClientMsg(ClientVoiceJoin{.channelId = 2, .resume = true}));
  // Unequal values may share a hash in principle. This pair is checked to show that resume takes
  // part in the hash.
  EXPECT_NE(hashValue(ClientMsg(ClientVoiceJoin{.channelId = 2})),
            hashValue(ClientMsg(ClientVoiceJoin{.channelId = 2, .resume = true})));
  // The two lists are built separately, so equality has to come from their contents.
  EXPECT_EQ(ClientMsg(ClientMsgSend{.channelId = 1, .attachments = {"a", "b"}}),
            ClientMsg(ClientMsgSend{.channelId = 1, .attachments = {"a", "b"}}));
  // Printing uses the C++ member name on_, where the wire key is "on".
  EXPECT_EQ(toString(ClientMsg(ClientReact{.id = 1, .emoji = "x", .on_ = true})),
            "ClientReact(id: 1, emoji: x, on_: true)");
  EXPECT_EQ(toString(ClientMsg(ClientVoiceLeave{})), "ClientVoiceLeave()");
  // Unlike the wire text, the printed form shows resume although it has its default value.
  EXPECT_EQ(toString(ClientMsg(ClientVoiceJoin{.channelId = 2})),
            "ClientVoiceJoin(channelId: 2, adminFrames: true, livekit: true, resume: false)");
}

}  // namespace
}  // namespace orvel::proto
