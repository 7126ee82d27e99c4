/*
 * Connects the composer widget to the pane and runs the mention list and the keys around it.
 * wireComposer installs the hooks; followMention derives the query and candidates from the text
 * and cursor, and composerKey moves through them or hands the chosen one to pickMention. The
 * list's state is mentionQuery_, candidates_ and candidateIndex_, while mentionDismissed_
 * remembers a query the user has closed or completed. Escape goes through a fixed chain that
 * undoes one thing per press.
 */
#include "app/ui/chat/chat_pane.hpp"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QPointer>
#include <QToolButton>
#include <algorithm>

#include "app/state/text16.hpp"
#include "app/ui/chat/chat_pane_parts.hpp"
#include "app/ui/chat/composer.hpp"
#include "app/ui/chat/emoji_picker.hpp"

namespace orvel::ui::chat {

namespace {

// Compares ids in order and nothing else, so a user whose other fields changed still counts as the
// same.
bool sameUsers(const std::vector<proto::User>& a, const std::vector<proto::User>& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) {
           return x.id == y.id;
         });
}

}  // namespace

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
  // A running recording is cancelled first. Without one, the kept voice message is dropped, unless
  // the pane is busy.
  composer_->onRecordCancel = [this] {
    if (recording()) return cancelRecording();
    if (keptVoice_ && !busy_) {
      keptVoice_.reset();
      renderComposer();
    }
  };
  composer_->onRecordSend = [this] {
    if (recording()) return finishRecording();
    if (keptVoice_) sendVoice();
  };
  composer_->onRemovePending = [this](int i) {
    // The index may be out of date by the time the hook runs, so it is checked against pending_
    // before the erase.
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
  const state::ComposerValue value = composer_->edit()->value();
  const auto query = state::mentionQueryAt(value);
  // A dismissal holds for one exact start and query. If the list was closed on "an", it stays
  // closed while the query is "an"; typing on to "ann" clears the dismissal and candidates are
  // sought again.
  if (mentionDismissed_ &&
      (!query || query->start != mentionDismissed_->first || query->query != mentionDismissed_->second))
    mentionDismissed_.reset();
  std::vector<proto::User> candidates;
  if (query && !mentionDismissed_) {
    // The snapshot is copied into a local that the online check also captures, so the user list
    // and the presence test come from the same state.
    const state::Snapshot world = world_;
    candidates = state::mentionCandidates(
        query->query, world->userList(),
        world->me ? std::optional<std::int64_t>(world->me->id) : std::nullopt,
        [world](std::int64_t id) { return world->online.contains(id); });
  }
  // The selection follows the user's id, not the position. If the selected user moves from index 2
  // to index 0 as the list narrows, the index becomes 0; a user who dropped out also leaves it at
  // 0, the first candidate.
  int index = 0;
  if (candidateIndex_ >= 0 && static_cast<std::size_t>(candidateIndex_) < candidates_.size()) {
    const Id selected = candidates_[static_cast<std::size_t>(candidateIndex_)].id;
    for (std::size_t i = 0; i < candidates.size(); ++i)
      if (candidates[i].id == selected) index = static_cast<int>(i);
  }
  // Nothing visible changed, so the composer is not rendered again.
  if (query == mentionQuery_ && index == candidateIndex_ && sameUsers(candidates, candidates_)) return;
  mentionQuery_ = query;
  candidates_ = std::move(candidates);
  candidateIndex_ = index;
  renderComposer();
}

void ChatPane::pickMention(const proto::User& user) {
  if (!mentionQuery_) return;
  const std::u16string name = state::toUtf16(user.username);
  // Recorded before the text changes, with the full name as the query: if the completed mention
  // still reads as a query at the same start, followMention keeps the list closed.
  mentionDismissed_ = std::make_pair(mentionQuery_->start, name);
  composer_->edit()->setValue(state::applyMention(composer_->edit()->value(), *mentionQuery_, name));
  composer_->edit()->setFocus();
}

// Returns true if a list was open, which lets escape() stop there. The dismissal keeps
// followMention from reopening the list for the same query.
bool ChatPane::closeMention() {
  if (candidates_.empty() || !mentionQuery_) return false;
  mentionDismissed_ = std::make_pair(mentionQuery_->start, mentionQuery_->query);
  candidates_.clear();
  renderComposer();
  return true;
}

bool ChatPane::composerKey(QKeyEvent* event) {
  if (event->type() != QEvent::KeyPress) return false;
  if (candidates_.empty()) return upEdit(event);
  // Arrow and Enter keys on the keypad carry KeypadModifier, which must not count as a held
  // modifier.
  const auto mods = event->modifiers() & ~Qt::KeypadModifier;
  const int key = event->key();
  if ((key == Qt::Key_Down || key == Qt::Key_Up) &&
      !(mods & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier))) {
    const int n = static_cast<int>(candidates_.size());
    // Adding n keeps the sum from going negative: with 3 candidates and index 0, Up gives (0 - 1 +
    // 3) % 3 = 2, the last one.
    candidateIndex_ = (candidateIndex_ + (key == Qt::Key_Down ? 1 : -1) + n) % n;
    renderComposer();
    return true;
  }
  if ((key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Tab) &&
      !(mods & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier)) &&
      !composer_->edit()->composing()) {
    // A held key picks nothing but is still consumed, so its repeats do not reach the editor as
    // line breaks or tabs.
    if (!event->isAutoRepeat())
      pickMention(candidates_[static_cast<std::size_t>(candidateIndex_)]);
    return true;
  }
  return false;
}

void ChatPane::onComposerFocus(bool focused) {
  // Cancelled on both gain and loss of focus, so focus that returns within the 150 ms keeps the
  // list open.
  mentionCloseTimer_.cancel();
  if (focused || candidates_.empty()) return;
  mentionCloseTimer_ = clock_.start(platform::Millis(150), [this] {
    // A window gone to the background keeps the list open.
    if (QGuiApplication::applicationState() != Qt::ApplicationActive &&
        QGuiApplication::applicationState() != Qt::ApplicationHidden)
      return;
    if (!composer_->edit()->hasFocus()) closeMention();
  });
}

bool ChatPane::escape() {
  // The order sets the priority: mention list, delete question, edit, then reply. False means
  // there was nothing to undo, and keyPressEvent then passes the key on to QWidget.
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
