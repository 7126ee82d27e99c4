#pragma once

// The controller's alerts for new messages and its desktop notices (mentions and voice). Every
// desktop notice passes the same gates in the same order: do-not-disturb, the user's switch for
// that notice, a platform with desktop notifications, a permission neither denied nor unsupported;
// a notice dropped at a gate leaves one INFO line naming it. A click always brings the window
// forward and acts only while the login that raised the notice is current.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/state/mentions.hpp"
#include "app/platform/capabilities.hpp"
#include "app/platform/clock.hpp"
#include "app/platform/notifier.hpp"
#include "app/controller/voice_notices.hpp"
#include "app/state/world.hpp"

namespace orvel::controller {

// Rate limit of the message cue: one every 3 s, none while deafened. Spans logins.
class MessagePing {
 public:
  static constexpr platform::Millis kGap{3000};
  bool admit(platform::Millis now, bool deafened);

 private:
  std::optional<platform::Millis> last_;
};

// The settings the notices read.
struct NoticeSwitches {
  bool statusDnd = false;
  bool mentionNotify = true;
  bool flashTaskbar = true;
  bool voiceNotify = true;
  bool voiceNotifySound = true;
};

enum class NoticeCue { message, voiceActivity };

// What the notices need of the controller and the window.
struct NoticeHost {
  platform::Capabilities capabilities;
  std::function<platform::Notifier*()> notifier;  // none: no desktop notifications set up
  std::function<NoticeSwitches()> switches;
  std::function<state::Snapshot()> world;
  std::function<bool()> focused;           // the window has focus
  std::function<bool()> deafened;          // the call's deafened flag; false without voice
  std::function<bool()> inCall;            // a call in any phase but idle
  std::function<void(NoticeCue)> playCue;  // through the voice session; nothing without one
  std::function<std::int64_t()> sessionEpoch;
  std::function<void(state::Id)> openChannel;
  std::function<void()> changed;  // tell the controller's listeners
  // Set by the window while it is open.
  std::function<std::function<void()>()> onAlert;
  std::function<std::function<void()>()> onNotificationClick;
};

class NoticeCenter {
 public:
  NoticeCenter(NoticeHost host, platform::Clock& clock);

  // A new message from someone else counted as unread, in a channel not muted or concerning me.
  void alert();
  // A message that concerns me, while the window is unfocused or shows another channel.
  void mentioned(const proto::Message& message, state::MentionKind kind);
  // The voice rooms before and after a frame; `ready` for a ready frame.
  void voiceNotices(const RoomsView& before, const RoomsView& after, bool ready);
  void showNotice(const VoiceNotice& notice);
  // Logout: the voice-notice cooldowns start afresh.
  void loggedOut();

  std::int64_t voiceNoticeCount() const { return voiceNoticeCount_; }

 private:
  // The gate a desktop notice is dropped at, or none.
  std::optional<std::string> platformGate() const;
  void playMessageCue();
  VoiceNoticeRules& rules();

  NoticeHost host_;
  platform::Clock& clock_;
  MessagePing ping_;
  std::unique_ptr<VoiceNoticeRules> rules_;
  std::int64_t voiceNoticeCount_ = 0;
};

}  // namespace orvel::controller
