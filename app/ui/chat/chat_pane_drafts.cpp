/*
 * Keeps a channel's unfinished input in the shared draft store and brings it back. snapshot()
 * gathers the composer text, pending images, reply, edit and kept voices; saveDraft stores that,
 * and restoreDraft spreads it over the members again. attachDrafts registers a callback through
 * which the store can return a draft to a pane that is open, and onDraftBack merges it with what
 * is in the composer by then.
 */
#include "app/ui/chat/chat_pane.hpp"

#include <algorithm>

#include "app/state/image_rules.hpp"
#include "app/ui/chat/composer.hpp"

namespace orvel::ui::chat {

// --- drafts ---------------------------------------------------------------------------------------

state::ChatDraft<state::PendingImage> ChatPane::snapshot() const {
  state::ChatDraft<state::PendingImage> draft;
  draft.value = composer_->edit()->value();
  draft.pending = pending_;
  draft.reply = replyTo_;
  if (editing_) draft.editing = editing_->id;
  draft.aside = aside_;
  draft.voices = keptVoices_;
  return draft;
}

void ChatPane::saveDraft() {
  if (!deps_.drafts || busy_ || restoring_) return;
  deps_.drafts->put(channel_, snapshot());
}

void ChatPane::restoreDraft() {
  if (!deps_.drafts) return;
  const auto draft = deps_.drafts->of(channel_);
  if (!draft) return;
  // Setting the text below can lead back to saveDraft, which would store a half-restored state;
  // the flag blocks that until the end.
  restoring_ = true;
  keptVoices_ = draft->voices;
  // A reply is taken over only if its message is still found.
  if (draft->reply && messageById(*draft->reply)) replyTo_ = draft->reply;
  if (!draft->editing) {
    composer_->edit()->setValue(draft->value);
    pending_ = draft->pending;
  } else if (const proto::Message* m = messageById(*draft->editing)) {
    editing_ = *m;
    aside_ = draft->aside;
    composer_->edit()->setValue(draft->value);
    pending_ = draft->pending;
  } else {
    // The message under edit is gone: what was set aside comes back instead.
    state::ChatDraft<state::PendingImage> back =
        draft->aside ? *draft->aside : state::ChatDraft<state::PendingImage>{};
    back.voices = draft->voices;
    // Written to the store directly, because saveDraft does nothing while restoring_ is set.
    deps_.drafts->put(channel_, back);
    composer_->edit()->setValue(back.value);
    pending_ = back.pending;
  }
  restoring_ = false;
}

void ChatPane::attachDrafts() {
  if (draftsAttached_ == deps_.drafts) return;
  // The former store is left with the same pointer that was attached, before takeBack_ is
  // replaced.
  if (draftsAttached_ && takeBack_) draftsAttached_->detach(channel_, takeBack_);
  draftsAttached_ = deps_.drafts;
  takeBack_.reset();
  if (!draftsAttached_) return;
  // The store may hold the callback longer than the pane lives, so the flag is captured along with
  // this and checked first.
  const auto alive = alive_;
  takeBack_ = std::make_shared<const std::function<void(const state::ChatDraft<state::PendingImage>&)>>(
      [this, alive](const state::ChatDraft<state::PendingImage>& draft) {
        if (*alive) onDraftBack(draft);
      });
  draftsAttached_->attach(channel_, takeBack_);
}

void ChatPane::onDraftBack(const state::ChatDraft<state::PendingImage>& draft) {
  const auto merged = state::mergeBack(draft, snapshot());
  aside_ = merged.aside;
  keptVoices_ = merged.voices;
  // Images beyond the limit are cut from the end. The notice comes last, after the draft is saved
  // and rendered.
  pending_.assign(merged.pending.begin(),
                  merged.pending.begin() +
                      static_cast<std::ptrdiff_t>(std::min(merged.pending.size(), state::kMaxPendingImages)));
  if (merged.reply) replyTo_ = merged.reply;
  composer_->edit()->setValue(merged.value);
  saveDraft();
  render();
  if (merged.pending.size() > state::kMaxPendingImages)
    showNotice(QString::fromLatin1(state::kTooMany));
}

}  // namespace orvel::ui::chat
