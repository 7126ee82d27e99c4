#pragma once

// The system back action of builds that have one: layers that a back closes (an open drawer, the
// in-app viewer) register an entry, and a back removes the newest entry before anything else.
// With no entry left, back moves the app to the background.

#include <QObject>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace orvel::ui::shell {

class BackEntries {
 public:
  using Id = std::uint64_t;

  // `onBack` runs when a back removes this entry.
  Id add(std::function<void()> onBack);
  // Removes the entry without running it; nothing when it is gone.
  void remove(Id id);
  bool has(Id id) const;
  bool empty() const { return entries_.empty(); }
  // Removes the newest entry and runs it; false when there was none.
  bool back();

 private:
  std::vector<std::pair<Id, std::function<void()>>> entries_;
  Id next_ = 1;
};

// Hears the back action on this desktop: the Back key, Escape while an entry is open and no
// dialog or menu is, and the pointer's back button.
class SystemBack : public QObject {
 public:
  SystemBack(BackEntries& entries, std::function<void()> toBackground, QObject* parent = nullptr);
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  BackEntries& entries_;
  std::function<void()> toBackground_;
};

}  // namespace orvel::ui::shell
