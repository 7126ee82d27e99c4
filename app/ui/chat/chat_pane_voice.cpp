#include "app/ui/chat/chat_pane.hpp"

#include "app/net/orvel_api.hpp"
#include "app/ui/chat/chat_list.hpp"
#include "app/ui/chat/chat_pane_parts.hpp"
#include "app/ui/chat/composer.hpp"

namespace orvel::ui::chat {

using detail::chatLog;

// --- voice messages ---------------------------------------------------------------------------------

bool ChatPane::canRecord() const {
  if (!deps_.voiceNotes) return false;
  for (const auto& type : world_->uploadTypes.items())
    if (type == "audio/ogg") return true;
  return false;
}

void ChatPane::startRecording() {
  if (!canRecord() || busy_ || recordingSince_ || keptVoice_) return;
  recordingSince_ = clock_.now();
  recordLevel_ = -120;
  finishing_ = false;
  clearNotice();
  renderComposer();
  levelTimer_ = clock_.startRepeating(platform::Millis(200), [this] { renderComposer(); });
  const std::optional<std::string> input =
      deps_.voiceNoteInput ? deps_.voiceNoteInput() : std::nullopt;
  noteSub_ = deps_.voiceNotes->record(input);
  noteSub_->listen([this](native::NoteEvent event) { onNote(event); },
                   [this](std::exception_ptr) { endRecordingUi(); }, [this] { endRecordingUi(); });
}

void ChatPane::onNote(const native::NoteEvent& event) {
  if (const auto* level = std::get_if<native::NoteLevel>(&event)) {
    recordLevel_ = level->level;
    renderComposer();
  } else if (const auto* done = std::get_if<native::NoteDone>(&event)) {
    endRecordingUi();
    sendClip(done->clip);
  } else if (const auto* failed = std::get_if<native::NoteFailed>(&event)) {
    endRecordingUi();
    showNotice(QStringLiteral("Could not record: ") + QString::fromStdString(failed->message));
  }
}

void ChatPane::finishRecording() {
  if (!recordingSince_ || finishing_) return;
  finishing_ = true;
  renderComposer();
  deps_.voiceNotes->finish();
}

void ChatPane::cancelRecording() {
  if (!recordingSince_) return;
  deps_.voiceNotes->cancel();
  endRecordingUi();
}

void ChatPane::endRecordingUi() {
  levelTimer_.cancel();
  if (noteSub_) noteSub_->cancel();
  if (!recordingSince_) return;
  recordingSince_.reset();
  finishing_ = false;
  renderComposer();
}

QCoro::Task<> ChatPane::sendClip(native::VoiceClip clip) {
  if (clip.durationMs < 500) {
    showNotice(QStringLiteral("Too short to send."));
    co_return;
  }
  keptVoice_ = KeptVoice{std::move(clip), std::nullopt};
  co_await sendVoice();
}

QCoro::Task<> ChatPane::sendVoice() {
  if (busy_ || !keptVoice_) co_return;
  const auto alive = alive_;
  busy_ = true;
  renderComposer();
  const auto upload = deps_.upload;
  const auto send = deps_.send;
  const auto sessionRejected = deps_.sessionRejected;
  const Id channel = channel_;
  // Nothing is uploaded while the link waits: the message could not go out anyway.
  bool sent = false;
  if (!deps_.offline) {
    if (!keptVoice_->uploaded) {
      const native::Bytes& ogg = keptVoice_->clip.ogg;
      try {
        proto::Attachment attachment =
            co_await upload(QByteArray(reinterpret_cast<const char*>(ogg.data()),
                                       static_cast<qsizetype>(ogg.size())),
                            QByteArrayLiteral("audio/ogg"), std::string("voice.ogg"));
        if (!*alive) co_return;
        keptVoice_->uploaded = std::move(attachment);
      } catch (const net::ApiException& error) {
        if (!*alive) {
          if (error.code() == QStringLiteral("unauthorized") && sessionRejected) sessionRejected();
          co_return;
        }
        // A clip the server refused is not kept.
        keptVoice_.reset();
        busy_ = false;
        renderComposer();
        if (error.code() == QStringLiteral("unauthorized")) {
          if (sessionRejected) sessionRejected();
        } else {
          showNotice(error.message().value_or(error.code()));
        }
        co_return;
      } catch (const std::exception& error) {
        chatLog().warning("voice message upload failed: " + log::errorTypeName(error));
        if (!*alive) co_return;
        keptVoice_.reset();
        busy_ = false;
        renderComposer();
        showNotice(QStringLiteral("Could not upload the voice message."));
        co_return;
      }
    }
    proto::ClientMsgSend frame;
    frame.channelId = channel;
    frame.content = "";
    frame.attachments = {keptVoice_->uploaded->id};
    sent = send && send(frame);
  }
  busy_ = false;
  if (sent) {
    keptVoice_.reset();
    renderComposer();
    co_return;
  }
  // The recording stays in the strip until it goes out or is thrown away.
  renderComposer();
  showNotice(QStringLiteral("Not sent: waiting for the server."));
}

void ChatPane::prepareVoice(const QString& id, const QUrl& url) {
  sound::VoicePlayer* player = deps_.voicePlayer;
  if (!player || !preparing_.insert(id).second) return;
  player->prepare(id, url.toString());
}

bool ChatPane::followPlayer() {
  if (playerSeen_ == deps_.voicePlayer) return false;
  QObject::disconnect(std::exchange(playerSub_, {}));
  playerSeen_ = deps_.voicePlayer;
  preparing_.clear();
  if (playerSeen_) {
    playerSub_ = connect(playerSeen_, &sound::VoicePlayer::changed, this,
                         [this] { list_->viewport()->update(); });
  }
  return true;
}

}  // namespace orvel::ui::chat
