/*
 * Finds the first unread message and moves the view to it, and jumps to a given message. seek() is
 * a state machine that takes one step per frame through seekLater: it resolves newFrom_, loads
 * older pages if needed, steers until the marker row is laid out, then settles on it; endSeek
 * fixes the final state. jumpToMessage starts from a rough guess and lets settleOn correct it.
 * Both work in steps because exact positions exist only for rows that are laid out.
 */
#include "app/ui/chat/chat_pane.hpp"

#include <algorithm>
#include <cmath>

#include "app/ui/chat/chat_list.hpp"
#include "app/ui/chat/chat_pane_parts.hpp"

namespace orvel::ui::chat {

// --- the unread marker and jumps ------------------------------------------------------------------

void ChatPane::resolveNewFrom() {
  if (newFrom_ || !mark_) return;
  if (mark_->firstId) {
    newFrom_ = mark_->firstId;
    return;
  }
  const auto& l = log();
  if (!l.loaded || stale() || l.messages.empty()) return;
  std::int64_t seen = 0;
  // Walks back from the newest message, skipping the own ones, until the count is reached. With a
  // count of 2 and the log ending in other, own, other, the marker goes on the first of these
  // three.
  for (std::size_t i = l.messages.size(); i-- > 0;) {
    const auto& m = l.messages[i];
    if (mine(m)) continue;
    if (++seen == mark_->count) {
      newFrom_ = m.id;
      return;
    }
  }
  // Fewer messages from others are loaded than the count says, so the oldest loaded one stands in.
  newFrom_ = l.messages.front().id;
}

void ChatPane::seekLater() {
  // At most one step is queued, however many callers ask for one.
  if (seekQueued_ || !seeking_) return;
  seekQueued_ = true;
  afterFrame([this] {
    seekQueued_ = false;
    seek();
  });
}

void ChatPane::seek() {
  if (!seeking_) return;
  // Once the user has scrolled, the view is theirs and the seek gives up where it stands.
  if (scrollCount_ >= 1) {
    endSeek(false);
    return;
  }
  const auto& l = log();
  if (!l.loaded || stale() || l.messages.empty()) {
    if (historyFailed_) {
      endSeek(true);
      return;
    }
    if (!l.loaded || stale()) return;  // the running load schedules the next step
    endSeek(true);
    return;
  }
  // An upper bound on the steps, so that a layout that does not settle cannot keep the seek
  // running; the view then goes to the end.
  if (++seekTries_ > 40) {
    endSeek(true);
    return;
  }
  if (!list_->hasPosition()) {
    seekLater();
    return;
  }
  if (!newFrom_) {
    resolveNewFrom();
    if (newFrom_) {
      renderRows();
      seekLater();
    } else {
      endSeek(true);
    }
    return;
  }
  const proto::Message* target = nullptr;
  for (const auto& m : l.messages) {
    // The marked message itself may be gone, so the first one with an id at or above it serves as
    // the target.
    if (m.id >= *newFrom_) {
      target = &m;
      break;
    }
  }
  if (!target) {
    endSeek(true);
    return;
  }
  // The marker lies before the loaded range. Up to four older pages are fetched for it; after
  // that, or after a failure, the seek goes on with what is loaded.
  if (l.hasMore && *newFrom_ < l.messages.front().id && seekLoads_ < 4 && !historyFailed_) {
    if (loading()) {
      seekAfterLoads();
    } else {
      ++seekLoads_;
      load(l.messages.front().id);
    }
    return;
  }
  const double offset = list_->offset();
  const double max = list_->maxOffset();
  const auto marker = list_->laidOutNewRow();
  if (!marker) {
    // The first try starts from the end of the list. Later ones steer by the estimated top, at
    // most four viewports per step.
    double goal = max;
    if (seekTries_ > 1) {
      if (auto estimate = steer(target->id)) {
        const double limit = 4 * list_->viewportExtent();
        goal = std::clamp(*estimate - px(8), offset - limit, offset + limit);
      } else {
        goal = offset;
      }
    }
    goal = std::clamp(goal, 0.0, max);
    if (std::abs(goal - offset) > 0.5) list_->jumpTo(goal);
    seekLater();
    return;
  }
  const double top = *marker;
  // The marker's top is at or past the largest offset, so the end of the list already shows all
  // that is new.
  if (top >= max - 0.5) {
    endSeek(true);
    return;
  }
  const double goal = std::clamp(top - px(8), 0.0, max);
  if (std::abs(goal - offset) > 0.5) list_->jumpTo(goal);
  // The row's top can still shift as its neighbours are measured, so the jump is checked on four
  // passes before the seek counts as done.
  if (++settles_ >= 4) {
    endSeek(false);
    return;
  }
  seekLater();
}

QCoro::Task<> ChatPane::seekAfterLoads() {
  if (awaitingLoads_ || !deps_.historyLoads) co_return;
  std::vector<std::shared_ptr<controller::HistoryLoad>> running;
  for (bool older : {false, true}) {
    if (const auto it = deps_.historyLoads->find({channel_, older}); it != deps_.historyLoads->end())
      running.push_back(it->second);
  }
  if (running.empty()) {
    seekLater();
    co_return;
  }
  const auto alive = alive_;
  awaitingLoads_ = true;
  bool failed = false;
  // The wait stands on the left of the or, so the second load is awaited even if the first has
  // failed.
  for (auto& load : running) failed = !(co_await load->wait()) || failed;
  if (!*alive) co_return;
  awaitingLoads_ = false;
  if (!seeking_) co_return;
  if (failed) {
    historyFailed_ = true;
    renderEnv();
  }
  seekLater();
}

void ChatPane::endSeek(bool toEnd) {
  if (!seeking_) return;
  seeking_ = false;
  if (toEnd) {
    atEnd_ = true;
    clearChip();
    scrollToBottom();
  } else if (list_->hasPosition()) {
    const double distance = list_->maxOffset() - list_->offset();
    // The view stays where it is, so the flags are derived from the distance left. If that is not
    // near the end, the chip appears without a number.
    atEnd_ = distance < px(40);
    newChip_ = !atEnd_;
    newCountUnknown_ = !atEnd_;
    farFromEnd_ = distance > px(600);
    maybeLoadOlder();
  }
  render();
  reportEnd();
}

// Compares a refetched log with the ids held before it and marks what is new from others.
// idsBeforeRefetch_ must be set when this is called.
void ChatPane::afterRefetch() {
  if (stale() || !log().loaded) return;
  const std::set<Id> old = std::move(*idsBeforeRefetch_);
  idsBeforeRefetch_.reset();
  std::vector<Id> fresh;
  for (const auto& m : log().messages)
    if (!mine(m) && !old.count(m.id)) fresh.push_back(m.id);
  if (!fresh.empty()) {
    // An earlier marker is kept if it is older, so messages that were already unread stay below
    // it.
    newFrom_ = newFrom_ ? std::min(*newFrom_, fresh.front()) : fresh.front();
    mark_ = state::UnreadMark{static_cast<std::int64_t>(fresh.size()), newFrom_};
    // The view moves to the marker only if the user has not scrolled; otherwise just the marker is
    // updated.
    if (!seeking_ && scrollCount_ == 0) {
      seeking_ = true;
      seekLoads_ = settles_ = seekTries_ = 0;
      sticking_ = false;
      seekLater();
    }
  }
  if (!seeking_) {
    afterFrame([this] {
      if (!seeking_) reportEnd();
    });
  }
}

QCoro::Task<> ChatPane::jumpLoading(Id id, QString gone) {
  const auto alive = alive_;
  int pages = 0;
  bool tooFar = false;
  for (;;) {
    if (messageById(id)) break;
    if (pages >= 200) {
      tooFar = true;
      break;
    }
    const auto& l = log();
    if (l.loaded && l.hasMore && !l.messages.empty() && id < l.messages.front().id) {
      // Goes to fetch() directly, past the shared load map, so this loop can await page after
      // page. The log reference is taken anew on each round because the merge may change it.
      const bool ok = co_await fetch(QPointer<ChatPane>(this), deps_, channel_, l.messages.front().id);
      if (!*alive) co_return;
      if (!ok) co_return;  // the fetch logged it
      co_await nextFrame();
      if (!*alive) co_return;
      ++pages;
      continue;
    }
    break;
  }
  if (!messageById(id)) {
    showNotice(tooFar ? QStringLiteral("That message is too far back to open here.") : gone);
    co_return;
  }
  // The last page left an anchor behind; without clearing it, restoreAnchor would pull the view
  // back from the jump.
  clearAnchor();
  co_await nextFrame();
  if (!*alive) co_return;
  jumpToMessage(id);
}

void ChatPane::jumpToMessage(Id id) {
  renderRows();
  const std::optional<std::size_t> index = list_->rowIndexOf(id);
  if (!index || !list_->hasPosition()) return;
  const double max = list_->maxOffset();
  const double viewport = list_->viewportExtent();
  // Treats rows as equally high and aims to put the row a third down the viewport. For index 50 of
  // 200 rows, maximum 9100 and viewport 900 this gives 0.25 * 10000 - 300 = 2200.
  const double goal = static_cast<double>(*index) / static_cast<double>(list_->rows().size()) *
                          (max + viewport) -
                      viewport / 3;
  list_->jumpTo(std::clamp(goal, 0.0, max));
  settleOn(id, 8);
  highlight(id);
}

void ChatPane::highlight(Id id) {
  // A second jump within the second must not have its highlight removed by the first one's timer.
  highlightTimer_.cancel();
  highlighted_ = id;
  renderEnv();
  highlightTimer_ = clock_.start(platform::Millis(1000), [this] {
    highlighted_.reset();
    renderEnv();
  });
}

void ChatPane::settleOn(Id id, int tries) {
  afterFrame([this, id, tries] {
    if (!list_->hasPosition()) return;
    const double offset = list_->offset();
    if (auto goal = revealTarget(id, offset)) {
      const double clamped = std::clamp(*goal, 0.0, list_->maxOffset());
      if (std::abs(clamped - offset) > 0.5) list_->jumpTo(clamped);
      return;
    }
    if (tries > 1) {
      std::optional<Id> smallest;
      list_->visitLaidOut([&](Id row, double, double) {
        if (!smallest || row < *smallest) smallest = row;
      });
      const double step = list_->viewportExtent();
      // The row is not laid out yet. An id below the smallest one on screen lies above, so the
      // view goes back one viewport; otherwise it goes forward one.
      const double goal = (smallest && id < *smallest) ? offset - step : offset + step;
      list_->jumpTo(std::clamp(goal, 0.0, list_->maxOffset()));
      settleOn(id, tries - 1);
    }
  });
}

// Returns the offset nearest to from at which the row is fully visible, or nothing if the row is
// not laid out. For a row at 2000, height 100, in a viewport of 900, the range is 1200 to 2000:
// from 500 gives 1200, and from 1500 stays.
std::optional<double> ChatPane::revealTarget(Id id, double from, bool end) {
  const auto top = list_->laidOutTop(id);
  if (!top) return std::nullopt;
  const double height = list_->anyHeight(id).value_or(0);
  const double viewport = list_->viewportExtent();
  const double atTop = *top;
  const double atBottom = *top + height - viewport;
  // A row taller than the viewport cannot be shown whole, so end chooses between its bottom and
  // its top.
  if (atTop < atBottom) return end ? atBottom : atTop;
  return std::clamp(from, atBottom, atTop);
}

void ChatPane::revealLater(Id id, bool end) {
  afterFrame([this, id, end] {
    if (!list_->hasPosition()) return;
    const double offset = list_->offset();
    if (auto goal = revealTarget(id, offset, end)) {
      const double clamped = std::clamp(*goal, 0.0, list_->maxOffset());
      if (std::abs(clamped - offset) > 0.5) list_->jumpTo(clamped);
    }
  });
}

}  // namespace orvel::ui::chat
