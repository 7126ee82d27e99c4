#include "app/ui/shell/row_list.hpp"

#include <QApplication>
#include <QEvent>
#include <QScrollBar>
#include <QTimer>
#include <algorithm>

namespace orvel::ui::shell {

RowList::RowList(Make make, Fill fill, QWidget* parent)
    : QScrollArea(parent), make_(std::move(make)), fill_(std::move(fill)) {
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setWidgetResizable(false);
  setFocusPolicy(Qt::NoFocus);
  content_ = new QWidget;
  content_->setObjectName(QStringLiteral("rows"));
  setWidget(content_);
  tops_.push_back(0);
  connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { place(); });
}

int RowList::heightOf(const RowItem& item) const {
  if (item.height > 0) return item.height;
  const auto found = measured_.find({item.kind, item.id});
  return found == measured_.end() ? 0 : found->second;
}

void RowList::measure(const RowItem& item, QWidget* row) {
  if (item.height > 0) return;
  const int width = viewport()->width();
  const int h = row->hasHeightForWidth() ? row->heightForWidth(width) : row->sizeHint().height();
  measured_[{item.kind, item.id}] = std::max(h, row->minimumHeight());
}

void RowList::recomputeTops() {
  tops_.resize(items_.size() + 1);
  int y = 0;
  for (std::size_t i = 0; i < items_.size(); ++i) {
    tops_[i] = y;
    y += heightOf(items_[i]);
  }
  tops_[items_.size()] = y;
}

void RowList::setItems(std::vector<RowItem> items) {
  items_ = std::move(items);
  index_.clear();
  index_.reserve(items_.size());
  for (std::size_t i = 0; i < items_.size(); ++i)
    index_.emplace(Key{items_[i].kind, items_[i].id}, i);
  for (auto it = live_.begin(); it != live_.end();) {
    if (!index_.count(it->first)) {
      drop(it->second);
      measured_.erase(it->first);
      it = live_.erase(it);
    } else {
      ++it;
    }
  }
  // Kept rows show the new values; rows that size themselves are asked again.
  for (const auto& item : items_) {
    const auto found = live_.find({item.kind, item.id});
    if (found == live_.end()) continue;
    fill_(found->second, item);
    measure(item, found->second);
  }
  recomputeTops();
  place();
}

void RowList::refill(const std::function<bool(const RowItem&)>& which) {
  for (const auto& item : items_) {
    const auto found = live_.find({item.kind, item.id});
    if (found == live_.end() || (which && !which(item))) continue;
    fill_(found->second, item);
  }
}

void RowList::remeasure() {
  bool changed = false;
  for (const auto& item : items_) {
    if (item.height > 0) continue;
    const auto found = live_.find({item.kind, item.id});
    if (found == live_.end()) continue;
    const int before = heightOf(item);
    measure(item, found->second);
    changed |= heightOf(item) != before;
  }
  if (!changed) return;
  recomputeTops();
  place();
}

QWidget* RowList::rowOf(int kind, std::int64_t id) const {
  const auto found = live_.find({kind, id});
  return found == live_.end() ? nullptr : found->second;
}

std::vector<QWidget*> RowList::rows() const {
  std::vector<QWidget*> out;
  out.reserve(live_.size());
  for (const auto& entry : live_) out.push_back(entry.second);
  return out;
}

int RowList::topOf(int kind, std::int64_t id) const {
  const auto found = index_.find({kind, id});
  return found == index_.end() ? -1 : tops_[found->second];
}

void RowList::drop(QWidget* row) {
  // Out of the tree at once, so nothing finds it by its name; gone in a later turn, since the
  // row may be the one whose own click led here.
  row->hide();
  row->setParent(nullptr);
  row->deleteLater();
}

void RowList::place() {
  if (placing_) return;
  placing_ = true;
  const int width = viewport()->width();
  // Rows that size themselves exist always: their height is known only from their widget.
  bool measuredNew = false;
  for (const auto& item : items_) {
    if (item.height > 0 && !item.pinned) continue;
    const Key key{item.kind, item.id};
    if (live_.count(key)) continue;
    QWidget* row = make_(item, content_);
    fill_(row, item);
    live_[key] = row;
    measure(item, row);
    measuredNew = true;
  }
  if (measuredNew) recomputeTops();

  const int total = tops_.back();
  if (content_->width() != width || content_->height() != total) content_->resize(width, total);
  const int viewTop = verticalScrollBar()->value();
  const int viewHeight = viewport()->height();
  // A quarter of a view of rows on either side, so a short scroll shows rows that are there.
  const int from = viewTop - viewHeight / 4;
  const int to = viewTop + viewHeight + viewHeight / 4;

  QWidget* focus = QApplication::focusWidget();
  for (auto it = live_.begin(); it != live_.end();) {
    const auto at = index_.find(it->first);
    const std::size_t i = at == index_.end() ? items_.size() : at->second;
    const bool inView = i < items_.size() && tops_[i + 1] > from && tops_[i] < to;
    const bool keep =
        i < items_.size() && (inView || items_[i].pinned || items_[i].height <= 0 ||
                              (focus && (focus == it->second || it->second->isAncestorOf(focus))));
    if (!keep) {
      drop(it->second);
      it = live_.erase(it);
    } else {
      ++it;
    }
  }

  // The first item that reaches into the range, then on until past it. Rows in view are made
  // now; those around it in a later turn, so that what shows first costs no more than it must.
  auto first = std::upper_bound(tops_.begin(), tops_.end() - 1, from) - tops_.begin();
  first = std::max<std::ptrdiff_t>(0, first - 1);
  bool around = false;
  for (std::size_t i = static_cast<std::size_t>(first); i < items_.size() && tops_[i] < to; ++i) {
    const RowItem& item = items_[i];
    const Key key{item.kind, item.id};
    if (live_.count(key)) continue;
    if (!prefetching_ && (tops_[i + 1] <= viewTop || tops_[i] >= viewTop + viewHeight)) {
      around = true;
      continue;
    }
    QWidget* row = make_(item, content_);
    fill_(row, item);
    live_[key] = row;
  }
  if (around && !prefetchQueued_) {
    prefetchQueued_ = true;
    QTimer::singleShot(0, this, [this] {
      prefetchQueued_ = false;
      prefetching_ = true;
      place();
      prefetching_ = false;
    });
  }
  for (const auto& [key, row] : live_) {
    const std::size_t i = index_.at(key);
    const QRect geometry(0, tops_[i], width, heightOf(items_[i]));
    if (row->geometry() != geometry) row->setGeometry(geometry);
    if (!row->isVisibleTo(content_)) row->show();
  }
  placing_ = false;
}

bool RowList::viewportEvent(QEvent* event) {
  const bool handled = QScrollArea::viewportEvent(event);
  if (event->type() == QEvent::Resize) {
    // Rows that size themselves may wrap differently at another width.
    for (const auto& item : items_) {
      if (item.height > 0) continue;
      if (auto* row = rowOf(item.kind, item.id)) measure(item, row);
    }
    recomputeTops();
    place();
  }
  return handled;
}

}  // namespace orvel::ui::shell
