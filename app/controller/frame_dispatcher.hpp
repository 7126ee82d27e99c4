#pragma once

// The app's loop over server frames: every frame of a session's link passes here once, in
// arrival order, and the dispatcher decides which models and sessions see it, always in the
// same order. It keeps no state of its own; it belongs to the session it was made for and holds
// that session's voice and stream sessions.

#include <functional>
#include <memory>
#include <optional>

#include "app/controller/voice_notices.hpp"
#include "app/state/mentions.hpp"
#include "app/state/typing_model.hpp"
#include "app/state/unread_model.hpp"
#include "app/state/world_model.hpp"
#include "proto/http_bodies.hpp"
#include "proto/server_frames.hpp"

namespace orvel::stream {
class StreamSession;
}  // namespace orvel::stream
namespace orvel::voice {
class VoiceSession;
}  // namespace orvel::voice

namespace orvel::controller {

// The models every frame may change; they live as long as the controller.
struct FrameModels {
  state::WorldModel& world;
  state::UnreadModel& unread;
  state::TypingModel& typing;
  state::TypingTimer& typingTimer;
};

// The controller's services that frames reach. A hook left empty is skipped.
struct FrameHooks {
  // The voice rooms before and after the frame; `ready` for a ready frame.
  std::function<void(const controller::RoomsView& before, const controller::RoomsView& after, bool ready)>
      voiceNotices;
  // A ready frame: whether it carries activities and statuses.
  std::function<void(bool activities, bool statuses)> connected;
  // A new message counted as unread, from a channel not muted or concerning me.
  std::function<void(const proto::Message&)> alert;
  // A message that concerns me, unless its channel is open in the focused window.
  std::function<void(const proto::Message&, state::MentionKind)> mentioned;
  std::function<void(const proto::ServerError&)> serverError;
  // After a ready frame, in this order.
  std::function<void(voice::VoiceSession*)> autoRejoin;
  std::function<void()> maybeSetupCheck;
};

class FrameDispatcher {
 public:
  FrameDispatcher(FrameModels models, FrameHooks hooks,
                  std::shared_ptr<voice::VoiceSession> voice = nullptr,
                  std::shared_ptr<stream::StreamSession> streams = nullptr);

  // One frame, handled completely before the next. The caller holds the dispatcher for the
  // whole call: a hook may drop the session that owns it.
  void onFrame(const proto::ServerMsg& frame);
  // The link is ready again after a reconnect: only the voice session hears of it.
  void onReadyAgain();

  // True when the current world's log of the message's channel holds its id.
  static bool known(const state::World& world, const proto::Message& message);

 private:
  FrameModels models_;
  FrameHooks hooks_;
  std::shared_ptr<voice::VoiceSession> voice_;
  std::shared_ptr<stream::StreamSession> streams_;
};

// A page of history the chat pane fetched. A newest page applied to a loaded log counts what it
// brought from others that the unread marks have not seen; every other page counts nothing.
void applyHistory(state::WorldModel& world, state::UnreadModel& unread, std::int64_t channel,
                  const proto::HistoryResponse& page, bool older);

}  // namespace orvel::controller
