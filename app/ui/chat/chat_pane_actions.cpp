/*
 * Carries out what a message row or the message sheet asks for. onRowAction dispatches a row's
 * Target, and openSheet builds a MessageSheet whose string actions lead to the same methods, so
 * both routes behave alike. Reactions and pins leave as client messages through deps_.send, and
 * the code here does not change the local message. Messages are looked up by id at the moment of
 * use, because the log may have changed since the row was drawn.
 */
#include "app/ui/chat/chat_pane.hpp"

#include <QApplication>
#include <QClipboard>
#include <algorithm>

#include "app/ui/chat/chat_list.hpp"
#include "app/ui/chat/chat_pane_parts.hpp"
#include "app/ui/chat/emoji_picker.hpp"
#include "app/ui/chat/image_source.hpp"
#include "app/ui/chat/links.hpp"
#include "app/ui/chat/panels.hpp"

namespace orvel::ui::chat {

using detail::chatLog;
using detail::qs;

// --- what the rows and the message sheet offer: reactions, pins, copies, links, pictures ---------

void ChatPane::toggleReaction(Id id, const QString& emoji) {
  const proto::Message* m = messageById(id);
  if (!m) return;
  const std::string e = emoji.toStdString();
  // The request names the wanted end state: it turns false when the own id is already among this
  // emoji's users. While the own user is unknown it stays true, so the request is to add.
  bool on = true;
  if (world_->me) {
    for (const auto& r : m->reactions)
      if (r.emoji == e && std::find(r.users.begin(), r.users.end(), world_->me->id) != r.users.end())
        on = false;
  }
  deps_.send(proto::ClientReact{id, e, on});
}

QCoro::Task<> ChatPane::react(Id id, QRectF anchor) {
  // The coroutine keeps its own handle on the flag, since the pane may be destroyed while the
  // picker is open. After the co_await the flag must be read before members are touched.
  const auto alive = alive_;
  const auto picked = co_await pickEmoji(this, anchor.isNull() ? std::nullopt
                                                               : std::optional<QRectF>(anchor));
  if (!*alive || !picked) co_return;
  toggleReaction(id, *picked);
}

void ChatPane::setPin(Id id, bool on) {
  deps_.send(proto::ClientPin{id, on});
}

void ChatPane::copy(Id id) {
  const proto::Message* m = messageById(id);
  if (!m) return;
  try {
    QClipboard* clipboard = QApplication::clipboard();
    if (!clipboard) throw std::runtime_error("no clipboard");
    clipboard->setText(qs(m->content));
    showNotice(QStringLiteral("Copied to the clipboard."), true);
  } catch (const std::exception& error) {
    chatLog().warning("copy failed: " + log::errorTypeName(error));
    showNotice(QStringLiteral("Could not copy the text."));
  }
}

void ChatPane::onRowAction(const Target& t) {
  switch (t.action) {
    case RowAction::reply: startReply(t.message); break;
    case RowAction::react: {
      // The row's rect is relative to the list's viewport, while the picker is anchored within the
      // pane, so the viewport's origin in the pane is added.
      const QRectF r = t.rect.translated(list_->viewport()->mapTo(this, QPoint(0, 0)));
      react(t.message, r);
      break;
    }
    case RowAction::reaction: toggleReaction(t.message, t.payload); break;
    case RowAction::pin:
      if (world_->pinsSupported) setPin(t.message, t.payload == QStringLiteral("1"));
      break;
    case RowAction::edit:
      if (world_->messageEdits) startEdit(t.message);
      break;
    case RowAction::askDelete: askDelete(t.message); break;
    case RowAction::confirmDelete: deleteMessage(t.message); break;
    case RowAction::cancelDelete: cancelDelete(); break;
    case RowAction::copy: copy(t.message); break;
    case RowAction::quote: jumpToMessage(t.other); break;
    case RowAction::link: openLink()(t.url); break;
    case RowAction::mention:
      if (onOpenProfile_ && t.user.id != 0) onOpenProfile_(t.user.id);
      break;
    case RowAction::spoiler: {
      if (const proto::Message* m = messageById(t.message)) {
        auto& entry = revealed_[t.message];
        // Revealed spoilers belong to one exact text. If the content was edited since the last
        // reveal, the old set is dropped, so a mark made on the former text does not uncover
        // something in the new one.
        if (entry.first != m->content) entry = {m->content, {}};
        entry.second.insert(t.spoiler);
        ++textVersion_;
        renderEnv();
      }
      break;
    }
    case RowAction::attachment: {
      // Stays 0 when the message is no longer found or none of its attachments has this id.
      qint64 declared = 0;
      if (const proto::Message* m = messageById(t.message))
        for (const auto& a : m->attachments)
          if (qs(a.id) == t.payload) declared = a.size;
      showFullSize(this, images_, t.url, declared);
      break;
    }
    case RowAction::retryHistory: retry(); break;
    case RowAction::voicePlay:
      if (auto* player = deps_.voicePlayer; player && !player->failureOf(t.payload))
        player->toggle(t.payload, t.url.toString());
      break;
    case RowAction::voiceSeek:
      if (auto* player = deps_.voicePlayer; player && !player->failureOf(t.payload))
        player->seek(t.payload, t.url.toString(), t.fraction);
      break;
    case RowAction::none: break;
  }
}

void ChatPane::openSheet(Id id) {
  const proto::Message* m = messageById(id);
  // No sheet opens for a message whose delete question is showing.
  if (!m || deleteAsk_ == id) return;
  MessageSheet::Entries entries;
  const bool canEdit = world_->messageEdits && mine(*m);
  // Three states: no value when pins are unsupported, else whether the message is pinned now.
  entries.pin = world_->pinsSupported ? std::optional<bool>(m->pin.has_value()) : std::nullopt;
  entries.edit = canEdit;
  entries.copy = !m->content.empty();
  entries.remove = canEdit;
  QString name = qs(m->author);
  if (const auto* nick = world_->nicknames.find(m->authorId)) name = qs(*nick);
  entries.title = name + QStringLiteral(" · ") + state::fullTime(local_.at(m->createdAt));
  // The callback may outlive the pane, so it holds a QPointer, and it captures the id rather than
  // m, which may not stay valid.
  QPointer<ChatPane> self(this);
  auto* sheet = new MessageSheet(this, id, entries, [self, id](const QString& action) {
    if (!self) return;
    if (action == QStringLiteral("reply")) self->startReply(id);
    if (action == QStringLiteral("react")) self->react(id, QRectF());
    if (action == QStringLiteral("pin")) self->setPin(id, true);
    if (action == QStringLiteral("unpin")) self->setPin(id, false);
    if (action == QStringLiteral("edit")) self->startEdit(id);
    if (action == QStringLiteral("copy")) self->copy(id);
    if (action == QStringLiteral("delete")) self->askDelete(id);
  });
  dialog_ = sheet;
  sheet->open();
}

}  // namespace orvel::ui::chat
