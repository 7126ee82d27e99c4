#include "app/ui/chat/chat_pane.hpp"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QPointer>
#include <QToolButton>

#include "app/ui/chat/chat_pane_parts.hpp"
#include "app/ui/chat/composer.hpp"
#include "app/ui/chat/emoji_picker.hpp"

namespace orvel::ui::chat {

// --- the composer's wiring, mentions and keys ------------------------------------------------------

void ChatPane::focusComposer() {
  composer_->edit()->setFocus(Qt::OtherFocusReason);
}

// The composer's hooks lead to the pane's operations.
void ChatPane::wireComposer() {
  connect(composer_->edit(), &ComposerEdit::focusChanged, this, &ChatPane::onComposerFocus);
  composer_->keyHook = [this](QKeyEvent* e) { return composerKey(e); };
  composer_->onSend = [this] { submit(); };
  composer_->onCancelEdit = [this] { cancelEdit(); };
  composer_->onCancelReply = [this] { cancelReply(); };
  composer_->onEscape = [this] { return escape(); };
  composer_->onPaste = [this] { paste(); };
  composer_->onAttach = [this] { pick(); };
  composer_->onRecord = [this] { startRecording(); };
  composer_->onRecordCancel = [this] {
    if (recording()) return cancelRecording();
    dropKeptVoice();
  };
  composer_->onRecordSend = [this] {
    if (recording()) return finishRecording();
    sendKeptVoice();
  };
  composer_->onRemovePending = [this](int i) {
    if (busy_ || i < 0 || static_cast<std::size_t>(i) >= pending_.size()) return;
    pending_.erase(pending_.begin() + i);
    renderComposer();
    saveDraft();
  };
  composer_->onPickMention = [this](const proto::User& user) { pickMention(user); };
  composer_->onEmoji = [this] {
    if (busy_) return;
    QPointer<ChatPane> self(this);
    showEmojiPicker(
        composer_->emojiButton(),
        [self](const QString& emoji) {
          if (!self) return;
          self->composer_->edit()->setValue(
              state::insertAtCursor(self->composer_->edit()->value(), emoji.toStdU16String()));
        },
        [self] {
          if (self) self->composer_->edit()->textCursor().deletePreviousChar();
        });
  };
}

void ChatPane::followMention() {
  const state::Snapshot world = world_;
  const auto find = [world](std::u16string_view query) {
    return state::mentionCandidates(
        query, world->userList(),
        world->me ? std::optional<std::int64_t>(world->me->id) : std::nullopt,
        [world](std::int64_t id) { return world->online.contains(id); });
  };
  if (mentions_.follow(composer_->edit()->value(), find)) renderComposer();
}

void ChatPane::pickMention(const proto::User& user) {
  const auto value = mentions_.pick(composer_->edit()->value(), user);
  if (!value) return;
  composer_->edit()->setValue(*value);
  composer_->edit()->setFocus();
}

bool ChatPane::closeMention() {
  if (!mentions_.close()) return false;
  renderComposer();
  return true;
}

bool ChatPane::composerKey(QKeyEvent* event) {
  if (event->type() != QEvent::KeyPress) return false;
  if (!mentions_.open()) return upEdit(event);
  const auto mods = event->modifiers() & ~Qt::KeypadModifier;
  const int key = event->key();
  if ((key == Qt::Key_Down || key == Qt::Key_Up) &&
      !(mods & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier))) {
    mentions_.move(key == Qt::Key_Down ? 1 : -1);
    renderComposer();
    return true;
  }
  if ((key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Tab) &&
      !(mods & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier)) &&
      !composer_->edit()->composing()) {
    if (!event->isAutoRepeat()) pickMention(*mentions_.selected());
    return true;
  }
  return false;
}

void ChatPane::onComposerFocus(bool focused) {
  mentionCloseTimer_.cancel();
  if (focused || !mentions_.open()) return;
  mentionCloseTimer_ = clock_.start(platform::Millis(150), [this] {
    // A window gone to the background keeps the list open.
    if (QGuiApplication::applicationState() != Qt::ApplicationActive &&
        QGuiApplication::applicationState() != Qt::ApplicationHidden)
      return;
    if (!composer_->edit()->hasFocus()) closeMention();
  });
}

bool ChatPane::escape() {
  if (closeMention()) return true;
  if (deleteAsk_) {
    cancelDelete();
    return true;
  }
  if (editing_) {
    cancelEdit();
    return true;
  }
  if (replyTo_) {
    cancelReply();
    return true;
  }
  return false;
}

void ChatPane::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape && escape()) {
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

}  // namespace orvel::ui::chat
