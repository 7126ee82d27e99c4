#pragma once

// The changes the app made to the system's audio settings (unmuted, turned up, ducking), each
// with an Undo, and what became of each undo: under the change while it is listed, on a line of
// its own once it has left the list. The notes live as long as the card.

#include <qcoro/qcorotask.h>

#include <QWidget>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#ifndef Q_MOC_RUN
#include "app/settings/windows_change.hpp"
#include "app/settings/windows_change_undo.hpp"
#endif

class QVBoxLayout;

namespace orvel::ui::pages {

// "2025-03-03 09:05" in local time.
QString changeDate(std::int64_t atMs);
// "Undone.", "Changed in the system since; left as it is.", "Could not undo it."
QString undoNote(settings::UndoResult result);

class WindowsChangesCard : public QWidget {
  Q_OBJECT

 public:
  using Undo = std::function<QCoro::Task<settings::UndoResult>(settings::WindowsChange)>;

  WindowsChangesCard(std::vector<settings::WindowsChange> changes, Undo undo,
                     QWidget* parent = nullptr);
  ~WindowsChangesCard() override { *alive_ = false; }
  // The list as the settings hold it now; the notes stay.
  void setChanges(std::vector<settings::WindowsChange> changes);
  bool empty() const { return changes_.empty() && notes_.empty(); }
  QCoro::Task<> undo(settings::WindowsChange change);

 private:
  void rebuild();

  std::vector<settings::WindowsChange> changes_;
  Undo undo_;
  std::vector<std::pair<std::string, QString>> notes_;  // by identity, in insertion order
  std::set<std::string> busy_;
  QVBoxLayout* column_;
  QWidget* body_ = nullptr;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace orvel::ui::pages
