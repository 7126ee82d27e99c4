// The world snapshot under load: one new message into a world of 100 channels with 1,000 loaded
// messages each and 500 users; a ready frame with 500 users and 100 channels; and the memory of
// ten snapshots kept alive after ten messages, against one.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "app/state/world_reducer.hpp"

// Live heap bytes of this process, for the memory figure.
namespace {
// Both replaced allocation operators below adjust this counter, and tenSnapshotsMemory reads it.
// Only differences between two readings are used, so whatever was allocated before the first one
// cancels out. It is atomic because allocations may come from any thread.
std::atomic<std::int64_t> gLiveBytes{0};
}

// Counts the usable size of the block, which may exceed the requested size, because operator
// delete can ask for the same figure again and the two balance. A request for 0 bytes becomes 1,
// since malloc(0) may return null and that would be taken for exhausted memory.
void* operator new(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (!p) throw std::bad_alloc();
  gLiveBytes += static_cast<std::int64_t>(malloc_usable_size(p));
  return p;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  // The size has to be read before free, after which the pointer may no longer be used.
  gLiveBytes -= static_cast<std::int64_t>(malloc_usable_size(p));
  std::free(p);
}
// Ignores the size it is given: the counter was raised by the usable size, so the same must be
// subtracted.
void operator delete(void* p, std::size_t) noexcept {
  operator delete(p);
}

namespace {

using namespace orvel;
using namespace orvel::state;
using proto::Message;

constexpr int kChannels = 100;
constexpr int kMessages = 1000;
constexpr int kUsers = 500;

// The author follows from the id and stays within 1..kUsers, the users sampleReady announces: id
// 499 gives player500, id 500 gives player1. Every tenth id carries a reaction.
Message sampleMessage(Id id, Id channel) {
  return Message{
      .id = id,
      .channelId = channel,
      .authorId = id % kUsers + 1,
      .author = "player" + std::to_string(id % kUsers + 1),
      .content = "gg, that last round was close — rematch at nine? " + std::to_string(id),
      .createdAt = 1765000000000 + id,
      .reactions = id % 10 == 0 ? std::vector<proto::Reaction>{{"🔥", {1, 2}}}
                                : std::vector<proto::Reaction>{}};
}

proto::ServerReady sampleReady() {
  proto::ServerReady ready;
  ready.protoVersion = 3;
  ready.me = {1, "player1"};
  for (Id c = 1; c <= kChannels; ++c) {
    ready.channels.push_back({c, "channel-" + std::to_string(c),
                              c % 5 == 0 ? proto::ChannelKind::voice : proto::ChannelKind::text,
                              c});
  }
  std::vector<proto::UserStatusEntry> statuses;
  std::vector<proto::UserActivity> activities;
  std::vector<proto::Profile> profiles;
  for (Id u = 1; u <= kUsers; ++u) {
    const proto::User user{u, "player" + std::to_string(u)};
    ready.users.push_back(user);
    if (u % 2 == 0) ready.online.push_back(user);
    if (u % 7 == 0) statuses.push_back({u, proto::UserStatus::away});
    if (u % 3 == 0) activities.push_back({u, "Some Game"});
    profiles.push_back({.user = u, .accent = "#4a90d9", .status = "around"});
  }
  // Steps through the multiples of 5, the same channels that were made voice channels above.
  for (Id c = 5; c <= kChannels; c += 5) {
    proto::VoiceRoom room{.channelId = c};
    // Picks two members per room, c * 4 and c * 4 + 2: room 5 gets 20 (muted) and 22 (not muted),
    // room 100 gets 400 and 402. Both are even, so they are in the online list. The highest must
    // not pass kUsers; with 125 channels, 502 would have no user.
    for (Id u = c * 4; u < c * 4 + 4; u += 2) {
      room.members.push_back(u);
      room.states.push_back({.user = u, .muted = u % 4 == 0, .deafened = false});
    }
    ready.voice.push_back(room);
  }
  ready.statuses = statuses;
  ready.activities = activities;
  ready.profiles = profiles;
  ready.admins = std::vector<Id>{1, 2};
  // User 20 is a member of voice room 5, so the stream agrees with the rooms built above.
  ready.streams = std::vector<proto::LiveStream>{
      {.user = 20, .channelId = 5, .title = "run", .viewers = {2, 4}}};
  ready.typing = true;
  ready.voiceBackend = proto::VoiceBackendLivekit{"wss://media.example"};
  return ready;
}

// A world after ready with every channel's newest 1,000 messages loaded.
Snapshot loadedWorld() {
  auto world = reduce(emptyWorld(), sampleReady());
  // Ids run on across channels, so none repeats: channel 1 holds 1 to 1000, channel 42 holds 41001
  // to 42000.
  Id next = 1;
  for (Id c = 1; c <= kChannels; ++c) {
    std::vector<Message> page;
    page.reserve(kMessages);
    for (int i = 0; i < kMessages; ++i) page.push_back(sampleMessage(next++, c));
    world = withHistory(world, c, page, true, false);
  }
  return world;
}

void msgNewInto100x1000(benchmark::State& state) {
  const auto world = loadedWorld();
  // Id 100001 is the first one after the loaded history.
  const proto::ServerMsg frame = proto::ServerMsgNew{sampleMessage(kChannels * kMessages + 1, 42)};
  // Every pass starts from the same world and drops its result, so the world does not grow between
  // passes; freeing the result is part of the measured time.
  for (auto _ : state) benchmark::DoNotOptimize(reduce(world, frame));
}
BENCHMARK(msgNewInto100x1000)->Repetitions(9)->ReportAggregatesOnly(true);

// Many messages in a row, each into the snapshot the previous one made.
void msgNewChain(benchmark::State& state) {
  auto world = loadedWorld();
  Id next = kChannels * kMessages + 1;
  std::vector<proto::ServerMsg> frames;
  // Frames are built before the timed loop, so that making strings is not measured. They go round
  // the channels in turn, from 1 to 100 and back to 1.
  for (int i = 0; i < 4096; ++i)
    frames.push_back(proto::ServerMsgNew{sampleMessage(next++, i % kChannels + 1)});
  std::size_t at = 0;
  for (auto _ : state) {
    world = reduce(world, frames[at++ % frames.size()]);
    benchmark::DoNotOptimize(world);
  }
}
BENCHMARK(msgNewChain)->Repetitions(9)->ReportAggregatesOnly(true);

void ready500x100(benchmark::State& state) {
  const auto world = loadedWorld();
  const proto::ServerMsg frame = sampleReady();
  for (auto _ : state) benchmark::DoNotOptimize(reduce(world, frame));
}
BENCHMARK(ready500x100)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true);

void tenSnapshotsMemory(benchmark::State& state) {
  for (auto _ : state) {
    const auto before = gLiveBytes.load();
    std::vector<Snapshot> kept{loadedWorld()};
    const auto one = gLiveBytes.load() - before;
    Id next = kChannels * kMessages + 1;
    for (int i = 0; i < 10; ++i) {
      // The new snapshot is complete before push_back can move the vector's storage, so the
      // reference from kept.back() is still valid while reduce uses it.
      kept.push_back(
          reduce(kept.back(), proto::ServerMsgNew{sampleMessage(next++, i % kChannels + 1)}));
    }
    const auto all = gLiveBytes.load() - before;
    state.counters["one_snapshot_bytes"] = static_cast<double>(one);
    state.counters["eleven_snapshots_bytes"] = static_cast<double>(all);
    // Near 1 when the snapshots share almost all their storage, near 11 if each held a full copy.
    state.counters["ratio"] = static_cast<double>(all) / static_cast<double>(one);
  }
}
BENCHMARK(tenSnapshotsMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
