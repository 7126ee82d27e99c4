#include "app/ui/chat/chat_pane.hpp"

#include <QKeyEvent>

#include "app/net/orvel_api.hpp"
#include "app/state/image_rules.hpp"
#include "app/state/text16.hpp"
#include "app/ui/chat/chat_pane_parts.hpp"
#include "app/ui/chat/composer.hpp"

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
  const auto alive = alive_;
  const state::ComposerValue value = composer_->edit()->value();
  const std::u16string text(state::trimmed(value.text));
  if (editing_ && text.empty()) {
    const proto::Message* loaded = messageById(editing_->id);
    const auto& attachments = loaded ? loaded->attachments : editing_->attachments;
    if (attachments.empty()) {
      askDelete(editing_->id);
      co_return;
    }
  }
  if (!editing_ && text.empty() && pending_.empty()) co_return;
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
  const std::optional<Id> reply = replyTo_;
  std::vector<std::string> ids;
  // What goes back to the channel if the send fails after the pane has closed.
  state::ChatDraft<state::PendingImage> kept;
  kept.value = value;
  kept.pending = pending_;
  kept.reply = reply;
  const auto drafts = deps_.drafts;
  const auto send = deps_.send;
  const Id channel = channel_;
  const auto keep = [&](bool mounted) {
    if (!mounted) {
      if (drafts) drafts->giveBack(channel, kept);
      return;
    }
    busy_ = false;
    renderComposer();
    saveDraft();
  };
  if (!pending_.empty()) {
    busy_ = true;
    if (deps_.drafts) deps_.drafts->remove(channel_);
    renderComposer();
    const auto images = pending_;
    const auto upload = deps_.upload;
    const auto sessionRejected = deps_.sessionRejected;
    for (const auto& image : images) {
      // One at a time; an image uploaded by an earlier try is not sent again.
      if (!*image.uploaded) {
        try {
          proto::Attachment attachment = co_await upload(
              image.bytes, QByteArray::fromStdString(image.contentType), image.name);
          *image.uploaded = std::move(attachment);
        } catch (const net::ApiException& error) {
          const bool mounted = *alive;
          keep(mounted);
          if (error.code() == QStringLiteral("unauthorized")) {
            if (sessionRejected) sessionRejected();
          } else if (mounted) {
            if (error.code() == QStringLiteral("too_large"))
              showNotice(QString::fromLatin1(state::kTooLarge));
            else if (error.code() == QStringLiteral("unsupported_media_type"))
              showNotice(QString::fromLatin1(state::kWrongType));
            else
              showNotice(error.message().value_or(error.code()));
          }
          co_return;
        } catch (const std::exception& error) {
          chatLog().warning("upload failed: " + log::errorTypeName(error));
          const bool mounted = *alive;
          keep(mounted);
          if (mounted) showNotice(QStringLiteral("Could not upload the image."));
          co_return;
        }
      }
      ids.push_back(image.uploaded->value().id);
    }
  }
  proto::ClientMsgSend frame;
  frame.channelId = channel;
  frame.content = content;
  frame.attachments = ids;
  frame.replyTo = reply;
  const bool sent = send && send(frame);
  if (!sent) {
    // Nothing went out: the text, the uploaded pictures and the draft stay.
    const bool mounted = *alive;
    keep(mounted);
    if (mounted) showNotice(QStringLiteral("Not sent: waiting for the server."));
    co_return;
  }
  lastReplyText_ = reply ? std::optional<std::string>(content) : std::nullopt;
  if (!*alive) co_return;
  busy_ = false;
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
  if (replyTo_ || editing_ || busy_ || recording()) return false;
  if (!composer_->edit()->toPlainText().isEmpty() || !pending_.empty()) return false;
  if (!world_->messageEdits) return false;
  const auto& messages = log().messages;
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
  endEdit();
  render();
  saveDraft();
}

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
  if (replyTo_ && !messageById(*replyTo_) && log().loaded) {
    replyTo_.reset();
    saveDraft();
  }
}

void ChatPane::onTyping() {
  const std::u16string text = composer_->edit()->toPlainText().toStdU16String();
  if (text == lastText_) return;  // the selection alone moved
  lastText_ = text;
  if (!state::trimmed(text).empty() && !editing_ && deps_.typingIn) deps_.typingIn(channel_);
}

}  // namespace orvel::ui::chat
