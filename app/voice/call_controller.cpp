#include "voice/call_controller.hpp"

#include <algorithm>
#include <array>

#include "boot/logging.hpp"

namespace orvel::voice {

namespace {

const Logger& callLog() {
  static const Logger log("call");
  return log;
}

// The refusals that end a call that is still joining; the server's message is the user's text.
bool refusesJoin(const std::string& code) {
  static constexpr std::array<std::string_view, 4> codes = {
      "not_voice_channel", "channel_not_found", "not_in_voice", "wrong_backend"};
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

}  // namespace

std::string_view phaseName(CallPhase phase) {
  switch (phase) {
    case CallPhase::idle:
      return "idle";
    case CallPhase::joining:
      return "joining";
    case CallPhase::connecting:
      return "connecting";
    case CallPhase::connected:
      return "connected";
    case CallPhase::resuming:
      return "resuming";
  }
  return "idle";
}

CallController::CallController(Deps deps, QObject* parent)
    : QObject(parent), deps_(std::move(deps)) {}

void CallController::setPhase(CallPhase phase) {
  if (phase == phase_) return;
  callLog().info("call phase " + std::string(phaseName(phase_)) + " -> " +
                 std::string(phaseName(phase)));
  phase_ = phase;
}

void CallController::goIdle() {
  setPhase(CallPhase::idle);
  channel_.reset();
}

void CallController::setMuted(bool muted) {
  if (muted_ == muted) return;
  muted_ = muted;
  emit changed();
}

QCoro::Task<> CallController::join(std::int64_t channelId) {
  if (disposed_) co_return;
  message_.reset();
  if (!deps_.livekitUrl()) {
    message_ = kNoLivekit;
    emit changed();
    co_return;
  }
  if (channel_ == channelId && (phase_ == CallPhase::joining || phase_ == CallPhase::connecting ||
                                phase_ == CallPhase::connected))
    co_return;
  ++generation_;
  // A switch of channel sends no leave for the old one: the server moves us.
  channel_ = channelId;
  setPhase(CallPhase::joining);
  deps_.send(proto::ClientVoiceJoin{.channelId = channelId});
  emit changed();
}

QCoro::Task<> CallController::leave() {
  if (phase_ == CallPhase::idle) co_return;
  ++generation_;
  deps_.send(proto::ClientVoiceLeave{});
  goIdle();
  deps_.cue(sound::Cue::left);
  emit changed();
}

void CallController::onServer(const proto::ServerMsg& frame) {
  if (disposed_ || phase_ == CallPhase::idle) return;
  if (const auto* token = std::get_if<proto::ServerVoiceToken>(&frame)) {
    // The media room takes over from here; its token is for the transport.
    if (token->channelId == channel_ && phase_ == CallPhase::joining) {
      setPhase(CallPhase::connecting);
      emit changed();
    }
  } else if (const auto* error = std::get_if<proto::ServerError>(&frame)) {
    if (phase_ != CallPhase::joining || !refusesJoin(error->code)) return;
    ++generation_;
    goIdle();
    message_ = error->message;
    emit changed();
  } else if (const auto* removed = std::get_if<proto::ServerRemovedBy>(&frame)) {
    if (removed->channelId != channel_) return;
    ++generation_;
    const std::string channel = deps_.channelName(*channel_);
    goIdle();
    message_ = deps_.userName(removed->by) + " removed you from " + channel + ".";
    deps_.cue(sound::Cue::left);
    emit changed();
  }
}

void CallController::dispose() {
  ++generation_;
  disposed_ = true;
}

}  // namespace orvel::voice
