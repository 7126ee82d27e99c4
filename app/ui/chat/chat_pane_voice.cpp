/*
 * Records voice messages, sends them and holds back the clips that cannot go out yet. A finished
 * clip goes through sendClip to sendVoice, which either sends it or puts it into keptVoices_, a
 * queue whose first clip shows in the strip. Both that queue and the draft must agree, so each
 * change of it is followed by a save. The last methods tie the pane to the current voice player.
 */
#include "app/ui/chat/chat_pane.hpp"

#include "app/ui/chat/chat_list.hpp"
#include "app/ui/chat/chat_pane_parts.hpp"
#include "app/ui/chat/composer.hpp"
#include "app/ui/chat/message_send.hpp"

namespace orvel::ui::chat {

using detail::chatLog;

// --- voice messages ---------------------------------------------------------------------------------

bool ChatPane::canRecord() const {
  // Recording needs both a recorder on this side and a server that accepts audio/ogg.
  if (!deps_.voiceNotes) return false;
  for (const auto& type : world_->uploadTypes.items())
    if (type == "audio/ogg") return true;
  return false;
}

void ChatPane::startRecording() {
  // A kept clip blocks a new recording, as both would need the same strip.
  if (!canRecord() || busy_ || recording_.running() || !keptVoices_.empty()) return;
  clearNotice();
  recording_.start(deps_.voiceNotes, deps_.voiceNoteInput ? deps_.voiceNoteInput() : std::nullopt);
}

void ChatPane::finishRecording() {
  recording_.finish();
}

void ChatPane::cancelRecording() {
  recording_.cancel();
}

QCoro::Task<> ChatPane::sendClip(native::VoiceClip clip) {
  // A clip of 499 ms is refused and dropped, one of 500 ms goes out.
  if (clip.durationMs < 500) {
    showNotice(QStringLiteral("Too short to send."));
    co_return;
  }
  state::PendingImage voice;
  voice.name = "voice.ogg";
  voice.bytes = QByteArray(reinterpret_cast<const char*>(clip.ogg.data()),
                           static_cast<qsizetype>(clip.ogg.size()));
  voice.contentType = "audio/ogg";
  voice.durationMs = clip.durationMs;
  co_await sendVoice(std::move(voice));
}

QCoro::Task<> ChatPane::sendVoice(state::PendingImage clip) {
  if (busy_) {
    // Another send runs: the clip waits in the strip.
    keptVoices_.push_back(std::move(clip));
    saveDraft();
    renderComposer();
    co_return;
  }
  const auto alive = alive_;
  // The draft holds what stays here; the send holds the clip and gives it back if it must.
  saveDraft();
  busy_ = true;
  renderComposer();
  Outgoing message;
  message.channel = channel_;
  // A copy goes into the message, because the clip itself may have to return to the queue after
  // the wait.
  message.voice = clip;
  const SendOutcome outcome = co_await sendMessage(SendOps::of(deps_), message, alive);
  if (!*alive) co_return;
  busy_ = false;
  // Only this outcome keeps the clip. It returns to the front, ahead of clips that were queued
  // during the send, so the order holds.
  if (outcome.kind == SendOutcome::Kind::waiting) {
    // The recording stays in the strip, and with the draft, until it goes out or is thrown away.
    keptVoices_.insert(keptVoices_.begin(), std::move(clip));
    saveDraft();
  }
  renderComposer();
  if (outcome.notice) showNotice(*outcome.notice);
}

void ChatPane::sendKeptVoice() {
  if (busy_ || keptVoices_.empty()) return;
  state::PendingImage clip = keptVoices_.front();
  // Taken out before sendVoice runs, whose first save then writes a draft without the clip being
  // sent.
  keptVoices_.erase(keptVoices_.begin());
  sendVoice(std::move(clip));
}

void ChatPane::dropKeptVoice() {
  if (busy_ || keptVoices_.empty()) return;
  keptVoices_.erase(keptVoices_.begin());
  saveDraft();
  renderComposer();
}

void ChatPane::prepareVoice(const QString& id, const QUrl& url) {
  sound::VoicePlayer* player = deps_.voicePlayer;
  // Each id is prepared once per player: a second insert of the same id fails and returns here.
  // Without a player the id is not even noted, so it can still be prepared later.
  if (!player || !preparing_.insert(id).second) return;
  player->prepare(id, url.toString());
}

bool ChatPane::followPlayer() {
  // True tells the caller that the player has changed; the same player again costs nothing.
  if (playerSeen_ == deps_.voicePlayer) return false;
  // The old player is let go before the new one is taken, and the stored connection is left empty
  // in case there is no new one.
  QObject::disconnect(std::exchange(playerSub_, {}));
  playerSeen_ = deps_.voicePlayer;
  // A new player has prepared nothing yet, so the ids must be allowed through prepareVoice again.
  preparing_.clear();
  if (playerSeen_) {
    playerSub_ = connect(playerSeen_, &sound::VoicePlayer::changed, this,
                         [this] { list_->viewport()->update(); });
  }
  return true;
}

}  // namespace orvel::ui::chat
