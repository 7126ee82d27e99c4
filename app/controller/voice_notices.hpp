#pragma once

// Which voice notices are due: someone joined a voice channel, or, at connect, people are talking
// in one. The rules compare the voice rooms before and after each frame and keep cooldowns, so a
// reconnect (which rebuilds every room) and people hopping in and out do not repeat notices.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/platform/clock.hpp"
#include "app/state/world.hpp"

namespace orvel::controller {

// Voice channel id to its members in join order, in the order of the world's rooms.
using RoomsView = std::vector<std::pair<state::Id, std::vector<state::Id>>>;

RoomsView roomsOf(const state::World& world);
// Same rooms with the same members, order ignored.
bool sameRooms(const RoomsView& a, const RoomsView& b);

struct JoinedNotice {
  state::Id user = 0;
  state::Id channel = 0;
  std::vector<state::Id> others;  // the rest of the room after the change, in room order
  friend bool operator==(const JoinedNotice&, const JoinedNotice&) = default;
};

struct TalkingNotice {
  std::vector<state::Id> users;
  state::Id channel = 0;
  friend bool operator==(const TalkingNotice&, const TalkingNotice&) = default;
};

using VoiceNotice = std::variant<JoinedNotice, TalkingNotice>;

std::size_t hashOf(const JoinedNotice& notice);
std::size_t hashOf(const TalkingNotice& notice);
// "JoinedNotice(7, 3, others [8, 9])", "TalkingNotice([7, 8], 3)"
std::string toString(const VoiceNotice& notice);

state::Id channelOf(const VoiceNotice& notice);

// One login's cooldowns; logout replaces it with a fresh one.
class VoiceNoticeRules {
 public:
  static constexpr platform::Millis kJoinCooldown{60'000};
  static constexpr platform::Millis kTalkingCooldown{60'000};
  static constexpr platform::Millis kFreshReady{30'000};
  static constexpr platform::Millis kNotedFor{30 * 60'000};

  explicit VoiceNoticeRules(platform::Clock& clock) : clock_(clock) {}

  std::vector<TalkingNotice> onReady(const RoomsView& rooms, bool focused, bool inCall,
                                     std::optional<state::Id> me);
  std::vector<JoinedNotice> onRooms(const RoomsView& before, const RoomsView& after, bool focused,
                                    bool inCall, std::optional<state::Id> me);

 private:
  struct Noted {
    std::vector<state::Id> users;
    platform::Millis at;
  };
  bool notedRecently(state::Id room, platform::Millis now,
                     const std::function<bool(const Noted&)>& match) const;

  platform::Clock& clock_;
  std::map<state::Id, platform::Millis> lastJoined_;
  std::optional<platform::Millis> lastReady_;
  std::optional<platform::Millis> lastTalking_;
  std::map<state::Id, Noted> noted_;
};

// "a", "a and b", "a, b and 3 others".
std::string nameList(const std::vector<std::string>& names);

struct NoticeText {
  std::string body;
  std::string title;
  friend bool operator==(const NoticeText&, const NoticeText&) = default;
};

NoticeText noticeText(const VoiceNotice& notice, const std::function<std::string(state::Id)>& channelName,
                      const std::function<std::string(state::Id)>& name);

// The display names of a world: a user's name, else "#" and the id; a channel's name, else "#"
// and the id.
std::string userNameIn(const state::World& world, state::Id user);
std::string channelNameIn(const state::World& world, state::Id channel);

}  // namespace orvel::controller
