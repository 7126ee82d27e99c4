/*
 * Lists the changes made to the system's settings, each with its old and new value, its time and
 * an Undo button. A click starts the undo coroutine, which waits for the callback, stores the
 * outcome as a note under the change's identity and rebuilds the list. Notes are kept apart from
 * the changes, so an outcome can still be shown after its change has left the list.
 */
#include "app/ui/pages/windows_changes_card.hpp"

#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include "app/ui/pages/settings_kit.hpp"
#include "app/ui/theme/theme.hpp"

namespace orvel::ui::pages {

// Takes milliseconds since the Unix epoch and shows them in the local time zone: 0 reads
// 1970-01-01 00:00 where local time is UTC.
QString changeDate(std::int64_t atMs) {
  return QDateTime::fromMSecsSinceEpoch(atMs).toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

QString undoNote(settings::UndoResult result) {
  switch (result) {
    case settings::UndoResult::undone:
      return QStringLiteral("Undone.");
    case settings::UndoResult::changedSince:
      return QStringLiteral("Changed in the system since; left as it is.");
    case settings::UndoResult::failed:
      return QStringLiteral("Could not undo it.");
  }
  // Reached only by a value outside the enum; the switch has no default, so compilers can warn
  // when a new result lacks its text.
  return {};
}

WindowsChangesCard::WindowsChangesCard(std::vector<settings::WindowsChange> changes, Undo undo,
                                       QWidget* parent)
    : QWidget(parent), changes_(std::move(changes)), undo_(std::move(undo)) {
  setObjectName(QStringLiteral("windows-changes"));
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(0, 0, 0, 0);
  rebuild();
}

void WindowsChangesCard::setChanges(std::vector<settings::WindowsChange> changes) {
  // VoiceSection hands over the list on each voice notification. Stopping at an equal list keeps
  // the Undo buttons in place instead of replacing them under the pointer.
  if (changes == changes_) return;
  changes_ = std::move(changes);
  rebuild();
}

void WindowsChangesCard::rebuild() {
  if (body_) {
    body_->hide();
    body_->setParent(nullptr);
    // Deletion is deferred because undo may finish without waiting and rebuild from inside the
    // click of a button in this body.
    body_->deleteLater();
    body_ = nullptr;
  }
  if (empty()) return;
  const theme::Theme& theme = theme::Theme::current();
  body_ = new QWidget(this);
  auto* rows = new QVBoxLayout(body_);
  rows->setContentsMargins(0, 0, 0, 0);
  rows->setSpacing(theme.px(4));
  auto* title = new QLabel(QStringLiteral("Changes Orvel made in the system"), body_);
  title->setStyleSheet(QStringLiteral("font-weight: 600; color: #FFFFFF;"));
  rows->addWidget(title);
  // Widens the gap below the title only: with px(n) equal to n, 2 pixels are added to the layout's
  // own 4, making 6.
  rows->addSpacing(theme.px(6) - rows->spacing());
  const auto noteOf = [this](const std::string& identity) -> const QString* {
    for (const auto& [id, text] : notes_)
      if (id == identity) return &text;
    return nullptr;
  };
  const auto dimmed = [&](const QString& text, const QString& id) {
    auto* note = new QLabel(text, body_);
    note->setObjectName(id);
    note->setProperty("role", "hint");
    note->setWordWrap(true);
    return note;
  };
  for (std::size_t n = 0; n < changes_.size(); ++n) {
    const settings::WindowsChange& change = changes_[n];
    auto* block = new QWidget(body_);
    block->setObjectName(QStringLiteral("windows-change-%1").arg(n));
    auto* blockRows = new QVBoxLayout(block);
    blockRows->setContentsMargins(0, 0, 0, 0);
    blockRows->setSpacing(theme.px(2));
    auto* line = new QHBoxLayout();
    const QString text =
        QString::fromStdString(change.label) + QStringLiteral(": ") +
        QString::fromStdString(settings::showChangeValue(change.kind, change.before)) +
        QStringLiteral(" → ") +
        QString::fromStdString(settings::showChangeValue(change.kind, change.after)) +
        QStringLiteral(", ") + changeDate(change.at);
    auto* label = new QLabel(text, block);
    label->setObjectName(QStringLiteral("windows-change-text-%1").arg(n));
    label->setProperty("role", "small");
    label->setWordWrap(true);
    line->addWidget(label, 1);
    auto* undo = new QPushButton(QStringLiteral("Undo"), block);
    undo->setObjectName(QStringLiteral("windows-change-undo-%1").arg(n));
    undo->setProperty("kind", "link");
    // The change is captured by value, since changes_ may be replaced while the button exists. The
    // explicit this-> is needed because the local button is also called undo.
    connect(undo, &QPushButton::clicked, this, [this, change] { this->undo(change); });
    line->addWidget(undo);
    blockRows->addLayout(line);
    if (const QString* note = noteOf(change.identity()))
      blockRows->addWidget(dimmed(*note, QStringLiteral("windows-change-note-%1").arg(n)));
    rows->addWidget(block);
  }
  int gone = 0;
  // Notes whose change is no longer listed go below the rows, numbered from 0 in their own count.
  for (const auto& [identity, text] : notes_) {
    const bool listed =
        std::any_of(changes_.begin(), changes_.end(),
                    [&](const settings::WindowsChange& c) { return c.identity() == identity; });
    if (!listed) rows->addWidget(dimmed(text, QStringLiteral("windows-change-note-gone-%1").arg(gone++)));
  }
  column_->addWidget(body_);
  body_->show();
}

// Takes the change by value so that it lives in the coroutine frame and survives the button that
// was clicked. busy_ allows one undo at a time for each identity, while different changes can be
// undone side by side.
QCoro::Task<> WindowsChangesCard::undo(settings::WindowsChange change) {
  const std::string identity = change.identity();
  if (busy_.contains(identity) || !undo_) co_return;
  busy_.insert(identity);
  const std::shared_ptr<bool> alive = alive_;
  settings::UndoResult result = settings::UndoResult::failed;
  try {
    result = co_await undo_(change);
  } catch (...) {
    // A failed callback must release the identity too, or its button would stay dead. The flag is
    // checked first because the card may be gone by now.
    if (*alive) busy_.erase(identity);
    throw;
  }
  if (!*alive) co_return;
  busy_.erase(identity);
  const QString note = undoNote(result);
  const auto it = std::find_if(notes_.begin(), notes_.end(), [&](const auto& n) { return n.first == identity; });
  // A repeated undo replaces the earlier note, so there is one note for each identity.
  if (it != notes_.end())
    it->second = note;
  else
    notes_.emplace_back(identity, note);
  rebuild();
}

}  // namespace orvel::ui::pages
