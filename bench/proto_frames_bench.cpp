// Reading server frames from their text, as the link does for every WebSocket frame: a new chat
// message, and the ready frame of a busy server (500 users, 100 channels, 20 voice rooms with
// 6 members each, 10 live streams, a profile and a status for every user).

#include <benchmark/benchmark.h>

#include "proto/json_text.hpp"
#include "proto/server_frames.hpp"

namespace {

using namespace orvel::proto;

// The small counterpart to readyText(): one short message with an attachment, reactions and a
// quoted reply, wrapped in the ServerMsg union so that readUnion has to pick the record type as it
// does for a real frame.
std::string msgNewText() {
  const Message message{
      .id = 123456,
      .channelId = 12,
      .authorId = 7,
      .author = "mira",
      .content = "anyone up for a few rounds tonight? I'll be on from nine, bring the new map pack",
      .createdAt = 1765000000123,
      .attachments = {{.id = "f-1a2b3c",
                       .name = "screenshot.png",
                       .mime = "image/png",
                       .size = 482113,
                       .width = 1920,
                       .height = 1080}},
      .reactions = {{"🔥", {7, 8, 9}}, {"👍", {7}}},
      .reply = Quote{.id = 123450, .author = "jon", .excerpt = "who's playing later?"},
  };
  return toJson(ServerMsg(ServerMsgNew{message})).dump();
}

std::string readyText() {
  ServerReady ready{.protoVersion = 3, .me = User{1, "user1"}};
  for (int i = 1; i <= 100; ++i) {
    // Every fifth channel is a voice one: ids 5, 10, … 100, twenty in all, which are the ids the
    // voice rooms below refer to.
    ready.channels.push_back(Channel{.id = i,
                                     .name = "channel-" + std::to_string(i),
                                     .kind = i % 5 == 0 ? ChannelKind::voice : ChannelKind::text,
                                     .position = i});
  }
  // The optional lists have to exist before the loop below reaches into them through ->.
  ready.profiles.emplace();
  ready.statuses.emplace();
  for (int i = 1; i <= 500; ++i) {
    const User user{i, "player_" + std::to_string(i)};
    ready.users.push_back(user);
    // Ids 3, 6, … 498: 166 of the 500 users are listed as online.
    if (i % 3 == 0) ready.online.push_back(user);
    ready.profiles->push_back(Profile{.user = i, .accent = "#3366ff", .status = "around"});
    ready.statuses->push_back(UserStatusEntry{i, i % 2 ? UserStatus::away : UserStatus::online});
  }
  for (int room = 0; room < 20; ++room) {
    VoiceRoom voice{.channelId = 5 * (room + 1)};
    for (int m = 0; m < 6; ++m) {
      // Six consecutive ids per room, with no user in two rooms: room 0 holds 1 to 6, room 19
      // holds 115 to 120.
      const std::int64_t user = 1 + room * 6 + m;
      voice.members.push_back(user);
      voice.states.push_back(
          VoiceMemberState{.user = user, .muted = m % 2 == 0, .deafened = false, .levelled = 2});
    }
    ready.voice.push_back(std::move(voice));
  }
  ready.streams.emplace();
  for (int s = 0; s < 10; ++s) {
    // Stream s belongs to the first member of room s and is watched by the next three. For s = 9
    // that is user 55 in channel 50, with viewers 56, 57 and 58, all of them members of that room.
    ready.streams->push_back(LiveStream{.user = 1 + s * 6,
                                        .channelId = 5 * (s + 1),
                                        .title = "Ranked night " + std::to_string(s),
                                        .viewers = {2 + s * 6, 3 + s * 6, 4 + s * 6}});
  }
  ready.admins = std::vector<std::int64_t>{1, 2};
  ready.activities = std::vector<UserActivity>{{3, "Deep Rock"}, {6, "Factorio"}};
  ready.ice = {IceServer{.urls = {"turn:turn.example:3478"}, .credential = "c", .username = "u"}};
  ready.uploadTypes = {"image/png", "image/jpeg", "audio/ogg"};
  ready.voiceBackend = VoiceBackendLivekit{"wss://media.example"};
  ready.messageEdits = ready.pins = ready.search = ready.typing = true;
  return toJson(ServerMsg(std::move(ready))).dump();
}

// The callers build the text once and pass it in, so writing the frame is not timed; an iteration
// is one parse and one conversion to the union.
void readFrame(benchmark::State& state, const std::string& text) {
  for (auto _ : state) benchmark::DoNotOptimize(readUnion<ServerMsg>(parseJson(text)));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  // Shows the frame's size beside the time, since it depends on the records built above.
  state.counters["bytes"] = static_cast<double>(text.size());
}

void readMsgNew(benchmark::State& state) {
  readFrame(state, msgNewText());
}
BENCHMARK(readMsgNew);

void readReady(benchmark::State& state) {
  readFrame(state, readyText());
}
BENCHMARK(readReady)->Unit(benchmark::kMicrosecond);

// The part that is ours alone: the records from an already decoded frame.
void readReadyFromObject(benchmark::State& state) {
  const Json frame = parseJson(readyText());
  // The frame is parsed once, outside the loop, so the difference from readReady is what parseJson
  // costs.
  for (auto _ : state) benchmark::DoNotOptimize(readUnion<ServerMsg>(frame));
}
BENCHMARK(readReadyFromObject)->Unit(benchmark::kMicrosecond);

}  // namespace
