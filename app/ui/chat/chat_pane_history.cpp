/*
 * Loads history pages and keeps the view steady while the list changes height. load() shares a
 * running fetch through deps_.historyLoads, runFetch completes and removes that entry, and fetch()
 * requests the page, captures an anchor and merges it. captureAnchor notes a visible row before
 * the merge, and restoreAnchor puts it back at the same height over several frames. The flags
 * sticking_ and seeking_ and the anchor fields keep these movements from working against each
 * other, and maybeLoadOlder is called again when one of them ends.
 */
#include "app/ui/chat/chat_pane.hpp"

#include <algorithm>
#include <cmath>

#include "app/net/orvel_api.hpp"
#include "app/ui/chat/chat_list.hpp"
#include "app/ui/chat/chat_pane_parts.hpp"

namespace orvel::ui::chat {

using detail::chatLog;

// --- history: loading, paging, anchoring ----------------------------------------------------------

QCoro::Task<> ChatPane::load(std::optional<Id> before) {
  const auto alive = alive_;
  if (!deps_.historyLoads) co_return;
  auto& loads = *deps_.historyLoads;
  // One load at a time per channel and direction: true marks a page of older messages, false the
  // newest page. A second caller waits on the entry it finds.
  const std::pair<Id, bool> key{channel_, before.has_value()};
  std::shared_ptr<controller::HistoryLoad> running;
  if (const auto it = loads.find(key); it != loads.end()) {
    running = it->second;
  } else {
    if (historyFailed_) {
      historyFailed_ = false;  // the spinner shows again
    }
    running = std::make_shared<controller::HistoryLoad>();
    loads[key] = running;
    // Runs as a coroutine of its own with copies of what it needs, so the fetch can finish for
    // other waiters if this pane is destroyed. Only a QPointer leads back here.
    runFetch(QPointer<ChatPane>(this), deps_, channel_, before, running);
    renderEnv();
  }
  const bool ok = co_await running->wait();
  if (!*alive) co_return;
  historyFailed_ = !ok;
  // The refetch failed, so there is no new page to compare the old ids with. They are dropped,
  // because reportEnd stays silent while they are set.
  if (!ok && !before && idsBeforeRefetch_) {
    idsBeforeRefetch_.reset();
    if (!seeking_) reportEnd();
  }
  renderEnv();
  if (seeking_) {
    seekLater();
  } else {
    afterFrame([this] {
      // A set anchor means restoreAnchor is still at work; it calls maybeLoadOlder itself when
      // done.
      if (!anchorId_ && !anchorExtent_) maybeLoadOlder();
    });
  }
}

QCoro::Task<> ChatPane::runFetch(QPointer<ChatPane> pane, ChatDeps deps, Id channel,
                                 std::optional<Id> before,
                                 std::shared_ptr<controller::HistoryLoad> load) {
  auto* loads = deps.historyLoads;
  const bool ok = co_await fetch(pane, deps, channel, before);
  load->finish(ok);
  // Removed only while the map still holds this very fetch (a log-out empties it).
  const std::pair<Id, bool> key{channel, before.has_value()};
  // Comparing the pointer as well as the key spares a newer load that has taken the same key.
  if (const auto it = loads->find(key); it != loads->end() && it->second == load) loads->erase(it);
}

QCoro::Task<bool> ChatPane::fetch(QPointer<ChatPane> pane, ChatDeps deps, Id channel,
                                  std::optional<Id> before) {
  proto::HistoryResponse page;
  try {
    page = co_await deps.history(channel, before);
  } catch (const net::ApiException& error) {
    // A rejected session is handed to the callback instead of being logged; the load still counts
    // as failed.
    if (error.code() == QStringLiteral("unauthorized")) {
      if (deps.sessionRejected) deps.sessionRejected();
    } else {
      chatLog().warning("history failed: " + error.code().toStdString());
    }
    co_return false;
  } catch (const std::exception& error) {
    chatLog().warning("history failed: " + log::errorTypeName(error));
    co_return false;
  }
  // The layout is measured before the page is merged.
  if (before && pane && pane->list_->hasPosition() && !pane->seeking_) pane->captureAnchor();
  deps.onHistory(channel, page, before.has_value());
  // The pane sees the merged page in this turn, before anyone waiting on the fetch goes on.
  if (pane) pane->flush();
  co_return true;
}

void ChatPane::maybeLoadOlder() {
  if (!list_->hasPosition()) return;
  const auto& l = log();
  if (!l.loaded || !l.hasMore || l.messages.empty()) return;
  // A failed load is not repeated by scrolling; historyFailed_ has to be cleared first, which
  // load() does when it starts a new fetch. While the view sticks to the end or seeks, its offset
  // does not show that the user wants older messages.
  if (loading() || historyFailed_ || sticking_ || seeking_) return;
  if (list_->offset() > px(200)) return;
  load(l.messages.front().id);
}

void ChatPane::captureAnchor() {
  anchorExtent_ = list_->maxOffset();
  anchorPixels_ = list_->offset();
  scrollCountAtAnchor_ = scrollCount_;
  anchorId_.reset();
  const double offset = list_->offset();
  const double viewport = list_->viewportExtent();
  // The anchor is the visible row whose top lies nearest a line one third down the viewport. With
  // offset 1000 and viewport 900 the line is at 1300, so a row at 1350 wins over one at 1100, and
  // anchorOffset_ becomes 1000 - 1350 = -350.
  const double line = offset + viewport / 3;
  const auto& messages = log().messages;
  const std::optional<Id> oldest =
      messages.empty() ? std::nullopt : std::optional<Id>(messages.front().id);
  double best = 0;
  list_->visitLaidOut([&](Id id, double top, double height) {
    if (id == oldest) return;
    if (top + height <= offset || top >= offset + viewport) return;
    const double distance = std::abs(top - line);
    if (!anchorId_ || distance < best) {
      anchorId_ = id;
      anchorOffset_ = offset - top;
      best = distance;
    }
  });
}

void ChatPane::clearAnchor() {
  anchorId_.reset();
  anchorExtent_.reset();
  anchorPixels_.reset();
}

void ChatPane::restoreAnchor(int attempt) {
  if (!list_->hasPosition()) return;
  // The user has scrolled since the anchor was taken, so later passes must not pull the view back.
  if (attempt >= 1 && scrollCount_ != scrollCountAtAnchor_) {
    clearAnchor();
    return;
  }
  const double offset = list_->offset();
  const double max = list_->maxOffset();
  std::optional<double> found;
  if (anchorId_) found = list_->laidOutTop(*anchorId_);
  std::optional<double> target;
  // An offset outside the range takes precedence over the anchor: the clamp below brings it to the
  // nearest bound.
  if (offset < 0 || offset > max) {
    target = offset;
  } else if (found) {
    target = *found + anchorOffset_;
  } else if (anchorId_) {
    if (auto estimate = steer(*anchorId_)) {
      // An estimated position may be far off, so one pass moves at most four viewports and the
      // next one measures again.
      const double limit = 4 * list_->viewportExtent();
      target = std::clamp(*estimate + anchorOffset_, offset - limit, offset + limit);
    }
  } else if (attempt == 0 && anchorPixels_ && anchorExtent_) {
    // Without an anchor row the growth is taken to lie above the view: offset 120 with the maximum
    // going from 5000 to 8000 gives 3120.
    target = *anchorPixels_ + (max - *anchorExtent_);
  }
  if (target) {
    const double clamped = std::clamp(*target, 0.0, max);
    if (std::abs(clamped - offset) > 0.5) list_->jumpTo(clamped);
  }
  // A row that is laid out gets a few more passes to settle, one still being sought up to 20. The
  // anchor is cleared after that, since load() and keepInView hold back while it is set.
  if (anchorId_ && ((found && attempt < 4) || (!found && attempt < 20))) {
    afterFrame([this, attempt] { restoreAnchor(attempt + 1); });
    return;
  }
  clearAnchor();
  maybeLoadOlder();
}

std::optional<double> ChatPane::steer(Id id) {
  // The rows now, and the row's top: measured when laid out, else estimated from the heights the
  // list has (measured ones where it measured, estimates elsewhere).
  renderRows();
  return list_->anyTop(id);
}

void ChatPane::scrollToBottom(int attempt) {
  sticking_ = true;
  afterFrame([this, attempt] {
    if (!list_->hasPosition() || !sticking_) return;
    // Laying out the last rows can change the maximum, so the jump is repeated on later frames,
    // three times at most. A user scroll clears sticking_ and ends the chain.
    if (list_->offset() != list_->maxOffset() && attempt < 3) {
      list_->jumpTo(list_->maxOffset());
      if (!atEnd_) {
        atEnd_ = true;
        reportEnd();
      }
      scrollToBottom(attempt + 1);
      return;
    }
    sticking_ = false;
    maybeLoadOlder();
  });
}

void ChatPane::onUserScroll() {
  // The count is compared in restoreAnchor and seek to tell a user's scroll from the pane's own
  // jumps.
  ++scrollCount_;
  sticking_ = false;
  if (seeking_) endSeek(false);
}

void ChatPane::onScroll() {
  const double offset = list_->offset();
  lastPixels_ = offset;
  const double distance = list_->maxOffset() - offset;
  const bool end = distance < px(40);
  const bool far = distance > px(600);
  if (far != farFromEnd_) {
    farFromEnd_ = far;
    renderOverlays();
  }
  // Being at the end with the chip still showing also enters here, so the chip goes away even when
  // atEnd_ did not change.
  if (end != atEnd_ || (end && newChip_)) {
    const bool changed = end != atEnd_;
    atEnd_ = end;
    if (end) clearChip();
    if (changed && !seeking_) reportEnd();
  }
  maybeLoadOlder();
}

void ChatPane::clearChip() {
  newChip_ = false;
  newCount_ = 0;
  newCountUnknown_ = false;
  renderOverlays();
}

void ChatPane::onMetrics() {
  const double offset = list_->offset();
  const double max = list_->maxOffset();
  const bool moved = std::abs(offset - lastPixels_) > 0.5;
  const std::optional<double> previousMax = lastMaxExtent_;
  lastMaxExtent_ = max;
  lastPixels_ = offset;
  const bool far = max - offset > px(600);
  if (far != farFromEnd_) {
    farFromEnd_ = far;
    afterFrame([this] { renderOverlays(); });
  }
  // Only growth under an unmoved view is corrected. atEnd_ still holds the state from before it:
  // at offset 5000 a maximum going from 5000 to 5200 leads to a jump to 5200.
  if (previousMax && !moved && max > *previousMax + 0.5) keepInView();
}

void ChatPane::keepInView() {
  if (!list_->hasPosition() || anchorId_ || anchorExtent_ || seeking_) return;
  std::optional<double> target;
  if (atEnd_) target = list_->maxOffset();
  if (editing_) {
    // With an edit open, its row has to stay visible too. The search starts from the end if the
    // view was there, so the least move that shows the row wins.
    const double from = atEnd_ ? list_->maxOffset() : list_->offset();
    if (auto reveal = revealTarget(editing_->id, from)) target = reveal;
  }
  if (target && std::abs(*target - list_->offset()) > 0.5) list_->jumpTo(*target);
}

void ChatPane::reportEnd() {
  // Until the refetched page has been compared with the old ids, the end of the list says nothing
  // about what was seen.
  if (idsBeforeRefetch_) return;
  if (deps_.showing) deps_.showing(channel_, atEnd_);
}

void ChatPane::open() {
  if (seeking_) {
    seekLater();
    return;
  }
  // At the end from the first paint on; the turns after it only correct.
  list_->jumpTo(list_->maxOffset());
  scrollToBottom();
}

void ChatPane::retry() {
  const auto& l = log();
  // A current log with messages means the older page is wanted; otherwise the newest page is
  // loaded.
  if (l.loaded && !stale() && !l.messages.empty())
    load(l.messages.front().id);
  else
    load();
}

void ChatPane::onChipOrJump() {
  // During a seek, endSeek(true) clears the chip and scrolls to the end itself.
  if (seeking_) {
    endSeek(true);
    return;
  }
  clearChip();
  scrollToBottom();
}

}  // namespace orvel::ui::chat
