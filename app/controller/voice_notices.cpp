/*
 * Works out which changes in the voice rooms deserve a notice and puts those notices into words. A
 * world is first reduced to a RoomsView; onReady judges one such view at connect, and onRooms
 * judges the difference between two. Both stay silent during a call, in a focused app or while the
 * user is in a room, and both read and write the same record of recently noted rooms. onReady also
 * stamps the time that onRooms measures its quiet period from, so it has to run before the room
 * changes that follow a connect. noticeText then builds the wording with name lookups supplied by
 * the caller.
 */
#include "app/controller/voice_notices.hpp"

#include <algorithm>

namespace orvel::controller {

namespace {

bool holds(const std::vector<state::Id>& ids, state::Id id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// With no id repeated, equal sizes and containment one way are enough, so [7, 8] and [8, 7] match.
bool sameSet(const std::vector<state::Id>& a, const std::vector<state::Id>& b) {
  if (a.size() != b.size()) return false;
  return std::all_of(a.begin(), a.end(), [&](state::Id id) { return holds(b, id); });
}

// The pointer is into `view` and lasts only as long as it does. Null means the room is absent,
// which differs from a room with no members.
const std::vector<state::Id>* roomIn(const RoomsView& view, state::Id channel) {
  for (const auto& [id, members] : view) {
    if (id == channel) return &members;
  }
  return nullptr;
}

bool inVoice(const RoomsView& view, std::optional<state::Id> me) {
  if (!me) return false;
  return std::any_of(view.begin(), view.end(),
                     [&](const auto& room) { return holds(room.second, *me); });
}

std::string idList(const std::vector<state::Id>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? ", " : "") + std::to_string(ids[i]);
  return out + "]";
}

std::size_t combine(std::size_t seed, std::size_t value) {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

// The mix depends on order, in step with the notices' equality, which also compares the id lists
// in order.
std::size_t hashIds(const std::vector<state::Id>& ids) {
  std::size_t seed = ids.size();
  for (state::Id id : ids) seed = combine(seed, std::hash<state::Id>{}(id));
  return seed;
}

}  // namespace

RoomsView roomsOf(const state::World& world) {
  RoomsView view;
  view.reserve(world.rooms.size());
  for (const auto& [channel, room] : world.rooms) view.emplace_back(channel, room.members);
  return view;
}

bool sameRooms(const RoomsView& a, const RoomsView& b) {
  if (a.size() != b.size()) return false;
  return std::all_of(a.begin(), a.end(), [&](const auto& room) {
    const auto* other = roomIn(b, room.first);
    return other && other->size() == room.second.size() &&
           std::all_of(room.second.begin(), room.second.end(),
                       [&](state::Id id) { return holds(*other, id); });
  });
}

std::size_t hashOf(const JoinedNotice& n) {
  return combine(combine(std::hash<state::Id>{}(n.user), std::hash<state::Id>{}(n.channel)), hashIds(n.others));
}

std::size_t hashOf(const TalkingNotice& n) {
  return combine(std::hash<state::Id>{}(n.channel), hashIds(n.users));
}

std::string toString(const VoiceNotice& notice) {
  if (const auto* joined = std::get_if<JoinedNotice>(&notice)) {
    return "JoinedNotice(" + std::to_string(joined->user) + ", " + std::to_string(joined->channel) +
           ", others " + idList(joined->others) + ")";
  }
  // Right only while the variant has two alternatives: a third would make std::get throw here.
  const auto& talking = std::get<TalkingNotice>(notice);
  return "TalkingNotice(" + idList(talking.users) + ", " + std::to_string(talking.channel) + ")";
}

state::Id channelOf(const VoiceNotice& notice) {
  return std::visit([](const auto& n) { return n.channel; }, notice);
}

bool VoiceNoticeRules::notedRecently(state::Id room, platform::Millis now,
                                     const std::function<bool(const Noted&)>& match) const {
  // The comparison is strict, so an entry exactly 30 minutes old no longer counts.
  const auto it = noted_.find(room);
  return it != noted_.end() && now - it->second.at < kNotedFor && match(it->second);
}

std::vector<TalkingNotice> VoiceNoticeRules::onReady(const RoomsView& rooms, bool focused,
                                                     bool inCall, std::optional<state::Id> me) {
  const platform::Millis now = clock_.now();
  // Stamped before the early returns, so a connect that gives no notice still starts the fresh
  // period for onRooms.
  lastReady_ = now;
  if (inCall || focused || inVoice(rooms, me)) return {};
  // This cooldown spans all rooms, while the check in the loop is per room.
  if (lastTalking_ && now - *lastTalking_ < kTalkingCooldown) return {};
  std::vector<TalkingNotice> notices;
  for (const auto& [channel, members] : rooms) {
    std::vector<state::Id> others;
    for (state::Id id : members) {
      if (!me || id != *me) others.push_back(id);
    }
    if (others.size() < 2) continue;
    // With [7, 8] noted, finding [8, 7] again is silent, but [7, 8, 9] is a different set and is
    // announced.
    if (notedRecently(channel, now, [&](const Noted& n) { return sameSet(n.users, others); }))
      continue;
    noted_[channel] = Noted{others, now};
    notices.push_back(TalkingNotice{others, channel});
  }
  // A connect that announced nothing leaves the cooldown alone, so it can't silence the next one.
  if (!notices.empty()) lastTalking_ = now;
  return notices;
}

std::vector<JoinedNotice> VoiceNoticeRules::onRooms(const RoomsView& before, const RoomsView& after,
                                                    bool focused, bool inCall,
                                                    std::optional<state::Id> me) {
  if (inCall || focused || inVoice(after, me)) return {};
  const platform::Millis now = clock_.now();
  const bool fresh = lastReady_ && now - *lastReady_ < kFreshReady;
  std::vector<JoinedNotice> notices;
  for (const auto& [channel, members] : after) {
    const auto* was = roomIn(before, channel);
    for (state::Id member : members) {
      // A room missing from `before` counts as empty, so everyone in it is a newcomer.
      if ((me && member == *me) || (was && holds(*was, member))) continue;
      if (fresh &&
          notedRecently(channel, now, [&](const Noted& n) { return holds(n.users, member); }))
        continue;
      // The cooldown belongs to the person, not the room: hopping from channel 3 to 4 within a
      // minute gives one notice.
      if (const auto last = lastJoined_.find(member);
          last != lastJoined_.end() && now - last->second < kJoinCooldown)
        continue;
      lastJoined_[member] = now;
      // The whole room is noted, not just the newcomer. If 7 and 8 both appear in an unnoted room
      // during the fresh period, 7 is announced with 8 among the others, and 8 is then skipped as
      // already noted. Outside that period each gets a notice.
      noted_[channel] = Noted{members, now};
      std::vector<state::Id> others;
      for (state::Id id : members) {
        if (id != member) others.push_back(id);
      }
      notices.push_back(JoinedNotice{member, channel, std::move(others)});
    }
  }
  return notices;
}

std::string nameList(const std::vector<std::string>& names) {
  switch (names.size()) {
    case 0:
      return "";
    case 1:
      return names[0];
    case 2:
      return names[0] + " and " + names[1];
    default:
      // Reached from three names up, so the subtraction can't wrap below zero.
      return names[0] + ", " + names[1] + " and " + std::to_string(names.size() - 2) + " others";
  }
}

NoticeText noticeText(const VoiceNotice& notice, const std::function<std::string(state::Id)>& channelName,
                      const std::function<std::string(state::Id)>& name) {
  const auto names = [&](const std::vector<state::Id>& ids) {
    std::vector<std::string> out;
    out.reserve(ids.size());
    for (state::Id id : ids) out.push_back(name(id));
    return nameList(out);
  };
  if (const auto* joined = std::get_if<JoinedNotice>(&notice)) {
    return {joined->others.empty() ? "" : "with " + names(joined->others),
            name(joined->user) + " joined " + channelName(joined->channel)};
  }
  const auto& talking = std::get<TalkingNotice>(notice);
  return {"", names(talking.users) + " are talking in " + channelName(talking.channel)};
}

std::string userNameIn(const state::World& world, state::Id user) {
  return world.nameOf(user, "#" + std::to_string(user));
}

std::string channelNameIn(const state::World& world, state::Id channel) {
  for (const auto& c : world.channels) {
    if (c.id == channel) return c.name;
  }
  return "#" + std::to_string(channel);
}

}  // namespace orvel::controller
