#include "app/state/world.hpp"

#include <algorithm>

namespace orvel::state {

VoiceBadge RoomState::badge(Id id) const {
  const auto* found = states.find(id);
  return found ? *found : VoiceBadge{};
}

RoomState RoomState::withBadge(Id id, VoiceBadge newBadge) const {
  RoomState room = *this;
  room.states = states.set(id, newBadge);
  return room;
}

RoomState RoomState::withCamera(Id id, bool on) const {
  RoomState room = *this;
  room.cameras = on ? cameras.add(id) : cameras.remove(id);
  return room;
}

bool RoomState::holds(Id id) const {
  return std::find(members.begin(), members.end(), id) != members.end();
}

RoomState RoomState::without(Id id) const {
  RoomState room = *this;
  std::erase(room.members, id);
  room.states = states.erase(id);
  room.suspended = suspended.remove(id);
  room.cameras = cameras.remove(id);
  return room;
}

ChannelLog ChannelLog::with(MessageList newMessages, std::optional<bool> newHasMore,
                            std::optional<bool> newLoaded,
                            std::optional<std::int64_t> newEpoch) const {
  return {std::move(newMessages), newHasMore.value_or(hasMore), newLoaded.value_or(loaded),
          newEpoch.value_or(epoch), staleUpTo};
}

std::string World::nameOf(Id id, const std::optional<std::string>& fallback) const {
  if (const auto* nickname = nicknames.find(id)) return *nickname;
  if (const auto* user = users.find(id)) return user->username;
  if (fallback) return *fallback;
  return "user " + std::to_string(id);
}

std::optional<std::string> World::realNameOf(Id id) const {
  if (const auto* user = users.find(id)) return user->username;
  return std::nullopt;
}

UserStatus World::statusOf(Id id) const {
  const auto* status = statuses.find(id);
  return status ? *status : UserStatus::online;
}

std::optional<std::string> World::playing(Id id) const {
  if (const auto* game = activities.find(id)) return *game;
  return std::nullopt;
}

std::vector<Id> World::watchedBy(Id id) const {
  std::vector<Id> streamers;
  for (const auto& [streamer, stream] : streams) {
    if (std::find(stream.viewers.begin(), stream.viewers.end(), id) != stream.viewers.end()) {
      streamers.push_back(streamer);
    }
  }
  return streamers;
}

std::size_t World::liveIn(Id channel) const {
  return static_cast<std::size_t>(
      std::count_if(streams.begin(), streams.end(),
                    [&](const auto& entry) { return entry.second.channel == channel; }));
}

std::vector<Channel> World::visibleChannels() const {
  std::vector<Channel> visible;
  for (const auto& channel : channels) {
    if (channel.kind != proto::ChannelKind::unknown) visible.push_back(channel);
  }
  return visible;
}

std::optional<Id> World::voiceChannelOf(Id id) const {
  for (const auto& [channel, room] : rooms) {
    if (room.holds(id)) return channel;
  }
  return std::nullopt;
}

std::optional<Profile> World::myProfile() const {
  if (!me) return std::nullopt;
  if (const auto* profile = profiles.find(me->id)) return *profile;
  return Profile{.user = me->id};
}

bool World::needsRefresh(Id channel) const {
  const auto* log = logs.find(channel);
  return log && log->loaded && log->epoch != epoch;
}

std::vector<User> World::userList() const {
  std::vector<User> list;
  list.reserve(users.size());
  for (const auto& entry : users) list.push_back(entry.second);
  return list;
}

Snapshot emptyWorld() {
  return std::make_shared<const World>();
}

}  // namespace orvel::state
