#include "app/state/world_dump.hpp"

namespace orvel::state {

namespace {

using proto::Json;

template <class V, class Write>
Json mapJson(const IdMap<V>& map, Write&& write) {
  Json object = Json::object();
  for (const auto& [id, value] : map) object[std::to_string(id)] = write(value);
  return object;
}

Json setJson(const IdSet& set) {
  return Json(set.toVector());
}

template <class E>
std::string enumText(E value) {
  for (const auto& member : proto::WireEnum<E>::members) {
    if (member.value == value) return std::string(member.wire);
  }
  return "unknown";
}

Json channelJson(const Channel& channel) {
  return Json{{"id", channel.id},
              {"name", channel.name},
              {"kind", enumText(channel.kind)},
              {"position", channel.position}};
}

Json roomJson(const RoomState& room) {
  return Json{
      {"members", room.members},
      {"states", mapJson(room.states,
                         [](const VoiceBadge& badge) {
                           return Json{{"deafened", badge.deafened}, {"muted", badge.muted}};
                         })},
      {"suspended", setJson(room.suspended)},
      {"cameras", setJson(room.cameras)}};
}

Json logJson(const ChannelLog& log) {
  Json messages = Json::array();
  for (const auto& message : log.messages) messages.push_back(message.toJson());
  return Json{{"messages", std::move(messages)},
              {"has_more", log.hasMore},
              {"loaded", log.loaded},
              {"epoch", log.epoch},
              {"stale_up_to", log.staleUpTo ? Json(*log.staleUpTo) : Json()}};
}

}  // namespace

Json worldToJson(const World& world) {
  Json out = Json::object();
  out["me"] = world.me ? world.me->toJson() : Json();
  out["nicknames"] = mapJson(world.nicknames, [](const std::string& name) { return Json(name); });
  Json channels = Json::array();
  for (const auto& channel : world.channels) channels.push_back(channelJson(channel));
  out["channels"] = std::move(channels);
  out["users"] = mapJson(world.users, [](const User& user) { return user.toJson(); });
  out["online"] = setJson(world.online);
  out["rooms"] = mapJson(world.rooms, roomJson);
  out["logs"] = mapJson(world.logs, logJson);
  out["voice_backend"] = world.voiceBackend ? proto::toJson(*world.voiceBackend) : Json();
  out["message_edits"] = world.messageEdits;
  out["typing_relay"] = world.typingRelay;
  out["pins_supported"] = world.pinsSupported;
  out["search_supported"] = world.searchSupported;
  out["upload_types"] = Json(world.uploadTypes.toVector());
  out["epoch"] = world.epoch;
  out["profiles"] =
      mapJson(world.profiles, [](const Profile& profile) { return profile.toJson(); });
  out["activities"] = mapJson(world.activities, [](const std::string& game) { return Json(game); });
  out["activities_supported"] = world.activitiesSupported;
  out["statuses"] =
      mapJson(world.statuses, [](UserStatus status) { return Json(enumText(status)); });
  out["statuses_supported"] = world.statusesSupported;
  out["admins"] = setJson(world.admins);
  out["admins_supported"] = world.adminsSupported;
  out["profiles_supported"] = world.profilesSupported;
  out["streams"] = mapJson(world.streams, [](const LiveStreamInfo& stream) {
    return Json{{"channel", stream.channel}, {"title", stream.title}, {"viewers", stream.viewers}};
  });
  out["streams_supported"] = world.streamsSupported;
  return out;
}

}  // namespace orvel::state
