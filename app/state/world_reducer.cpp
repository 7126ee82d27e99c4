#include "app/state/world_reducer.hpp"

#include <algorithm>

namespace orvel::state {

namespace {

using namespace proto;

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

Snapshot make(World world) {
  return std::make_shared<const World>(std::move(world));
}

// The snapshot with one message of a channel's log changed by `change`; the same snapshot when
// the channel has no log or the log has no such message.
template <class Change>
Snapshot changeMessage(const Snapshot& world, Id channel, Id id, Change&& change) {
  const auto* log = world->logs.find(channel);
  if (!log) return world;
  const auto* message = log->messages.find(id);
  if (!message) return world;
  Message changed = *message;
  change(changed);
  World next = *world;
  next.logs = world->logs.set(
      channel,
      log->with(log->messages.upsert(std::make_shared<const Message>(std::move(changed)))));
  return make(std::move(next));
}

std::vector<Reaction> react(const std::vector<Reaction>& reactions, const ServerReacted& frame) {
  std::vector<Reaction> result;
  bool found = false;
  for (const auto& reaction : reactions) {
    if (reaction.emoji != frame.emoji) {
      result.push_back(reaction);
      continue;
    }
    found = true;
    auto users = reaction.users;
    const bool listed = std::find(users.begin(), users.end(), frame.user) != users.end();
    if (frame.on_ && !listed) users.push_back(frame.user);
    if (!frame.on_) std::erase(users, frame.user);
    if (!users.empty()) result.push_back({reaction.emoji, std::move(users)});
  }
  if (!found && frame.on_) result.push_back({frame.emoji, {frame.user}});
  return result;
}

RoomState roomOf(const std::vector<Id>& members, const std::vector<VoiceMemberState>& states,
                 const std::vector<Id>& suspended) {
  RoomState room;
  room.members = members;
  std::vector<std::pair<Id, VoiceBadge>> badges;
  std::vector<Id> cameras;
  for (const auto& state : states) {
    badges.emplace_back(state.user, VoiceBadge{state.deafened, state.muted});
    if (state.camera) cameras.push_back(state.user);
  }
  room.states = IdMap<VoiceBadge>(std::move(badges));
  room.suspended = IdSet(suspended);
  room.cameras = IdSet(cameras);
  return room;
}

Snapshot ready(const Snapshot& old, const ServerReady& frame) {
  World next;
  std::vector<std::pair<Id, User>> users;
  users.reserve(frame.users.size() + frame.online.size() + 1);
  for (const auto& user : frame.users) users.emplace_back(user.id, user);
  for (const auto& user : frame.online) users.emplace_back(user.id, user);
  users.emplace_back(frame.me.id, frame.me);
  next.users = IdMap<User>(std::move(users));

  next.me = frame.me;
  next.channels = SharedList<Channel>(frame.channels);
  std::vector<Id> online;
  online.reserve(frame.online.size());
  for (const auto& user : frame.online) online.push_back(user.id);
  next.online = IdSet(online);

  std::vector<std::pair<Id, RoomState>> rooms;
  for (const auto& room : frame.voice) {
    if (!room.members.empty())
      rooms.emplace_back(room.channelId, roomOf(room.members, room.states, {}));
  }
  next.rooms = IdMap<RoomState>(std::move(rooms));

  // Logs alone survive a ready; each remembers how far it reached, so the next newest page can
  // drop what was deleted while the link was down.
  std::vector<std::pair<Id, ChannelLog>> logs;
  logs.reserve(old->logs.size());
  for (const auto& [channel, log] : old->logs) {
    ChannelLog kept = log;
    kept.staleUpTo =
        log.messages.empty() ? std::nullopt : std::optional<Id>(log.messages.back().id);
    logs.emplace_back(channel, std::move(kept));
  }
  next.logs = IdMap<ChannelLog>(std::move(logs));

  next.voiceBackend = frame.voiceBackend;
  next.messageEdits = frame.messageEdits;
  next.typingRelay = frame.typing;
  next.pinsSupported = frame.pins;
  next.searchSupported = frame.search;
  next.uploadTypes = SharedList<std::string>(frame.uploadTypes);
  next.epoch = old->epoch + 1;

  if (frame.profiles) {
    std::vector<std::pair<Id, Profile>> profiles;
    for (const auto& profile : *frame.profiles) profiles.emplace_back(profile.user, profile);
    next.profiles = IdMap<Profile>(std::move(profiles));
  }
  next.profilesSupported = frame.profiles.has_value();
  if (frame.streams) {
    std::vector<std::pair<Id, LiveStreamInfo>> streams;
    for (const auto& stream : *frame.streams) {
      streams.emplace_back(stream.user,
                           LiveStreamInfo{stream.channelId, stream.title, stream.viewers});
    }
    next.streams = IdMap<LiveStreamInfo>(std::move(streams));
  }
  next.streamsSupported = frame.streams.has_value();
  if (frame.activities) {
    std::vector<std::pair<Id, std::string>> activities;
    for (const auto& activity : *frame.activities)
      activities.emplace_back(activity.user, activity.name);
    next.activities = IdMap<std::string>(std::move(activities));
  }
  next.activitiesSupported = frame.activities.has_value();
  if (frame.statuses) {
    std::vector<std::pair<Id, UserStatus>> statuses;
    for (const auto& entry : *frame.statuses) {
      if (entry.status == UserStatus::away || entry.status == UserStatus::dnd) {
        statuses.emplace_back(entry.user, entry.status);
      }
    }
    next.statuses = IdMap<UserStatus>(std::move(statuses));
  }
  next.statusesSupported = frame.statuses.has_value();
  if (frame.admins) next.admins = IdSet(*frame.admins);
  next.adminsSupported = frame.admins.has_value();
  return make(std::move(next));
}

Snapshot presence(const Snapshot& world, const ServerPresence& frame) {
  World next = *world;
  const Id user = frame.user.id;
  next.online = frame.online ? world->online.add(user) : world->online.remove(user);
  const std::optional<Id> target = frame.online ? frame.voiceChannel : std::nullopt;

  std::vector<std::pair<Id, RoomState>> rooms;
  bool targetFound = false;
  for (const auto& [channel, room] : world->rooms) {
    if (target && channel == *target) {
      targetFound = true;
      RoomState joined = room;
      if (!room.holds(user)) joined.members.push_back(user);
      rooms.emplace_back(channel, std::move(joined));
    } else if (room.holds(user)) {
      RoomState left = room.without(user);
      if (!left.members.empty()) rooms.emplace_back(channel, std::move(left));
    } else {
      rooms.emplace_back(channel, room);
    }
  }
  if (target && !targetFound) rooms.emplace_back(*target, RoomState{.members = {user}});
  next.rooms = IdMap<RoomState>(std::move(rooms));

  next.users = world->users.set(user, frame.user);
  if (!frame.online) {
    next.activities = world->activities.erase(user);
    next.statuses = world->statuses.erase(user);
  }
  return make(std::move(next));
}

Snapshot roster(const Snapshot& world, const ServerVoiceRoster& frame) {
  World next = *world;
  std::vector<std::pair<Id, RoomState>> rooms;
  for (const auto& [channel, room] : world->rooms) {
    if (channel == frame.channelId) {
      if (!frame.members.empty()) {
        rooms.emplace_back(channel, roomOf(frame.members, frame.states, frame.suspended));
      }
      continue;
    }
    RoomState left = room;
    for (Id member : frame.members) {
      if (left.holds(member)) left = left.without(member);
    }
    if (!left.members.empty()) rooms.emplace_back(channel, std::move(left));
  }
  const bool existed = world->rooms.contains(frame.channelId);
  if (!existed && !frame.members.empty()) {
    rooms.emplace_back(frame.channelId, roomOf(frame.members, frame.states, frame.suspended));
  }
  next.rooms = IdMap<RoomState>(std::move(rooms));
  return make(std::move(next));
}

}  // namespace

Snapshot reduce(const Snapshot& world, const ServerMsg& frame) {
  return std::visit(
      Overloaded{
          [&](const ServerReady& f) { return ready(world, f); },
          [&](const ServerMsgNew& f) {
            const auto& message = f.message;
            const auto* found = world->logs.find(message.channelId);
            const ChannelLog log = found ? *found : ChannelLog{};
            World next = *world;
            next.logs = world->logs.set(
                message.channelId,
                log.with(log.messages.upsert(std::make_shared<const Message>(message))));
            return make(std::move(next));
          },
          [&](const ServerMsgEdited& f) {
            return changeMessage(world, f.channelId, f.id, [&](Message& m) {
              m.content = f.content;
              m.editedAt = f.editedAt;
            });
          },
          [&](const ServerMsgDeleted& f) {
            const auto* log = world->logs.find(f.channelId);
            if (!log || !log->messages.find(f.id)) return world;
            World next = *world;
            next.logs = world->logs.set(f.channelId, log->with(log->messages.remove(f.id)));
            return make(std::move(next));
          },
          [&](const ServerPinned& f) {
            return changeMessage(world, f.channelId, f.id, [&](Message& m) { m.pin = f.pin; });
          },
          [&](const ServerReacted& f) {
            return changeMessage(world, f.channelId, f.id,
                                 [&](Message& m) { m.reactions = react(m.reactions, f); });
          },
          [&](const ServerProfileUpdated& f) {
            World next = *world;
            next.profiles = world->profiles.set(f.profile.user, f.profile);
            return make(std::move(next));
          },
          [&](const ServerAdmins& f) {
            World next = *world;
            next.admins = IdSet(f.users);
            return make(std::move(next));
          },
          [&](const ServerPresence& f) { return presence(world, f); },
          [&](const ServerVoiceRoster& f) { return roster(world, f); },
          [&](const ServerVoiceState& f) {
            for (const auto& [channel, room] : world->rooms) {
              if (!room.holds(f.user)) continue;
              World next = *world;
              next.rooms = world->rooms.set(
                  channel,
                  room.withBadge(f.user, {f.deafened, f.muted}).withCamera(f.user, f.camera));
              return make(std::move(next));
            }
            return world;
          },
          [&](const ServerStatus& f) {
            const auto* stored = world->statuses.find(f.user);
            World next = *world;
            if (f.status == UserStatus::online || f.status == UserStatus::unknown) {
              if (!stored) return world;
              next.statuses = world->statuses.erase(f.user);
            } else {
              if (stored && *stored == f.status) return world;
              next.statuses = world->statuses.set(f.user, f.status);
            }
            return make(std::move(next));
          },
          [&](const ServerActivity& f) {
            const auto* stored = world->activities.find(f.user);
            World next = *world;
            if (!f.name) {
              if (!stored) return world;
              next.activities = world->activities.erase(f.user);
            } else {
              if (stored && *stored == *f.name) return world;
              next.activities = world->activities.set(f.user, *f.name);
            }
            return make(std::move(next));
          },
          [&](const ServerChannelRenamed& f) {
            std::vector<Channel> channels = world->channels.toVector();
            bool found = false;
            for (auto& channel : channels) {
              if (channel.id == f.id) {
                channel.name = f.name;
                found = true;
              }
            }
            if (!found) return world;
            World next = *world;
            next.channels = SharedList<Channel>(std::move(channels));
            return make(std::move(next));
          },
          [&](const ServerChannelCreated& f) {
            const auto& channels = world->channels;
            if (std::any_of(channels.begin(), channels.end(),
                            [&](const Channel& c) { return c.id == f.channel.id; })) {
              return world;
            }
            std::vector<Channel> list = channels.toVector();
            list.push_back(f.channel);
            World next = *world;
            next.channels = SharedList<Channel>(std::move(list));
            return make(std::move(next));
          },
          [&](const ServerStreamState& f) {
            const auto* stored = world->streams.find(f.user);
            World next = *world;
            if (f.live) {
              if (!f.channelId) return world;
              next.streams = world->streams.set(
                  f.user, LiveStreamInfo{*f.channelId, f.title.value_or(""),
                                         stored ? stored->viewers : std::vector<Id>{}});
            } else {
              if (!stored) return world;
              next.streams = world->streams.erase(f.user);
            }
            return make(std::move(next));
          },
          [&](const ServerStreamViewers& f) {
            const auto* stored = world->streams.find(f.streamer);
            if (!stored) return world;
            World next = *world;
            next.streams = world->streams.set(f.streamer, stored->withViewers(f.viewers));
            return make(std::move(next));
          },
          [&](const auto&) { return world; },
      },
      frame);
}

MessageList mergePage(const MessageList& old, const std::vector<Message>& page,
                      std::optional<Id> bound) {
  if (page.empty()) {
    if (!bound) return old;
    std::vector<MessagePtr> kept;
    for (auto it = old.begin(); it != old.end(); ++it) {
      if (it->id > *bound) kept.push_back(it.ptr());
    }
    return MessageList::fromSorted(std::move(kept));
  }
  const MessageList incoming = MessageList::of(page);
  const Id low = incoming.front().id;
  Id high = incoming.back().id;
  if (bound && *bound > high) high = *bound;

  std::vector<MessagePtr> merged;
  merged.reserve(old.size() + incoming.size());
  auto fresh = incoming.begin();
  for (auto it = old.begin(); it != old.end(); ++it) {
    const Id id = it->id;
    while (fresh != incoming.end() && fresh->id < id) merged.push_back((fresh++).ptr());
    if (fresh != incoming.end() && fresh->id == id) {
      merged.push_back((fresh++).ptr());  // the page's copy wins
    } else if (id < low || id > high) {
      merged.push_back(it.ptr());
    }
  }
  while (fresh != incoming.end()) merged.push_back((fresh++).ptr());
  return MessageList::fromSorted(std::move(merged));
}

Snapshot withHistory(const Snapshot& world, Id channel, const std::vector<Message>& page,
                     bool pageHasMore, bool older) {
  const auto* found = world->logs.find(channel);
  const ChannelLog log = found ? *found : ChannelLog{};
  ChannelLog next;
  if (older) {
    next = log.with(mergePage(log.messages, page, std::nullopt), pageHasMore);
  } else {
    MessageList base = log.messages;
    bool hasMore = log.loaded ? log.hasMore : pageHasMore;
    if (!page.empty() && pageHasMore && !base.empty()) {
      // A newest page that starts above everything kept may leave a gap below it (messages
      // written during a long outage): keep only what is above the page's start and page back
      // from there instead of showing old and new as if they were adjacent.
      Id low = page.front().id;
      Id high = page.front().id;
      for (const auto& message : page) {
        low = std::min(low, message.id);
        high = std::max(high, message.id);
      }
      if (log.staleUpTo && *log.staleUpTo > high) high = *log.staleUpTo;
      bool reaches = false;
      bool below = false;
      for (const auto& message : base) {
        if (message.id < low) below = true;
        if (message.id >= low && message.id <= high) {
          reaches = true;
          break;
        }
      }
      if (below && !reaches) {
        std::vector<MessagePtr> above;
        for (auto it = base.begin(); it != base.end(); ++it) {
          if (it->id > high) above.push_back(it.ptr());
        }
        base = MessageList::fromSorted(std::move(above));
        hasMore = true;
      }
    }
    next = log.with(mergePage(base, page, log.staleUpTo), hasMore, true, world->epoch);
  }
  World result = *world;
  result.logs = world->logs.set(channel, std::move(next));
  return make(std::move(result));
}

}  // namespace orvel::state
