#include "app/ui/shell/back_entries.hpp"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWidget>
#include <algorithm>

namespace orvel::ui::shell {

BackEntries::Id BackEntries::add(std::function<void()> onBack) {
  const Id id = next_++;
  entries_.emplace_back(id, std::move(onBack));
  return id;
}

void BackEntries::remove(Id id) {
  std::erase_if(entries_, [id](const auto& entry) { return entry.first == id; });
}

bool BackEntries::has(Id id) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [id](const auto& entry) { return entry.first == id; });
}

bool BackEntries::back() {
  if (entries_.empty()) return false;
  auto onBack = std::move(entries_.back().second);
  entries_.pop_back();
  // The entry is gone before it runs: what it closes may add or remove others.
  if (onBack) onBack();
  return true;
}

SystemBack::SystemBack(BackEntries& entries, std::function<void()> toBackground, QObject* parent)
    : QObject(parent), entries_(entries), toBackground_(std::move(toBackground)) {}

bool SystemBack::eventFilter(QObject* watched, QEvent* event) {
  // One event reaches the filter once for each widget it travels through: the window's own
  // delivery is the one that counts.
  if (!watched->isWidgetType() || !static_cast<QWidget*>(watched)->isWindow())
    return QObject::eventFilter(watched, event);
  bool back = false;
  bool escape = false;
  if (event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    back = key == Qt::Key_Back;
    escape = key == Qt::Key_Escape && static_cast<QKeyEvent*>(event)->modifiers() == Qt::NoModifier;
  } else if (event->type() == QEvent::MouseButtonPress) {
    back = static_cast<QMouseEvent*>(event)->button() == Qt::BackButton;
  }
  if (!back && !escape) return QObject::eventFilter(watched, event);
  if (QApplication::activeModalWidget() || QApplication::activePopupWidget())
    return QObject::eventFilter(watched, event);
  if (entries_.back()) return true;
  // Escape keeps its own meaning where nothing is open to close.
  if (escape) return QObject::eventFilter(watched, event);
  if (toBackground_) toBackground_();
  return true;
}

}  // namespace orvel::ui::shell
