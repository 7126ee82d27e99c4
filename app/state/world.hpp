#pragma once

// The app's immutable picture of what the server has told it. A snapshot never changes after it
// is built; the reducer builds the next one and shares every part a frame did not touch, so
// readers may keep any snapshot as long as they like.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/state/id_map.hpp"
#include "app/state/message_list.hpp"
#include "proto/chat_records.hpp"
#include "proto/server_frames.hpp"

namespace orvel::state {

using proto::Channel;
using proto::Profile;
using proto::User;
using proto::UserStatus;

struct VoiceBadge {
  bool deafened = false;
  bool muted = false;
  friend bool operator==(const VoiceBadge&, const VoiceBadge&) = default;
};

// One voice room: members in join order, their mute and deafen states, suspended members and
// cameras.
struct RoomState {
  std::vector<Id> members;
  IdMap<VoiceBadge> states;
  IdSet suspended;
  IdSet cameras;

  VoiceBadge badge(Id id) const;
  RoomState withBadge(Id id, VoiceBadge badge) const;
  RoomState withCamera(Id id, bool on) const;
  bool holds(Id id) const;
  // The room without the user in members, states, suspended and cameras.
  RoomState without(Id id) const;

  friend bool operator==(const RoomState&, const RoomState&) = default;
};

// A channel's loaded history.
struct ChannelLog {
  MessageList messages;         // ascending and unique by id
  bool hasMore = false;         // the server holds older messages than the oldest here
  bool loaded = false;          // the newest page has been applied at least once
  std::int64_t epoch = 0;       // the world epoch at which the newest page was last applied
  std::optional<Id> staleUpTo;  // newest id held when the latest ready arrived

  ChannelLog with(MessageList newMessages, std::optional<bool> newHasMore = std::nullopt,
                  std::optional<bool> newLoaded = std::nullopt,
                  std::optional<std::int64_t> newEpoch = std::nullopt) const;

  friend bool operator==(const ChannelLog&, const ChannelLog&) = default;
};

struct LiveStreamInfo {
  Id channel = 0;
  std::string title;
  std::vector<Id> viewers;

  LiveStreamInfo withViewers(std::vector<Id> newViewers) const {
    return {channel, title, std::move(newViewers)};
  }
  friend bool operator==(const LiveStreamInfo&, const LiveStreamInfo&) = default;
};

struct World {
  std::optional<User> me;
  IdMap<std::string> nicknames;
  SharedList<Channel> channels;
  IdMap<User> users;
  IdSet online;
  IdMap<RoomState> rooms;
  IdMap<ChannelLog> logs;
  std::optional<proto::VoiceBackend> voiceBackend;
  bool messageEdits = false;
  bool typingRelay = false;
  bool pinsSupported = false;
  bool searchSupported = false;
  SharedList<std::string> uploadTypes;
  std::int64_t epoch = 0;
  IdMap<Profile> profiles;
  IdMap<std::string> activities;  // user to the game played
  bool activitiesSupported = false;
  IdMap<UserStatus> statuses;  // only away and dnd
  bool statusesSupported = false;
  IdSet admins;
  bool adminsSupported = false;
  bool profilesSupported = false;
  IdMap<LiveStreamInfo> streams;  // by streamer
  bool streamsSupported = false;

  std::string nameOf(Id id, const std::optional<std::string>& fallback = std::nullopt) const;
  std::optional<std::string> realNameOf(Id id) const;
  UserStatus statusOf(Id id) const;
  std::optional<std::string> playing(Id id) const;
  std::vector<Id> watchedBy(Id id) const;
  std::size_t liveIn(Id channel) const;
  std::vector<Channel> visibleChannels() const;
  bool isAdmin(Id id) const { return admins.contains(id); }
  bool amAdmin() const { return me && admins.contains(me->id); }
  std::optional<Id> voiceChannelOf(Id id) const;
  std::optional<Profile> myProfile() const;
  bool needsRefresh(Id channel) const;
  // The users in table order.
  std::vector<User> userList() const;

  friend bool operator==(const World&, const World&) = default;
};

// A snapshot as the app passes it around; the same pointer means the same snapshot.
using Snapshot = std::shared_ptr<const World>;

Snapshot emptyWorld();

}  // namespace orvel::state
