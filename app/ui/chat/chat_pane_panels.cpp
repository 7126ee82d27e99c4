/*
 * Opens the pins and search panels and decides which window-wide key presses belong to this pane.
 * Both panels get callbacks that fetch messages and name authors, and a chosen message comes back
 * as an id that the pane jumps to. The key handlers return false whenever the press should be left
 * to someone else.
 */
#include "app/ui/chat/chat_pane.hpp"

#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>

#include "app/ui/chat/chat_list.hpp"
#include "app/ui/chat/chat_pane_parts.hpp"
#include "app/ui/chat/panels.hpp"

namespace orvel::ui::chat {

using detail::qs;

// --- panels, and the window-wide keys: Ctrl+F, Ctrl+C of a row's selection ---------------------------------------------------------------------------------------

void ChatPane::openPins() {
  const QString name = channelName();
  const auto pins = deps_.pins;
  // The callbacks hold copies of the channel and the world, so the panel goes on listing the
  // channel it was opened for, even if the pane moves to another one meanwhile.
  const Id channel = channel_;
  const state::Snapshot world = world_;
  auto* panel = new PinsPanel(
      this, name, [pins, channel]() { return pins(channel); },
      [world](const proto::Message& m) { return qs(world->nameOf(m.authorId, m.author)); });
  dialog_ = panel;
  QPointer<ChatPane> self(this);
  connect(panel, &PinsPanel::chosen, this, [self](qint64 id) {
    if (self) self->jumpLoading(id);
  });
  panel->open();
}

void ChatPane::openSearch() {
  // One search panel at a time: the flag is set here and falls again when the dialog finishes,
  // however it was closed.
  if (searchOpen_) return;
  searchOpen_ = true;
  const QString name = channelName();
  const auto search = deps_.search;
  const Id channel = channel_;
  const state::Snapshot world = world_;
  auto* panel = new SearchPanel(
      this, name, [search, channel](std::string q) { return search(channel, std::move(q)); },
      [world](const proto::Message& m) { return qs(world->nameOf(m.authorId, m.author)); });
  dialog_ = panel;
  QPointer<ChatPane> self(this);
  connect(panel, &SearchPanel::chosen, this, [self](qint64 id) {
    if (self) self->jumpLoading(id, QStringLiteral("That message is not here any more."));
  });
  connect(panel, &QDialog::finished, this, [self] {
    if (self) self->searchOpen_ = false;
  });
  panel->open();
}

// Gives true also when the panel is already open, so the key counts as handled without a second
// panel.
bool ChatPane::searchKey(QKeyEvent* event) {
  if (!world_->searchSupported || !isVisible()) return false;
  if (underDialog()) return false;
  const auto mods = event->modifiers();
  // Ctrl must be held alone: Ctrl+F passes, Ctrl+Shift+F and Ctrl+Alt+F do not.
  if (!(mods & Qt::ControlModifier) || (mods & (Qt::AltModifier | Qt::MetaModifier | Qt::ShiftModifier)))
    return false;
  // "f" by its meaning, or the key where F sits on the keyboard (X11 key code 41), so other
  // layouts work.
  if (event->key() != Qt::Key_F && event->nativeScanCode() != 41) return false;
  if (!searchOpen_) openSearch();
  return true;
}

bool ChatPane::copyKey(QKeyEvent* event, QWidget* receiver) {
  // Without a selection in the list there is nothing of the pane's to copy, so the press goes on
  // to its receiver.
  if (!event->matches(QKeySequence::Copy) || !list_->selection() || !isVisible()) return false;
  // A press in another window, such as a dialog with its own fields, is not for this list.
  if (receiver->window() != window()) return false;
  // A field with a selection of its own copies that.
  if (auto* edit = qobject_cast<QPlainTextEdit*>(receiver); edit && edit->textCursor().hasSelection())
    return false;
  if (auto* line = qobject_cast<QLineEdit*>(receiver); line && line->hasSelectedText()) return false;
  return list_->copySelection();
}

}  // namespace orvel::ui::chat
