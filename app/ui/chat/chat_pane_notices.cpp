/*
 * Keeps one short-lived notice for the composer and turns the server errors that concern this pane
 * into such notices. A notice stays until its timer runs out, a newer one replaces it or
 * clearNotice takes it down. A server error may first put a refused reply back into the composer,
 * and then ends in showNotice like the rest.
 */
#include "app/ui/chat/chat_pane.hpp"

#include <set>
#include <string>

#include "app/state/text16.hpp"
#include "app/ui/chat/chat_pane_parts.hpp"
#include "app/ui/chat/composer.hpp"

namespace orvel::ui::chat {

using detail::qs;

// --- notices --------------------------------------------------------------------------------------

void ChatPane::showNotice(const QString& text, bool info) {
  // The timer of an earlier notice must not run on, or it would take this one down before its six
  // seconds are over.
  noticeTimer_.cancel();
  notice_ = text;
  noticeInfo_ = info;
  renderComposer();
  noticeTimer_ = clock_.start(platform::Millis(6000), [this] {
    notice_.reset();
    renderComposer();
  });
}

void ChatPane::clearNotice() {
  // The timer is left running; if it fires later it finds no notice, and showNotice cancels it
  // before a newer one appears.
  if (!notice_) return;
  notice_.reset();
  renderComposer();
}

void ChatPane::onServerError(const proto::ServerError& error) {
  static const std::set<std::string> kOwn{
      "too_many_pins",     "reply_not_found",   "bad_reaction",         "too_many_reactions",
      "empty_message",     "message_too_long",  "channel_not_found",    "not_text_channel",
      "message_not_found", "not_your_message",  "attachment_not_found", "too_many_attachments"};
  // Codes outside this set end here without a notice.
  if (!kOwn.count(error.code)) return;
  // The text goes back only into an empty composer with no send running, so nothing typed since is
  // overwritten. The caret lands after the last UTF-16 unit.
  if (error.code == "reply_not_found" && lastReplyText_ &&
      composer_->edit()->toPlainText().isEmpty() && !busy_) {
    const std::u16string text = state::toUtf16(*lastReplyText_);
    composer_->edit()->setValue(
        state::ComposerValue::collapsed(text, static_cast<std::int64_t>(text.size())));
    saveDraft();
  }
  // The server's own words are the default, used for instance for empty_message; five codes get a
  // fixed text instead.
  QString text = qs(error.message);
  if (error.code == "message_too_long") text = QStringLiteral("Message is too long.");
  if (error.code == "reply_not_found")
    text = QStringLiteral("The message you replied to was deleted; yours was not sent.");
  if (error.code == "too_many_reactions")
    text = QStringLiteral("This message already has 20 different reactions.");
  if (error.code == "bad_reaction") text = QStringLiteral("That is not a reaction the server takes.");
  if (error.code == "too_many_pins")
    text = QStringLiteral("This channel has 50 pinned messages: unpin one first.");
  showNotice(text);
}

}  // namespace orvel::ui::chat
