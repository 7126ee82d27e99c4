/*
 * Carries the composer's text out as a new message or an edit, and keeps replies, edits and delete
 * questions consistent with the log. Starting an edit lays the unsent draft aside and ending it
 * puts the draft back, so both share the one text field. When a send or a delete cannot go out,
 * what the user entered stays where it was. Changes to the composer are followed by saveDraft, so
 * the stored draft keeps up with them.
 */
#include "app/ui/chat/chat_pane.hpp"

#include <QKeyEvent>

#include "app/state/text16.hpp"
#include "app/ui/chat/chat_pane_parts.hpp"
#include "app/ui/chat/composer.hpp"
#include "app/ui/chat/message_send.hpp"

namespace orvel::ui::chat {

using detail::chatLog;

// --- sending, editing, replying, deleting ---------------------------------------------------------

void ChatPane::submit() {
  // While a voice message is recorded, the send action finishes it; the text stays.
  if (recording()) return finishRecording();
  submitTask();
}

QCoro::Task<> ChatPane::submitTask() {
  if (busy_) co_return;
  // The pane may be gone when the send below comes back; this copy tells, and it is tested before
  // any member is used.
  const auto alive = alive_;
  const state::ComposerValue value = composer_->edit()->value();
  const std::u16string text(state::trimmed(value.text));
  // Emptying a message in an edit asks to delete it, unless it has attachments and can stand
  // without text. The loaded message is preferred to the copy taken when the edit began, as it may
  // have changed since.
  if (editing_ && text.empty()) {
    const proto::Message* loaded = messageById(editing_->id);
    const auto& attachments = loaded ? loaded->attachments : editing_->attachments;
    if (attachments.empty()) {
      askDelete(editing_->id);
      co_return;
    }
  }
  if (!editing_ && text.empty() && pending_.empty()) co_return;
  // The limit counts code points, not UTF-16 units: an emoji stored as a surrogate pair counts
  // once, though it adds 2 to text.size().
  if (state::codePointCount(text) > kMessageLimit) {
    showNotice(QStringLiteral("Message is too long."));
    co_return;
  }
  if (deps_.offline) {
    showNotice(QStringLiteral("Not sent: waiting for the server."));
    co_return;
  }
  const std::string content = state::toUtf8(text);
  if (editing_) {
    const proto::Message* loaded = messageById(editing_->id);
    const std::string previous = loaded ? loaded->content : editing_->content;
    // An edit that changes nothing sends nothing and simply closes.
    if (content != previous) {
      // The edit goes out or stays open: a link that is not ready keeps it.
      if (!deps_.send(proto::ClientMsgEdit{editing_->id, content})) {
        showNotice(QStringLiteral("Not sent: waiting for the server."));
        co_return;
      }
    }
    cancelEdit();
    co_return;
  }
  // The message holds its own copies, so the composer can change during the wait without altering
  // what is sent.
  Outgoing message;
  message.channel = channel_;
  message.value = value;
  message.content = content;
  message.images = pending_;
  message.reply = replyTo_;
  // Pictures take time to upload, so the pane is marked busy and redrawn before the wait begins.
  if (!pending_.empty()) {
    busy_ = true;
    // The text and pictures travel with the send; the draft keeps what stays here.
    if (deps_.drafts) {
      state::ChatDraft<state::PendingImage> staying;
      staying.voices = keptVoices_;
      deps_.drafts->put(channel_, staying);
    }
    renderComposer();
  }
  const SendOutcome outcome = co_await sendMessage(SendOps::of(deps_), message, alive);
  if (!*alive) co_return;
  busy_ = false;
  if (outcome.kind != SendOutcome::Kind::sent) {
    // Nothing went out: the text, the pictures (with the uploads that did succeed) and the
    // reply stay in the composer.
    renderComposer();
    saveDraft();
    if (outcome.notice) showNotice(*outcome.notice);
    co_return;
  }
  // Remembered for onServerError: if the server answers that the replied-to message is gone, this
  // text returns to the composer. A message that is no reply clears it.
  lastReplyText_ = message.reply ? std::optional<std::string>(content) : std::nullopt;
  pending_.clear();
  clearNotice();
  replyTo_.reset();
  composer_->edit()->setValue(state::ComposerValue{});
  saveDraft();
  render();
}

void ChatPane::startEdit(Id id) {
  const proto::Message* m = messageById(id);
  if (!m) return;
  // Only the first edit lays the draft aside. Going straight from one edited message to another
  // must not replace it with the text of the first edit.
  if (!editing_) {
    state::ChatDraft<state::PendingImage> aside;
    aside.value = composer_->edit()->value();
    aside.pending = pending_;
    aside_ = aside.isEmpty() ? nullptr
                             : std::make_shared<const state::ChatDraft<state::PendingImage>>(aside);
    pending_.clear();
  }
  editing_ = *m;
  deleteAsk_.reset();
  const std::u16string content = state::toUtf16(m->content);
  composer_->edit()->setValue(
      state::ComposerValue::collapsed(content, static_cast<std::int64_t>(content.size())));
  composer_->edit()->setFocus();
  render();
  revealLater(id);
}

bool ChatPane::upEdit(QKeyEvent* event) {
  if (event->key() != Qt::Key_Up || event->type() != QEvent::KeyPress) return false;
  if (event->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier |
                            Qt::MetaModifier))
    return false;
  // The Up key starts an edit only from an entirely idle and empty composer; otherwise it keeps
  // its usual meaning in the text.
  if (replyTo_ || editing_ || busy_ || recording()) return false;
  if (!composer_->edit()->toPlainText().isEmpty() || !pending_.empty()) return false;
  if (!world_->messageEdits) return false;
  const auto& messages = log().messages;
  // Runs from the newest message back. The test comes before the decrement, so three messages give
  // 2, 1, 0 and an empty log gives nothing, with no unsigned wrap.
  for (std::size_t i = messages.size(); i-- > 0;) {
    if (mine(messages[i]) && !messages[i].content.empty()) {
      startEdit(messages[i].id);
      return true;
    }
  }
  return false;
}

void ChatPane::cancelEdit() {
  deleteAsk_.reset();
  // The draft must be back in the composer before it is drawn and saved.
  endEdit();
  render();
  saveDraft();
}

// Changes the state only; callers draw and save afterwards. Pictures of the draft return together
// with its text, and with nothing laid aside the composer ends up empty.
void ChatPane::endEdit() {
  editing_.reset();
  pending_.clear();
  if (aside_) {
    pending_ = aside_->pending;
    composer_->edit()->setValue(aside_->value);
  } else {
    composer_->edit()->setValue(state::ComposerValue{});
  }
  aside_.reset();
}

void ChatPane::startReply(Id id) {
  // The edit ends first, so the reply is written into the restored draft and not into the text of
  // the edited message.
  if (editing_) cancelEdit();
  replyTo_ = id;
  render();
  composer_->edit()->setFocus();
  saveDraft();
}

void ChatPane::cancelReply() {
  if (!replyTo_) return;
  replyTo_.reset();
  render();
  saveDraft();
}

void ChatPane::askDelete(Id id) {
  deleteAsk_ = id;
  render();
  if (!composer_->edit()->hasFocus()) setFocus();
  revealLater(id, true);
}

void ChatPane::cancelDelete() {
  deleteAsk_.reset();
  render();
}

void ChatPane::deleteMessage(Id id) {
  if (deps_.offline || !deps_.send(proto::ClientMsgDelete{id})) {
    // Nothing went out: the question (or the edit) stays open.
    showNotice(QStringLiteral("Not sent: waiting for the server."));
    return;
  }
  // Deleting the very message being edited closes the edit too, which also takes back the
  // question.
  if (editing_ && editing_->id == id)
    cancelEdit();
  else
    cancelDelete();
}

void ChatPane::dropGone() {
  if (deleteAsk_ && !messageById(*deleteAsk_)) deleteAsk_.reset();
  if (editing_ && !messageById(editing_->id)) {
    endEdit();
    saveDraft();
    showNotice(QStringLiteral("The message was deleted."));
  }
  // Until the log is loaded, a missing message proves nothing, so a reply from a restored draft is
  // kept.
  if (replyTo_ && !messageById(*replyTo_) && log().loaded) {
    replyTo_.reset();
    saveDraft();
  }
}

void ChatPane::onTyping() {
  const std::u16string text = composer_->edit()->toPlainText().toStdU16String();
  if (text == lastText_) return;  // the selection alone moved
  lastText_ = text;
  // Editing an old message or typing blanks alone does not tell the others that someone is typing.
  if (!state::trimmed(text).empty() && !editing_ && deps_.typingIn) deps_.typingIn(channel_);
}

}  // namespace orvel::ui::chat
