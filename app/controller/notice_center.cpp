/*
 * Decides for a message, mention or voice event whether to play a cue, flash the taskbar or show a
 * desktop notice, reaching the window and the session only through the host's callbacks. Mentions
 * and voice notices read the switches, then the platform gate, and only then build their text from
 * the current world. The message cue has its own path through a rate limiter. Click handlers hold
 * a copy of the host and the session epoch instead of a reference to this object, so a late click
 * does not depend on its lifetime.
 */
#include "app/controller/notice_center.hpp"

#include <QString>

#include "app/log/logging.hpp"

namespace orvel::controller {

namespace {
const log::Logger kLog("app");

QString q(const std::string& text) {
  return QString::fromStdString(text);
}
}  // namespace

bool MessagePing::admit(platform::Millis now, bool deafened) {
  if (deafened) return false;
  // Refused tries do not extend the wait: after a cue at 0 ms, a try at 2000 ms fails and one at
  // 3000 ms passes.
  if (last_ && now - *last_ < kGap) return false;
  last_ = now;
  return true;
}

NoticeCenter::NoticeCenter(NoticeHost host, platform::Clock& clock)
    : host_(std::move(host)), clock_(clock) {}

// Returns the reason for dropping a notice. Callers use host_.notifier() without a null check only
// after an empty result.
std::optional<std::string> NoticeCenter::platformGate() const {
  platform::Notifier* notifier = host_.notifier ? host_.notifier() : nullptr;
  if (!host_.capabilities.notifications || host_.capabilities.touch || !notifier)
    return "no system notifications here";
  const auto permission = notifier->permission();
  if (permission == platform::NotifierPermission::denied ||
      permission == platform::NotifierPermission::unsupported)
    return "notifications blocked";
  return std::nullopt;
}

void NoticeCenter::playMessageCue() {
  const bool deafened = host_.deafened && host_.deafened();
  if (ping_.admit(clock_.now(), deafened) && host_.playCue) host_.playCue(NoticeCue::message);
}

void NoticeCenter::alert() {
  const auto switches = host_.switches();
  // These two checks silence the cue as well, while flashTaskbar governs only the flash.
  if (host_.focused() || switches.statusDnd) return;
  playMessageCue();
  if (!switches.flashTaskbar || !host_.onAlert) return;
  // onAlert returns the callback to run, which may itself be empty, hence the second test.
  if (const auto flash = host_.onAlert()) flash();
}

void NoticeCenter::mentioned(const proto::Message& message, state::MentionKind kind) {
  const auto switches = host_.switches();
  if (switches.statusDnd) return kLog.info("mention notice dropped: do not disturb");
  if (!switches.mentionNotify) return kLog.info("mention notice dropped: setting off");
  // A focused window gets the cue in place of a desktop notice; alert stays silent while focused,
  // so the two do not compete for the cue.
  if (host_.focused()) return playMessageCue();
  if (const auto gate = platformGate()) return kLog.info("mention notice dropped: " + *gate);

  const auto world = host_.world();
  const proto::Channel* channel = nullptr;
  for (const auto& c : world->channels) {
    if (c.id == message.channelId) {
      channel = &c;
      break;
    }
  }
  // For a channel the world does not list, say 12, the log line gets "#12" and the notice title is
  // built from "12".
  const std::string channelName = channel ? channel->name : "#" + std::to_string(message.channelId);
  const std::string titleChannel = channel ? channel->name : std::to_string(message.channelId);
  std::optional<std::string> nickname;
  if (const auto* nick = world->nicknames.find(message.authorId)) nickname = *nick;
  const auto text = state::mentionNoticeText(message, kind, titleChannel, nickname);
  const auto identifier =
      "mention-" + std::to_string(message.channelId) + "-" + std::to_string(message.id);
  const state::Id channelId = message.channelId;
  const std::int64_t epoch = host_.sessionEpoch();
  host_.notifier()->show(q(text.title), q(text.body), q(identifier),
                         [host = host_, channelId, epoch] {
                           if (host.onNotificationClick) {
                             if (const auto show = host.onNotificationClick()) show();
                           }
                           if (epoch != host.sessionEpoch()) return;
                           host.openChannel(channelId);
                           host.changed();
                         });
  kLog.info("mention notice: " + log::logExcerpt(message.author) + " " +
            log::logExcerpt(channelName));
  host_.changed();
}

VoiceNoticeRules& NoticeCenter::rules() {
  // Built on first use, which lets loggedOut simply drop the rules.
  if (!rules_) rules_ = std::make_unique<VoiceNoticeRules>(clock_);
  return *rules_;
}

void NoticeCenter::voiceNotices(const RoomsView& before, const RoomsView& after, bool ready) {
  const auto world = host_.world();
  const std::optional<state::Id> me = world->me ? std::optional<state::Id>(world->me->id) : std::nullopt;
  const bool focused = host_.focused();
  const bool inCall = host_.inCall && host_.inCall();
  // After a ready frame only the new rooms are judged; other frames are judged by comparing the
  // rooms before and after.
  if (ready) {
    for (const auto& notice : rules().onReady(after, focused, inCall, me)) showNotice(notice);
  } else {
    for (const auto& notice : rules().onRooms(before, after, focused, inCall, me))
      showNotice(notice);
  }
}

void NoticeCenter::showNotice(const VoiceNotice& notice) {
  const auto switches = host_.switches();
  if (switches.statusDnd) return kLog.info("voice notice dropped: do not disturb");
  if (!switches.voiceNotify) return kLog.info("voice notice dropped: setting off");
  if (const auto gate = platformGate()) return kLog.info("voice notice dropped: " + *gate);

  const auto world = host_.world();
  const auto channelName = [&](state::Id id) { return channelNameIn(*world, id); };
  const auto name = [&](state::Id id) { return userNameIn(*world, id); };
  const auto text = noticeText(notice, channelName, name);
  // Counted only once the gates are passed. The number tells apart notices of one channel: the
  // first two for channel 3 are voice-3-1 and voice-3-2.
  ++voiceNoticeCount_;
  const auto identifier =
      "voice-" + std::to_string(channelOf(notice)) + "-" + std::to_string(voiceNoticeCount_);
  const std::int64_t epoch = host_.sessionEpoch();
  host_.notifier()->show(q(text.title), q(text.body), q(identifier), [host = host_, epoch] {
    if (host.onNotificationClick) {
      if (const auto show = host.onNotificationClick()) show();
    }
    // Unlike a mention, a voice notice opens no channel when clicked.
    if (epoch == host.sessionEpoch()) host.changed();
  });
  // This sound does not pass through the message cue's rate limiter.
  if (switches.voiceNotifySound && host_.playCue) host_.playCue(NoticeCue::voiceActivity);
  if (const auto* joined = std::get_if<JoinedNotice>(&notice)) {
    kLog.info("voice notice: joined " + log::logExcerpt(name(joined->user)) + " " +
              log::logExcerpt(channelName(joined->channel)));
  } else {
    // A notice that is not a join must be a talking one, or std::get throws.
    const auto& talking = std::get<TalkingNotice>(notice);
    kLog.info("voice notice: talking " + std::to_string(talking.users.size()) + " " +
              log::logExcerpt(channelName(talking.channel)));
  }
  host_.changed();
}

void NoticeCenter::loggedOut() {
  rules_.reset();
}

}  // namespace orvel::controller
