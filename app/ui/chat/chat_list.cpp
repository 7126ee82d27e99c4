/*
 * Draws the chat as one column of items of differing heights and lets the scroll bar's value be
 * the content offset, so only rows near the view need exact heights. rebuildItems turns the row
 * list into items, recomputeTops sums their heights and updateRange passes the total to the scroll
 * bar. ensureLaidOut then replaces estimates by measured heights before painting or hit testing
 * reads positions. Layouts sit in a least-recently-used cache shared by measuring, painting and
 * controls. Where heights change, the code notes the place in view, updates tops and range, jumps
 * back, and sends metricsChanged last.
 */
#include "app/ui/chat/chat_list.hpp"

#include <QApplication>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPointingDevice>
#include <QScrollBar>
#include <QToolTip>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

#include "app/sound/voice_player.hpp"
#include "app/ui/chat/message_text.hpp"
#include "app/ui/theme/theme.hpp"

namespace orvel::ui::chat {

namespace {

// Theme scaling for logical sizes; results stay fractional, and callers round where they need
// whole pixels.
double px(double logical) {
  return theme::Theme::current().pxF(logical);
}

}  // namespace

ChatList::ChatList(platform::Clock& clock, QWidget* parent)
    : QAbstractScrollArea(parent), clock_(clock) {
  setObjectName(QStringLiteral("chat-list"));
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  viewport()->setMouseTracking(true);
  viewport()->setAutoFillBackground(false);
  setFocusPolicy(Qt::NoFocus);
  // jumpTo sets the bar's value, and setValue does not raise actionTriggered, so the list's own
  // corrections are not reported as user scrolling.
  connect(verticalScrollBar(), &QScrollBar::actionTriggered, this, [this](int action) {
    if (action != QAbstractSlider::SliderNoAction) emit userScrolled();
  });
  connect(verticalScrollBar(), &QScrollBar::sliderPressed, this, [this] { emit userScrolled(); });
  // Even with no rows this makes the history line and the spacer. setEnv and resizeEvent index
  // items_ and tops_ without an emptiness check and rely on it.
  rebuildItems(0);
}

ChatList::~ChatList() = default;

// --- rows -----------------------------------------------------------------------------------------

void ChatList::setEnv(RowEnv env) {
  // These two changes affect the layout of every message row; a change of deleteAsk below touches
  // just the row that loses the question and the one that gains it.
  const bool relayout = env.textVersion != env_.textVersion || env.touch != env_.touch;
  const auto oldAsk = env_.deleteAsk;
  const TopState oldTop = env_.top;
  const auto oldHovered = env_.hovered;
  const auto oldSelection = env_.selection;
  env_ = std::move(env);
  env_.hovered = oldHovered;  // the list keeps the hover and the selection
  // The touch layout has no mouse selection, so switching to it drops the one there was.
  env_.selection = env_.touch ? std::nullopt : oldSelection;
  if (env_.top != oldTop || relayout || oldAsk != env_.deleteAsk) {
    for (auto& item : items_) {
      if (item.kind == Kind::message &&
          (relayout || item.id == oldAsk || item.id == env_.deleteAsk)) {
        // The old height stays as the estimate until ensureLaidOut reaches the row, so the content
        // does not collapse in the meantime.
        item.measured = false;
      }
    }
    // The history line is measured at once; the row in view keeps its place.
    const double before = offset();
    const std::size_t firstVisible = itemAt(before);
    // How far the view starts inside its first item. With an offset of 530 and a top of 500, delta
    // is 30, and the jump below goes to the item's new top plus 30.
    const double delta = before - static_cast<double>(tops_[firstVisible]);
    items_.front().height = static_cast<int>(topRowHeight(env_));
    recomputeTops();
    const bool grew = updateRange();
    // When the history line itself is first in view, its top is 0 before and after, so the offset
    // needs no correction.
    if (firstVisible > 0) jumpTo(static_cast<double>(tops_[firstVisible]) + delta);
    if (grew) emit metricsChanged();
  }
  viewport()->update();
}

void ChatList::replaceRows(std::size_t keep, std::vector<state::ChatRow> tail) {
  // Clamped so that the resize below can only shrink rows_; a keep past the end simply appends the
  // tail.
  keep = std::min(keep, rows_.size());
  rows_.resize(keep);
  rows_.insert(rows_.end(), std::make_move_iterator(tail.begin()),
               std::make_move_iterator(tail.end()));
  rebuildItems(keep);
  // A selection names a message by id, so it survives a rebuild unless that message no longer has
  // a row.
  if (env_.selection && !rowIndexOf(env_.selection->message)) env_.selection.reset();
  viewport()->update();
}

// Swaps the items after the kept rows while the first item in view holds its place. rows_ must
// already hold the new rows, and the first keepRows of them must be the old ones, because their
// items and tops are reused unchecked.
void ChatList::rebuildItems(std::size_t keepRows) {
  // The first item in view and how far into it the view starts.
  std::optional<std::pair<Kind, Id>> anchor;
  std::size_t anchorAt = 0;
  double anchorDelta = 0;
  const double before = offset();
  if (!items_.empty()) {
    anchorAt = itemAt(before);
    anchor = std::make_pair(items_[anchorAt].kind, items_[anchorAt].id);
    anchorDelta = before - static_cast<double>(tops_[anchorAt]);
  }
  // The history line and the kept rows stay as they are; the rest is made anew, with the
  // heights the old rows had, by message id.
  const std::size_t keepItems = std::min(items_.size(), keepRows + 1);
  // With keepRows 3 and 10 items, keepItems is 4: the history line and three rows stay, and the
  // message heights among items 4 to 9 are saved here before those items go.
  std::unordered_map<Id, std::pair<int, bool>> kept;
  for (std::size_t i = keepItems; i < items_.size(); ++i) {
    const Item& item = items_[i];
    if (item.kind == Kind::message) kept.emplace(item.id, std::make_pair(item.height, item.measured));
  }

  const double width = viewport()->width();
  std::vector<Item> items;
  if (keepItems > 0) {
    // Cuts off the replaced rows together with the old spacer; a new spacer is added at the end.
    items_.resize(keepItems);
    items = std::move(items_);
  } else {
    Item top;
    top.kind = Kind::top;
    top.height = static_cast<int>(topRowHeight(env_));
    top.measured = true;
    items.push_back(top);
  }
  items.reserve(rows_.size() + 2);
  // Row r is item r + 1, since the history line is item 0. Starting at items.size() - 1 therefore
  // continues with the first row not kept. layoutOf, anyTop and anyHeight depend on the same
  // shift.
  for (std::size_t r = items.size() - 1; r < rows_.size(); ++r) {
    Item item;
    item.row = static_cast<int>(r);
    if (const auto* day = std::get_if<state::DayRow>(&rows_[r])) {
      item.kind = Kind::day;
      item.id = day->firstId;
      item.height = static_cast<int>(dayRowHeight());
      item.measured = true;
    } else if (std::holds_alternative<state::NewRow>(rows_[r])) {
      item.kind = Kind::fresh;
      item.height = static_cast<int>(newRowHeight());
      item.measured = true;
    } else {
      const auto& msg = std::get<state::MsgRow>(rows_[r]);
      item.kind = Kind::message;
      item.id = msg.message->id;
      // Three cases follow: a cached layout that still fits keeps both height and measured flag;
      // the same message without a fitting layout keeps its height as a guess; a new or changed
      // message gets an estimate. The last two leave measured false.
      const auto old = kept.find(item.id);
      const auto cached = layouts_.find(item.id);
      if (old != kept.end() && cached != layouts_.end() &&
          cached->second.layout->fits(env_, msg, width)) {
        // The row did not change: its height stands.
        item.height = old->second.first;
        item.measured = old->second.second;
      } else if (old != kept.end() &&
                 (cached == layouts_.end() || cached->second.layout->row().message == msg.message)) {
        // Probably the same height; measured again when it comes near.
        item.height = old->second.first;
      } else {
        item.height = static_cast<int>(estimateHeight(msg, width));
      }
    }
    items.push_back(item);
  }
  Item spacer;
  spacer.kind = Kind::spacer;
  spacer.height = static_cast<int>(std::ceil(px(4)));
  spacer.measured = true;
  items.push_back(spacer);

  items_ = std::move(items);
  // Tops up to the last kept item are still right, so an appended message does not cost a sum over
  // the whole channel.
  recomputeTops(keepItems > 0 ? keepItems - 1 : 0);
  // The view keeps its first item in place before anyone hears of the new extent, so that a
  // view at the end can follow rows added below it (the pane does, on metricsChanged).
  const bool changed = updateRange();

  if (anchor && anchorAt < keepItems) {
    // Among the kept rows: the same item at the same place.
    jumpTo(static_cast<double>(tops_[anchorAt]) + anchorDelta);
  } else if (anchor) {
    // The anchor was among the replaced items, so its index may have moved. If message 500 was
    // item 3 and 50 rows were put before it, it is found at item 53 and keeps its distance from
    // the view's top. If it is gone, the offset stays where the new range leaves it.
    for (std::size_t j = 0; j < items_.size(); ++j) {
      if (items_[j].kind == anchor->first && items_[j].id == anchor->second) {
        jumpTo(static_cast<double>(tops_[j]) + anchorDelta);
        break;
      }
    }
  }
  // Sent after the jump, so listeners read an offset that already matches the new rows.
  if (changed) emit metricsChanged();
}

// Running sums: heights 40, 60 and 4 give tops 0, 40, 100 and 104, the last being the total. A
// nonzero `from` needs tops_[from] to be correct already, as the sum goes on from there.
void ChatList::recomputeTops(std::size_t from) {
  tops_.resize(items_.size() + 1);
  if (from == 0) tops_[0] = 0;
  for (std::size_t i = from; i < items_.size(); ++i)
    tops_[i + 1] = tops_[i] + std::max(0, items_[i].height);
}

// Finds or makes a message's layout and marks it most recently used. The cache owns the result: a
// later call may evict it or replace it, so the pointer must not be kept.
MessageLayout* ChatList::layoutFor(const Item& item) {
  if (item.kind != Kind::message) return nullptr;
  const auto& msg = std::get<state::MsgRow>(rows_[static_cast<std::size_t>(item.row)]);
  const double width = viewport()->width();
  auto it = layouts_.find(item.id);
  if (it != layouts_.end()) {
    // splice moves the list node without invalidating iterators, so the one stored in the cache
    // entry stays good.
    lru_.splice(lru_.begin(), lru_, it->second.lru);
    // A changed environment, row or width is noticed here, on use, which is why setEnv and
    // resizeEvent need not clear the cache.
    if (!it->second.layout->fits(env_, msg, width))
      it->second.layout = std::make_unique<MessageLayout>(env_, msg, width);
    return it->second.layout.get();
  }
  // Makes room before inserting, so the map does not grow past kLayoutCache. lru_ and layouts_
  // must hold the same ids, or the oldest entry could not be found.
  while (layouts_.size() >= kLayoutCache && !lru_.empty()) {
    layouts_.erase(lru_.back());
    lru_.pop_back();
  }
  lru_.push_front(item.id);
  auto& slot = layouts_[item.id];
  slot.lru = lru_.begin();
  slot.layout = std::make_unique<MessageLayout>(env_, msg, width);
  return slot.layout.get();
}

// Gives the exact height in whole pixels; for a message this makes its layout if none is cached,
// which is the costly part that estimates put off.
int ChatList::measure(Item& item) {
  switch (item.kind) {
    case Kind::top: return static_cast<int>(topRowHeight(env_));
    case Kind::day: return static_cast<int>(dayRowHeight());
    case Kind::fresh: return static_cast<int>(newRowHeight());
    case Kind::spacer: return static_cast<int>(std::ceil(px(4)));
    case Kind::message: return static_cast<int>(layoutFor(item)->height());
  }
  return 0;
}

std::size_t ChatList::measuredRows() const {
  return static_cast<std::size_t>(std::count_if(items_.begin(), items_.end(), [](const Item& i) {
    return i.kind == Kind::message && i.measured;
  }));
}

// --- geometry -------------------------------------------------------------------------------------

double ChatList::offset() const {
  return verticalScrollBar()->value();
}

double ChatList::maxOffset() const {
  return verticalScrollBar()->maximum();
}

double ChatList::viewportExtent() const {
  return viewport()->height();
}

double ChatList::cacheExtent() const {
  return px(250);
}

// Rounds to a whole pixel and clamps to the bar's present maximum, so after heights change
// updateRange has to run first or a target further down is cut short.
void ChatList::jumpTo(double target) {
  const int value = static_cast<int>(std::lround(target));
  verticalScrollBar()->setValue(std::clamp(value, 0, verticalScrollBar()->maximum()));
}

// The maximum is the total less the viewport: 1000 of content in a 600 view gives 400, and 300
// gives 0. setRange pulls the current value into the new range, so callers that restore a place
// read the offset beforehand.
bool ChatList::updateRange() {
  const std::int64_t total = tops_.empty() ? 0 : tops_.back();
  const int max = static_cast<int>(std::max<std::int64_t>(0, total - viewport()->height()));
  QScrollBar* bar = verticalScrollBar();
  const int oldMax = bar->maximum();
  bar->setPageStep(std::max(1, viewport()->height()));
  bar->setSingleStep(std::max(1, static_cast<int>(px(20))));
  if (oldMax == max) return false;
  bar->setRange(0, max);
  return true;
}

// Binary search over the tops. With tops 0, 40 and 100, y = 40 gives item 1 and y = 39.6 gives
// item 0. The total is left out of the search, so a point past the end gives the last item and a
// negative one gives item 0.
std::size_t ChatList::itemAt(double contentY) const {
  if (items_.empty()) return 0;
  const auto y = static_cast<std::int64_t>(std::floor(contentY));
  // The last item whose top is at or above y.
  const auto end = tops_.begin() + static_cast<std::ptrdiff_t>(items_.size());
  const auto it = std::upper_bound(tops_.begin(), end, y);
  if (it == tops_.begin()) return 0;
  return static_cast<std::size_t>(std::distance(tops_.begin(), it) - 1);
}

void ChatList::ensureLaidOut() {
  if (items_.empty() || viewport()->width() <= 0) return;
  // A view at the end stays there while the rows near it are measured.
  const bool atEnd = maxOffset() > 0 && offset() >= maxOffset() - 0.5;
  // New heights can bring further unmeasured rows into the band, so it is scanned again until no
  // height changes, for at most six rounds.
  for (int round = 0; round < 6; ++round) {
    const double at = offset();
    const double lo = at - cacheExtent();
    const double hi = at + viewportExtent() + cacheExtent();
    const std::size_t firstVisible = itemAt(at);
    const std::size_t first = itemAt(std::max(0.0, lo));
    double shiftAbove = 0;
    bool changed = false;
    // y adds up the heights as they are measured, because tops_ is out of date until recomputeTops
    // runs after the scan.
    std::int64_t y = tops_[first];
    for (std::size_t i = first; i < items_.size() && static_cast<double>(y) < hi; ++i) {
      Item& item = items_[i];
      if (!item.measured) {
        const int h = measure(item);
        item.measured = true;
        if (h != item.height) {
          // Growth above the view would push the visible rows down. If a row above was estimated
          // at 60 and measures 84, the offset goes from 500 to 524 and the screen stands still.
          if (i < firstVisible) shiftAbove += h - item.height;
          item.height = h;
          changed = true;
        }
      }
      y += item.height;
    }
    if (!changed) break;
    recomputeTops(first);
    const bool grew = updateRange();
    if (atEnd)
      jumpTo(maxOffset());
    else if (shiftAbove != 0)
      jumpTo(at + shiftAbove);
    if (grew) emit metricsChanged();
  }
}

// The bounds are taken after ensureLaidOut, which may itself move the offset.
void ChatList::visitLaidOut(const std::function<void(Id, double, double)>& visit) {
  ensureLaidOut();
  const double lo = offset() - cacheExtent();
  const double hi = offset() + viewportExtent() + cacheExtent();
  for (std::size_t i = itemAt(std::max(0.0, lo)); i < items_.size(); ++i) {
    const auto top = static_cast<double>(tops_[i]);
    if (top >= hi) break;
    const Item& item = items_[i];
    // Rows can still be unmeasured when the six rounds run out; they are skipped, so visitors see
    // measured heights alone.
    if (item.kind == Kind::message && item.measured)
      visit(item.id, top, static_cast<double>(item.height));
  }
}

std::optional<double> ChatList::laidOutTop(Id id) {
  std::optional<double> found;
  visitLaidOut([&](Id row, double top, double) {
    if (row == id) found = top;
  });
  return found;
}

std::optional<double> ChatList::laidOutNewRow() {
  ensureLaidOut();
  const double lo = offset() - cacheExtent();
  const double hi = offset() + viewportExtent() + cacheExtent();
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (items_[i].kind != Kind::fresh) continue;
    const auto top = static_cast<double>(tops_[i]);
    // The divider counts when any part of it lies in the band; the first one found decides the
    // answer.
    if (top + items_[i].height > lo && top < hi) return top;
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::size_t> ChatList::rowIndexOf(Id id) const {
  // Message rows are ascending by id; dividers sit between them.
  std::size_t lo = 0;
  std::size_t hi = rows_.size();
  while (lo < hi) {
    std::size_t mid = lo + (hi - lo) / 2;
    // The middle may be a divider, which has no message id, so the probe slides to the next
    // message. In day, 10, day, 20, 30, a search for 10 starts at index 2, compares with 20, then
    // tries index 1 and finds it.
    std::size_t probe = mid;
    while (probe < hi && !std::holds_alternative<state::MsgRow>(rows_[probe])) ++probe;
    if (probe == hi) {
      // From mid to hi there are only dividers. Using mid rather than probe as the new end makes
      // the range shrink on each pass.
      hi = mid;
      continue;
    }
    const Id at = std::get<state::MsgRow>(rows_[probe]).message->id;
    if (at == id) return probe;
    if (at < id)
      lo = probe + 1;
    else
      hi = mid;
  }
  return std::nullopt;
}

const MessageLayout* ChatList::layoutOf(Id id) {
  const auto r = rowIndexOf(id);
  if (!r) return nullptr;
  return layoutFor(items_[*r + 1]);
}

std::optional<double> ChatList::anyTop(Id id) {
  const auto r = rowIndexOf(id);
  if (!r) return std::nullopt;
  return static_cast<double>(tops_[*r + 1]);
}

std::optional<double> ChatList::anyHeight(Id id) {
  const auto r = rowIndexOf(id);
  if (!r) return std::nullopt;
  return static_cast<double>(items_[*r + 1].height);
}

// --- controls -------------------------------------------------------------------------------------

std::vector<Target> ChatList::targetsOf(std::size_t index) {
  // Collects an item's controls in content coordinates. Order matters: hitAt takes the first match
  // that has an action.
  const Item& item = items_[index];
  const double top = static_cast<double>(tops_[index]);
  const double width = viewport()->width();
  const QRectF rect(0, top, width, item.height);
  std::vector<Target> out;
  switch (item.kind) {
    case Kind::top: out = topTargets(env_, rect); break;
    case Kind::day:
      out = dayTargets(env_, std::get<state::DayRow>(rows_[static_cast<std::size_t>(item.row)]),
                       rect);
      break;
    case Kind::fresh: {
      // With no action and no hand cursor, this target can be looked up by its identifier but not
      // clicked.
      Target marker{QStringLiteral("new-marker"), rect, RowAction::none};
      marker.hand = false;
      out.push_back(marker);
      break;
    }
    case Kind::spacer: break;
    case Kind::message: {
      const MessageLayout* layout = layoutFor(item);
      // Most specific first: the hover bar, the head, the row's own controls.
      for (auto t : hoverBar(env_, *layout, width)) out.push_back(t);
      for (auto t : headTargets(env_, *layout)) out.push_back(t);
      // Each target is copied, so the play state can change its action and tooltip without
      // altering the cached layout.
      for (auto t : layout->targets()) {
        // The voice pill follows the player: a failed message reacts to nothing.
        if ((t.action == RowAction::voicePlay || t.action == RowAction::voiceSeek) &&
            env_.voice.player) {
          if (env_.voice.player->failureOf(t.payload)) {
            t.action = RowAction::none;
            t.hand = false;
          } else if (t.action == RowAction::voicePlay) {
            const bool playing =
                env_.voice.player->current() == t.payload && env_.voice.player->playing();
            t.tooltip = playing ? QStringLiteral("Pause") : QStringLiteral("Play");
          }
        }
        out.push_back(t);
      }
      if (layout->mentioned()) {
        Target mark{QStringLiteral("mentioned-") + QString::number(item.id),
                    QRectF(0, 0, width, layout->height()), RowAction::none};
        mark.hand = false;
        out.push_back(mark);
      }
      if (env_.highlighted == item.id) {
        Target mark{QStringLiteral("editing-row"), QRectF(0, 0, width, layout->height()),
                    RowAction::none};
        mark.hand = false;
        out.push_back(mark);
      }
      // Message targets are built relative to their row and moved to the row's top here; the other
      // kinds already got a rectangle in content coordinates.
      for (auto& t : out) t.rect.translate(0, top);
      break;
    }
  }
  return out;
}

// Covers rows that touch the viewport, not the wider measured band, and takes the offset out of
// each rectangle.
std::vector<Target> ChatList::targetsInView() {
  ensureLaidOut();
  std::vector<Target> out;
  const double at = offset();
  const double end = at + viewportExtent();
  for (std::size_t i = itemAt(at); i < items_.size() && static_cast<double>(tops_[i]) < end; ++i) {
    for (auto t : targetsOf(i)) {
      t.rect.translate(0, -at);
      out.push_back(std::move(t));
    }
  }
  return out;
}

std::optional<Target> ChatList::target(const QString& id) {
  for (auto& t : targetsInView())
    if (t.id == id) return t;
  return std::nullopt;
}

bool ChatList::activate(const QString& id) {
  const auto t = target(id);
  // False when the control is not in view or does nothing; otherwise the same signal goes out as
  // for a click.
  if (!t || t->action == RowAction::none) return false;
  press(*t);
  return true;
}

std::optional<Id> ChatList::messageAt(QPoint p) {
  if (items_.empty()) return std::nullopt;
  // A point below the last row falls to the spacer, so it names no message.
  const std::size_t i = itemAt(offset() + p.y());
  if (i < items_.size() && items_[i].kind == Kind::message) return items_[i].id;
  return std::nullopt;
}

// Looks in three steps: a control with an action, then a link, mention or spoiler in the message's
// text, then a control that merely has a tooltip.
std::optional<Target> ChatList::hitAt(QPoint p) {
  if (items_.empty()) return std::nullopt;
  ensureLaidOut();
  const double y = offset() + p.y();
  const std::size_t i = itemAt(y);
  if (i >= items_.size()) return std::nullopt;
  const QPointF content(p.x(), y);
  std::optional<Target> fallback;
  for (auto& t : targetsOf(i)) {
    if (!t.rect.contains(content)) continue;
    // Handed on in viewport coordinates, as targetsInView gives them: the reaction picker is
    // placed by the rectangle.
    t.rect.translate(0, -offset());
    if (t.action != RowAction::none) return t;
    if (!fallback && !t.tooltip.isEmpty()) fallback = t;
  }
  if (items_[i].kind == Kind::message) {
    const MessageLayout* layout = layoutFor(items_[i]);
    if (const MessageText* text = layout->text()) {
      // The text does its own hit testing from its top left corner, so both the row's top and the
      // text's place in the row are taken off.
      const QPointF local =
          content - QPointF(0, static_cast<double>(tops_[i])) - layout->textRect().topLeft();
      if (auto hit = text->hitAt(local)) {
        Target t;
        t.message = items_[i].id;
        const QString mid = QString::number(items_[i].id);
        switch (hit->kind) {
          case TextHit::Kind::link:
            t.action = RowAction::link;
            t.id = QStringLiteral("link-") + mid;
            t.url = hit->url;
            break;
          case TextHit::Kind::mention:
            t.action = RowAction::mention;
            t.id = QStringLiteral("mention-") + mid;
            t.user = hit->user;
            break;
          case TextHit::Kind::spoiler:
            t.action = RowAction::spoiler;
            t.id = QStringLiteral("spoiler-") + mid;
            t.spoiler = hit->spoiler;
            break;
        }
        // A hit in the text sets no rectangle; the control is described by its message, action and
        // the link, user or spoiler it stands for.
        return t;
      }
    }
  }
  return fallback;
}

void ChatList::press(const Target& target) {
  emit activated(target);
}

void ChatList::setHovered(std::optional<Id> id) {
  if (env_.touch) id.reset();
  // Mouse moves arrive constantly; without this check each would repaint the list even inside the
  // same row.
  if (env_.hovered == id) return;
  env_.hovered = id;
  viewport()->update();
}

// --- events ---------------------------------------------------------------------------------------

void ChatList::paintEvent(QPaintEvent*) {
  // Measuring comes before the offset is read, since it may correct the offset for rows above the
  // view.
  ensureLaidOut();
  QPainter painter(viewport());
  const double at = offset();
  const double end = at + viewportExtent();
  const double width = viewport()->width();
  bool spinning = false;
  ++paints_;
  paintedIds_.clear();
  for (std::size_t i = itemAt(at); i < items_.size() && static_cast<double>(tops_[i]) < end; ++i) {
    const Item& item = items_[i];
    const QRectF rect(0, static_cast<double>(tops_[i]) - at, width, item.height);
    if (item.kind == Kind::message) paintedIds_.insert(item.id);
    switch (item.kind) {
      case Kind::top:
        paintTop(painter, env_, rect, spinAngle_);
        // Set when the history line is drawn in its loading state, so scrolling it out of view
        // stops the timer at the next paint.
        spinning = env_.top == TopState::loading;
        break;
      case Kind::day:
        paintDay(painter, env_, std::get<state::DayRow>(rows_[static_cast<std::size_t>(item.row)]),
                 rect);
        break;
      case Kind::fresh: paintNew(painter, rect); break;
      case Kind::spacer: break;
      case Kind::message: paintMessage(painter, env_, *layoutFor(item), rect.topLeft()); break;
    }
  }
  // Purely visual: the spinner turns only while it is in view.
  if (spinning && !spin_.isActive()) spin_.start(60, this);
  if (!spinning && spin_.isActive()) spin_.stop();
}

void ChatList::timerEvent(QTimerEvent* event) {
  if (event->timerId() != spin_.timerId()) return QAbstractScrollArea::timerEvent(event);
  // Adding 330 modulo 360 turns back by 30 degrees: 90, 60, 30, 0, 330. At 60 ms a step, a full
  // turn takes 12 steps.
  spinAngle_ = (spinAngle_ + 330) % 360;
  // The history line starts at content offset 0, so whatever part of it is visible lies within
  // this strip at the top.
  viewport()->update(0, 0, viewport()->width(), items_.empty() ? 0 : items_.front().height);
}

void ChatList::resizeEvent(QResizeEvent* event) {
  QAbstractScrollArea::resizeEvent(event);
  const int width = viewport()->width();
  // lastWidth_ starts at -1, so the first resize takes this branch. A change of height alone does
  // not rewrap text and needs just the new range.
  if (width != lastWidth_) {
    // Every row wraps anew: the row in view keeps its place and rows near it are measured again.
    const double at = offset();
    const std::size_t i = itemAt(at);
    const double delta = at - static_cast<double>(tops_[i]);
    lastWidth_ = width;
    for (auto& item : items_) {
      if (item.kind != Kind::message) continue;
      item.measured = false;
      // Old heights belong to the old width, so they are replaced by estimates rather than kept as
      // guesses.
      item.height = static_cast<int>(
          estimateHeight(std::get<state::MsgRow>(rows_[static_cast<std::size_t>(item.row)]), width));
    }
    recomputeTops();
    updateRange();
    jumpTo(static_cast<double>(tops_[i]) + delta);
  } else {
    updateRange();
  }
  emit metricsChanged();
}

// Runs for any change of the bar's value, jumpTo included, so scrolled does not tell who moved the
// view; userScrolled does.
void ChatList::scrollContentsBy(int, int) {
  viewport()->update();
  emit scrolled();
}

void ChatList::wheelEvent(QWheelEvent* event) {
  // Sent before the base class moves the bar, so listeners know of the gesture when scrolled
  // arrives.
  emit userScrolled();
  QAbstractScrollArea::wheelEvent(event);
}

void ChatList::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_PageUp:
    case Qt::Key_PageDown:
    case Qt::Key_Home:
    case Qt::Key_End: emit userScrolled(); break;
    default: break;
  }
  QAbstractScrollArea::keyPressEvent(event);
}

// Turns a horizontal position into a share of the waveform: with left 100 and width 200, x = 150
// gives 0.25. Dragging past either edge holds at 0 or 1, and a zero width gives 0.
void ChatList::seekWave(int x) {
  if (!waveDrag_) return;
  Target t = *waveDrag_;
  const double w = t.rect.width();
  t.fraction = w > 0 ? std::clamp((x - t.rect.left()) / w, 0.0, 1.0) : 0.0;
  press(t);
}

void ChatList::mouseMoveEvent(QMouseEvent* event) {
  const QPoint p = event->position().toPoint();
  // A waveform drag takes the move whole: hover, selection and cursor are left alone until the
  // button is released.
  if (waveDrag_ && (event->buttons() & Qt::LeftButton)) {
    seekWave(p.x());
    event->accept();
    return;
  }
  setHovered(messageAt(p));
  if (hold_.active()) {
    const QPointF d = QPointF(p - holdAt_);
    // A held finger trembles, so the hold survives small drift and ends once the pointer is more
    // than 18 logical pixels from where it went down.
    if (std::hypot(d.x(), d.y()) > px(18)) hold_.cancel();
  }
  if (selectFrom_ && (event->buttons() & Qt::LeftButton)) {
    const auto focus = offsetIn(selectFrom_->first, p);
    // A press that stays on the same offset remains a click. Once selecting, returning to the
    // start still counts, so the selection can shrink to nothing without ending the drag.
    if (focus && (*focus != selectFrom_->second || selecting_)) {
      if (!selecting_) {
        selecting_ = true;
        hold_.cancel();
        emit selectionStarted();
      }
      // Drags may run backwards: pressing at 12 and moving to 5 selects 5 to 12. The message is
      // the one pressed, so a drag over other rows stays within its text.
      env_.selection = TextSelection{selectFrom_->first, std::min(*focus, selectFrom_->second),
                                     std::max(*focus, selectFrom_->second)};
      viewport()->setCursor(Qt::IBeamCursor);
      viewport()->update();
      event->accept();
      return;
    }
  }
  const auto hit = hitAt(p);
  if (hit && hit->hand)
    viewport()->setCursor(Qt::PointingHandCursor);
  else if (!env_.touch && textAt(p, true))
    viewport()->setCursor(Qt::IBeamCursor);
  else
    viewport()->setCursor(Qt::ArrowCursor);
  QAbstractScrollArea::mouseMoveEvent(event);
}

void ChatList::startHold(QPoint at, std::optional<Id> message, platform::Millis delay) {
  hold_.cancel();
  holdFired_ = false;
  // A row that is asking about deletion has no hold, nor does a point outside the messages.
  if (!message || env_.deleteAsk == message) return;
  holdAt_ = at;
  const Id id = *message;
  // The id is captured, not the row index, because rows may be replaced during the delay. Both
  // conditions are checked again when the time is up.
  hold_ = clock_.start(delay, [this, id] {
    if (!rowIndexOf(id) || env_.deleteAsk == id) return;
    // Set before the signal so that the release that ends the hold is not also taken as a click.
    holdFired_ = true;
    emit sheetRequested(id);
  });
}

void ChatList::mousePressEvent(QMouseEvent* event) {
  const QPoint p = event->position().toPoint();
  const QPointingDevice* device = event->pointingDevice();
  // A finger or a pen held on a row opens its sheet; a mouse never does.
  const bool finger = device && (device->type() == QInputDevice::DeviceType::TouchScreen ||
                                 device->type() == QInputDevice::DeviceType::Stylus ||
                                 device->type() == QInputDevice::DeviceType::Airbrush);
  if (event->button() == Qt::LeftButton) {
    // A tap on the waveform seeks there at once, and a drag keeps seeking.
    if (auto hit = hitAt(p); hit && hit->action == RowAction::voiceSeek) {
      // Kept for the whole drag, with its rectangle as it was at the press; returning here also
      // keeps a selection or a hold from starting.
      waveDrag_ = hit;
      seekWave(p.x());
      event->accept();
      return;
    }
  }
  if (event->button() == Qt::LeftButton && !env_.touch) {
    // A press starts a selection in a message's text, and ends any other.
    clearSelection();
    // This remembers the place and selects nothing yet; mouseMoveEvent starts the selection when
    // the offset changes.
    selectFrom_ = textAt(p, true);
    selecting_ = false;
  }
  // The touch layout starts the hold without asking which device pressed; elsewhere a finger or
  // pen is needed and the delay is shorter.
  if (env_.touch) {
    startHold(p, messageAt(p), platform::Millis(500));
  } else if (finger) {
    startHold(p, messageAt(p), platform::Millis(400));
  }
  QAbstractScrollArea::mousePressEvent(event);
}

void ChatList::mouseReleaseEvent(QMouseEvent* event) {
  if (waveDrag_) {
    // The seeks were already sent during the press and drag, so the release adds no click.
    waveDrag_.reset();
    event->accept();
    return;
  }
  selectFrom_.reset();
  if (selecting_) {
    // The end of a drag that selected text: no click.
    selecting_ = false;
    hold_.cancel();
    event->accept();
    return;
  }
  // Read before the reset below, as it decides whether this release still counts as a click.
  const bool fired = holdFired_;
  hold_.cancel();
  holdFired_ = false;
  if (!fired && event->button() == Qt::LeftButton) {
    if (auto hit = hitAt(event->position().toPoint()); hit && hit->action != RowAction::none)
      press(*hit);
  }
  QAbstractScrollArea::mouseReleaseEvent(event);
}

void ChatList::leaveEvent(QEvent* event) {
  setHovered(std::nullopt);
  QAbstractScrollArea::leaveEvent(event);
}

bool ChatList::viewportEvent(QEvent* event) {
  if (event->type() == QEvent::ToolTip) {
    auto* help = static_cast<QHelpEvent*>(event);
    if (!env_.touch) {
      const QPoint p = help->pos();
      for (auto& t : targetsInView()) {
        if (!t.tooltip.isEmpty() && t.rect.contains(p)) {
          // The rectangle tells Qt to hide the tooltip once the pointer leaves this control.
          QToolTip::showText(help->globalPos(), t.tooltip, viewport(), t.rect.toRect());
          return true;
        }
      }
    }
    // With no tooltip under the pointer, or on the touch layout, one still showing is taken down.
    QToolTip::hideText();
    event->ignore();
    return true;
  }
  if (event->type() == QEvent::Leave) setHovered(std::nullopt);
  return QAbstractScrollArea::viewportEvent(event);
}

}  // namespace orvel::ui::chat
