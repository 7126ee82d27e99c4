/*
 * Turns a mouse position over the message list into a place in one row's text, and keeps, copies
 * and offers a menu for the selection made there. A viewport point gains the scroll offset, finds
 * its item, and loses the item's top and the text rectangle's corner before the row's layout is
 * asked for a character offset. The single selection lives in env_.selection as a message id with
 * a start and end into the shown text. Changes to it only ask for a repaint.
 */
#include "app/ui/chat/chat_list.hpp"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QMenu>
#include <QMouseEvent>

#include "app/ui/chat/message_text.hpp"

namespace orvel::ui::chat {

// --- selecting text in a row: the drag, a double click, the text menu -----------------------------

void ChatList::mouseDoubleClickEvent(QMouseEvent* event) {
  // On touch there is no text hit at all, so the base class handles the double click.
  const auto at = env_.touch ? std::nullopt : textAt(event->position().toPoint(), true);
  if (!at) return QAbstractScrollArea::mouseDoubleClickEvent(event);
  const MessageLayout* layout = layoutOf(at->first);
  const auto [start, end] = layout->text()->wordAt(at->second);
  selectText({at->first, start, end});
  selecting_ = true;  // the release that follows is no click
  event->accept();
}

void ChatList::contextMenuEvent(QContextMenuEvent* event) {
  // The point must lie within the text itself; anywhere else the event is ignored and can go on to
  // the parent widget.
  const auto at = env_.touch ? std::nullopt : textAt(event->pos(), true);
  if (!at) return event->ignore();
  openTextMenu(event->pos(), at->first);
  event->accept();
}

std::optional<std::pair<Id, int>> ChatList::textAt(QPoint p, bool within) {
  if (items_.empty()) return std::nullopt;
  ensureLaidOut();
  // With an offset of 500, a point at 40 is at 540 in the list; an item top of 520 and a text top
  // of 6 leave a local y of 14.
  const double y = offset() + p.y();
  const std::size_t i = itemAt(y);
  if (i >= items_.size() || items_[i].kind != Kind::message) return std::nullopt;
  const MessageLayout* layout = layoutFor(items_[i]);
  if (!layout->text()) return std::nullopt;
  const QPointF local =
      QPointF(p.x(), y - static_cast<double>(tops_[i])) - layout->textRect().topLeft();
  if (within && !QRectF(QPointF(0, 0), layout->textRect().size()).contains(local))
    return std::nullopt;
  return std::make_pair(items_[i].id, layout->text()->offsetAt(local));
}

std::optional<int> ChatList::offsetIn(Id message, QPoint p) {
  const auto r = rowIndexOf(message);
  if (!r) return std::nullopt;
  // Items run one ahead of row indexes, so row 0 is items_[1].
  const std::size_t i = *r + 1;
  const MessageLayout* layout = layoutFor(items_[i]);
  if (!layout->text()) return std::nullopt;
  // The point is measured against the given message even when it lies over another row, so the
  // answer stays in that message's text.
  const QPointF local = QPointF(p.x(), offset() + p.y() - static_cast<double>(tops_[i])) -
                        layout->textRect().topLeft();
  return layout->text()->offsetAt(local);
}

QString ChatList::selectedText() {
  if (!env_.selection) return {};
  const MessageLayout* layout = layoutOf(env_.selection->message);
  if (!layout || !layout->text()) return {};
  return layout->text()->shownText().mid(env_.selection->start,
                                         env_.selection->end - env_.selection->start);
}

void ChatList::clearSelection() {
  if (!env_.selection) return;
  env_.selection.reset();
  viewport()->update();
}

void ChatList::selectText(TextSelection selection) {
  if (env_.touch) return;
  env_.selection = selection;
  viewport()->update();
}

bool ChatList::copySelection() {
  const QString text = selectedText();
  if (text.isEmpty()) return false;
  QApplication::clipboard()->setText(text);
  return true;
}

QMenu* ChatList::textMenu() const {
  return textMenu_.data();
}

void ChatList::openTextMenu(QPoint p, Id message) {
  if (textMenu_) textMenu_->close();
  auto* menu = new QMenu(this);
  menu->setObjectName(QStringLiteral("message-text-menu"));
  menu->setAttribute(Qt::WA_DeleteOnClose);
  QAction* copy = menu->addAction(QStringLiteral("&Copy"), this, [this] { copySelection(); });
  copy->setObjectName(QStringLiteral("text-copy"));
  copy->setShortcut(QKeySequence::Copy);
  // The selection may belong to another row than the one under the menu, and a range such as 3 to
  // 3 holds nothing to copy.
  copy->setEnabled(env_.selection && env_.selection->message == message &&
                   env_.selection->end > env_.selection->start);
  if (const auto hit = hitAt(p); hit && hit->action == RowAction::link) {
    // The action runs after this function has returned, so it needs its own copy of the address.
    const QUrl url = hit->url;
    QAction* link = menu->addAction(QStringLiteral("Copy &Link Location"), this,
                                    [url] { QApplication::clipboard()->setText(url.toString()); });
    link->setObjectName(QStringLiteral("text-copy-link"));
  }
  menu->addSeparator();
  QAction* all = menu->addAction(QStringLiteral("Select All"), this, [this, message] {
    // The layout is looked up again by id when the action fires, because the row may have gone
    // while the menu was open.
    if (const MessageLayout* layout = layoutOf(message); layout && layout->text())
      selectText({message, 0, static_cast<int>(layout->text()->shownText().size())});
  });
  all->setObjectName(QStringLiteral("text-select-all"));
  all->setShortcut(QKeySequence::SelectAll);
  textMenu_ = menu;
  menu->popup(viewport()->mapToGlobal(p));
}

}  // namespace orvel::ui::chat
