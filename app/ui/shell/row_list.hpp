#pragma once

// A scrolling column of rows of which only those in and near the view exist as widgets: the side
// lists hold hundreds of channels and people, and a widget costs the app's style sheet its time
// whether it shows or not. Items say what a row is (kind and id) and how tall; the owner makes
// and fills the widgets. A new list of items keeps the rows whose kind and id stay and fills them
// again, so a row changes only where its values changed.

#include <QScrollArea>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

namespace orvel::ui::shell {

struct RowItem {
  int kind = 0;
  std::int64_t id = 0;
  // Device pixels; 0: as tall as its widget asks (such rows are made whatever the scroll).
  int height = 0;
  // Made and kept whatever the scroll position (a field that holds the focus and its text).
  bool pinned = false;
};

class RowList : public QScrollArea {
  Q_OBJECT

 public:
  using Make = std::function<QWidget*(const RowItem& item, QWidget* parent)>;
  using Fill = std::function<void(QWidget* row, const RowItem& item)>;

  RowList(Make make, Fill fill, QWidget* parent = nullptr);

  void setItems(std::vector<RowItem> items);
  const std::vector<RowItem>& items() const { return items_; }
  // Fills the existing rows again (those `which` picks, or all).
  void refill(const std::function<bool(const RowItem&)>& which = {});
  // Asks the rows that size themselves for their height again.
  void remeasure();

  // The row's widget while it exists, else none.
  QWidget* rowOf(int kind, std::int64_t id) const;
  // The rows that exist now, in no particular order.
  std::vector<QWidget*> rows() const;
  // The top of an item's row in the content, or -1.
  int topOf(int kind, std::int64_t id) const;
  int contentHeight() const { return tops_.empty() ? 0 : tops_.back(); }

 protected:
  bool viewportEvent(QEvent* event) override;

 private:
  struct Key {
    int kind;
    std::int64_t id;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept {
      return std::hash<std::int64_t>()(k.id) * 31 + static_cast<std::size_t>(k.kind);
    }
  };

  int heightOf(const RowItem& item) const;
  void measure(const RowItem& item, QWidget* row);
  void recomputeTops();
  void place();
  void drop(QWidget* row);

  Make make_;
  Fill fill_;
  QWidget* content_;
  std::vector<RowItem> items_;
  std::vector<int> tops_;  // one more than items_: the total at the end
  std::unordered_map<Key, std::size_t, KeyHash> index_;  // item by kind and id
  std::unordered_map<Key, QWidget*, KeyHash> live_;
  std::unordered_map<Key, int, KeyHash> measured_;
  bool placing_ = false;
  bool prefetching_ = false;
  bool prefetchQueued_ = false;
};

}  // namespace orvel::ui::shell
