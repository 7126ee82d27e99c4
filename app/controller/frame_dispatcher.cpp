/*
 * Each frame is first compared with the world as it stood, then applied to the world model, and
 * only then passed on: voice notices, the connected hook, typing, unread counts and alerts, the
 * voice and stream sessions, and last the error and ready hooks. What depends on the earlier
 * state, a message's freshness and the old voice rooms, is therefore taken before the world
 * changes. History pages follow the same pattern: new messages are counted before the page is
 * merged.
 */
#include "app/controller/frame_dispatcher.hpp"

#include "app/controller/neighbours.hpp"
#include "app/log/logging.hpp"

namespace orvel::controller {

namespace {

const log::Logger& appLog() {
  static const log::Logger log("app");
  return log;
}

}  // namespace

FrameDispatcher::FrameDispatcher(FrameModels models, FrameHooks hooks,
                                 std::shared_ptr<voice::VoiceSession> voice,
                                 std::shared_ptr<stream::StreamSession> streams)
    : models_(models),
      hooks_(std::move(hooks)),
      voice_(std::move(voice)),
      streams_(std::move(streams)) {}

// A channel without a log counts as not knowing the message, so the message is treated as new.
bool FrameDispatcher::known(const state::World& world, const proto::Message& message) {
  const state::ChannelLog* log = world.logs.find(message.channelId);
  return log && log->messages.find(message.id) != nullptr;
}

void FrameDispatcher::onReadyAgain() {
  if (voice_) voice_->onReadyAgain();
}

void FrameDispatcher::onFrame(const proto::ServerMsg& frame) {
  // The owner keeps this dispatcher alive through the frame; a hook may still drop the
  // session midway, and its sessions see the frame all the same.
  const auto voice = voice_;
  const auto streams = streams_;
  const FrameHooks& hooks = hooks_;
  const FrameModels& models = models_;

  // A re-delivered message is not new: judged against the world before this frame.
  std::optional<proto::Message> fresh;
  if (const auto* m = std::get_if<proto::ServerMsgNew>(&frame);
      m && !known(*models.world.world(), m->message))
    fresh = m->message;

  const auto before = controller::roomsOf(*models.world.world());
  models.world.onMessage(frame);
  const bool isReady = std::holds_alternative<proto::ServerReady>(frame);

  // Only this step is guarded: a failure costs the frame's voice notices and nothing else.
  if (hooks.voiceNotices) {
    try {
      const auto after = controller::roomsOf(*models.world.world());
      // A ready frame goes through even when the rooms are equal, because the notices handle it
      // apart from ordinary room changes.
      if (isReady || !controller::sameRooms(before, after)) hooks.voiceNotices(before, after, isReady);
    } catch (const std::exception& error) {
      appLog().warning("voice notices failed: " + log::errorTypeName(error) + " " + error.what(),
                       error.what());
    }
  }

  if (isReady && hooks.connected) {
    const auto& world = *models.world.world();
    hooks.connected(world.activitiesSupported, world.statusesSupported);
  }

  const auto& me = models.world.world()->me;
  // Without a me this stays empty and equals no user id, so every typing frame then counts as
  // someone else's.
  const std::optional<std::int64_t> myId = me ? std::optional(me->id) : std::nullopt;
  if (const auto* t = std::get_if<proto::ServerTyping>(&frame); t && t->user != myId) {
    models.typing.onTyping(t->channelId, t->user, models.typingTimer.now());
    models.typingTimer.follow();
  } else if (const auto* p = std::get_if<proto::ServerPresence>(&frame); p && !p->online) {
    models.typing.onOffline(p->user.id);
  }

  if (fresh) {
    models.typing.onMessage(fresh->channelId, fresh->authorId);
    const auto kind = state::mentionOf(*fresh, me);
    if (models.unread.onNew(*fresh, myId, kind.has_value())) {
      // Both hooks need onNew to return true. In a muted channel a plain message stops here, while
      // one that concerns me still alerts.
      if ((kind || !models.unread.isMuted(fresh->channelId)) && hooks.alert) hooks.alert(*fresh);
      const bool onScreen =
          models.unread.focused() && models.unread.openChannel() == fresh->channelId;
      // Focus alone does not hold this back: with channel 7 open in the focused window, a mention
      // in channel 9 is still passed on.
      if (kind && !onScreen && hooks.mentioned) hooks.mentioned(*fresh, *kind);
    }
  }

  if (voice) voice->onServer(frame);
  if (streams) streams->onServer(frame);
  if (const auto* e = std::get_if<proto::ServerError>(&frame); e && hooks.serverError)
    hooks.serverError(*e);
  if (isReady) {
    // The pointer is null when there is no voice session; the local shared pointer keeps the
    // session alive during the call.
    if (hooks.autoRejoin) hooks.autoRejoin(voice.get());
    if (hooks.maybeSetupCheck) hooks.maybeSetupCheck();
  }
}

void applyHistory(state::WorldModel& worldModel, state::UnreadModel& unread, std::int64_t channel,
                  const proto::HistoryResponse& page, bool older) {
  std::int64_t fresh = 0;
  std::int64_t mentions = 0;
  const auto& world = *worldModel.world();
  // For a newest page with ids 10, 11 and 12, where 10 is already in the log and 12 is mine, fresh
  // becomes 1. With an older page or a log not yet loaded, both counts stay 0.
  if (const state::ChannelLog* log = world.logs.find(channel); !older && log && log->loaded) {
    for (const auto& message : page.messages) {
      if (world.me && message.authorId == world.me->id) continue;
      if (log->messages.find(message.id)) continue;
      ++fresh;
      if (state::mentionOf(message, world.me)) ++mentions;
    }
  }
  worldModel.onHistory(channel, page, older);
  unread.onRefetched(channel, fresh, mentions);
}

}  // namespace orvel::controller
