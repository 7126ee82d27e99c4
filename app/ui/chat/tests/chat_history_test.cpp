// The chat pane's history against the stand-in: the first page with the spinner, older pages
// with the reader's place kept, two panes sharing one request, the end reported to the unread
// marks, arrivals while scrolled up, arrivals and reactions at the end followed, failures and a
// 401; the unread divider with its seek and the jump to a message pages back with its one-second
// highlight on the fake clock.

#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <QScrollBar>

#include "app/ui/chat/chat_list.hpp"
#include "app/ui/chat/tests/chat_session.hpp"
#include "app/ui/theme/tests/ui_testing.hpp"
#include "app/ui/theme/theme.hpp"

namespace orvel::ui::chat {
namespace {

using net::testing::finish;
using net::testing::waitUntil;
using proto::Json;

class ChatHistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    theme::Theme::current().setScale(1.0);
    ASSERT_TRUE(session_.logIn());
    archive_ = session_.channelId("archive");
    ASSERT_NE(archive_, 0);
  }

  const state::ChannelLog* log(Id channel) {
    return session_.controller().worldModel().world()->logs.find(channel);
  }
  std::size_t loaded(Id channel) {
    const auto* l = log(channel);
    return l ? l->messages.size() : 0;
  }
  // History requests the stand-in saw for the channel since the last reset.
  int historyRequests(Id channel) {
    int n = 0;
    const std::string path = "/channels/" + std::to_string(channel) + "/messages";
    const Json counters = session_.server().control("counters");
    for (const auto& r : counters["requests"])
      if (r["path"].get<std::string>() == path) ++n;
    return n;
  }
  // The message row nearest a third of the way down the view, and its top in the view.
  std::pair<Id, double> rowAtThird(ChatPane* pane) {
    ChatList* list = pane->list();
    const double line = list->offset() + list->viewportExtent() / 3;
    std::pair<Id, double> best{0, 1e9};
    list->visitLaidOut([&](Id id, double top, double) {
      if (std::abs(top - line) < std::abs(best.second + list->offset() - line))
        best = {id, top - list->offset()};
    });
    return best;
  }
  void settle() { waitUntil([] { return false; }, 50); }
  // Scrolls as the user does (a gesture, which also ends a landing or a seek).
  void userScroll(ChatPane* pane, double offset) {
    QScrollBar* bar = pane->list()->verticalScrollBar();
    bar->setSliderPosition(static_cast<int>(offset));
    bar->triggerAction(QAbstractSlider::SliderMove);
    settle();
  }

  testing::ChatSession session_{true};
  Id archive_ = 0;
};

TEST_F(ChatHistoryTest, FirstPageLandsAtTheEndAndOlderPagesKeepThePlace) {
  ChatPane* pane = session_.open(archive_);
  // The spinner while nothing is loaded.
  EXPECT_TRUE(pane->list()->target(QStringLiteral("chat-loading")));
  ASSERT_TRUE(session_.waitLoaded(pane));
  EXPECT_EQ(loaded(archive_), 50u);
  ASSERT_TRUE(waitUntil([&] { return pane->list()->offset() == pane->list()->maxOffset(); }));
  EXPECT_TRUE(pane->atEnd());
  EXPECT_EQ(session_.controller().unread().openChannel(), archive_) << "the end was reported";

  // Near the top an older page loads, and the row a third down does not move. The stand-in
  // holds the page until the place is taken, so the page lands after it.
  const std::string history = "/channels/" + std::to_string(archive_) + "/messages";
  for (std::size_t pages = 2; pages <= 4; ++pages) {
    const int asked = historyRequests(archive_);
    session_.server().control("fault", {{"path", history}, {"hold", true}, {"once", true}});
    userScroll(pane, 150);
    ASSERT_TRUE(waitUntil([&] { return historyRequests(archive_) > asked; })) << pages;
    settle();
    ASSERT_EQ(loaded(archive_), 50 * (pages - 1)) << "held back";
    const auto [anchor, before] = rowAtThird(pane);
    ASSERT_NE(anchor, 0);
    session_.server().control("release");
    ASSERT_TRUE(waitUntil([&] { return loaded(archive_) == 50 * pages; })) << pages;
    // Rows are measured in later turns, which a loaded machine spreads out: the place must
    // settle back, not merely hold for one turn.
    double moved = 1e9;
    waitUntil([&] {
      const auto after = pane->list()->laidOutTop(anchor);
      moved = after ? std::abs(*after - pane->list()->offset() - before) : 1e9;
      return moved <= 1.0;
    });
    EXPECT_LE(moved, 1.0) << "page " << pages;
  }
  EXPECT_FALSE(pane->atEnd());
  EXPECT_EQ(session_.controller().unread().openChannel(), std::nullopt) << "away from the end";
}

TEST_F(ChatHistoryTest, TwoPanesMakeOneRequest) {
  const Id games = session_.channelId("games");
  session_.server().control("reset_counters");
  ChatPane* first = session_.open(games);
  ChatPane* second = session_.open(games);
  ASSERT_TRUE(session_.waitLoaded(first));
  ASSERT_TRUE(session_.waitLoaded(second));
  EXPECT_EQ(historyRequests(games), 1);
  EXPECT_TRUE(session_.controller().historyLoads().empty());
  // A short history: no more to load, the start line shows.
  EXPECT_TRUE(first->list()->target(QStringLiteral("chat-start")));
}

// Paint events of a pane and everything in it.
class PanePaints : public QObject {
 public:
  explicit PanePaints(QWidget* pane) : pane_(pane) { qApp->installEventFilter(this); }
  ~PanePaints() override { qApp->removeEventFilter(this); }
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint && watched->isWidgetType()) {
      auto* widget = static_cast<QWidget*>(watched);
      if (widget == pane_ || pane_->isAncestorOf(widget)) {
        ++count;
        painted << QString::fromLatin1(widget->metaObject()->className()) + " " +
                       widget->objectName();
      }
    }
    return false;
  }
  int count = 0;
  QStringList painted;

 private:
  QWidget* pane_;
};

// A busy server sends frames about every channel; the open pane repaints only for its own.
TEST_F(ChatHistoryTest, AMessageElsewhereRepaintsNothingInThePane) {
  const Id general = session_.channelId("general");
  ASSERT_NE(general, 0);
  ChatPane* pane = session_.open(archive_);
  ASSERT_TRUE(session_.waitLoaded(pane));
  PanePaints paints(pane);
  // What the opening still paints (a loaded machine delivers the window's own events late) is
  // done before the frame comes: the pane is quiet for 200 ms.
  for (int i = 0; i < 50; ++i) {
    paints.count = 0;
    paints.painted.clear();
    waitUntil([] { return false; }, 200);
    if (paints.count == 0) break;
  }
  ASSERT_EQ(paints.count, 0) << "the pane never came to rest";
  const auto before = session_.controller().worldModel().world();
  session_.post(general, "alice", "elsewhere");
  ASSERT_TRUE(waitUntil([&] { return session_.controller().worldModel().world() != before; }));
  settle();
  EXPECT_EQ(paints.count, 0) << paints.painted.join(", ").toStdString();
  session_.post(archive_, "alice", "here");
  EXPECT_TRUE(waitUntil([&] { return paints.count > 0; }));
}

TEST_F(ChatHistoryTest, ArrivalsWhileScrolledUpShowTheChip) {
  ChatPane* pane = session_.open(archive_);
  ASSERT_TRUE(session_.waitLoaded(pane));
  userScroll(pane, pane->list()->maxOffset() - 300);
  ASSERT_FALSE(pane->atEnd());
  session_.post(archive_, "alice", "one");
  ASSERT_TRUE(waitUntil([&] { return pane->newChip(); }));
  EXPECT_EQ(pane->newCount(), 1);
  session_.post(archive_, "bob", "two");
  ASSERT_TRUE(waitUntil([&] { return pane->newCount() == 2; }));
  EXPECT_EQ(ui::testing::find<QPushButton>(pane, "new-messages")->text(), "2 new messages ↓");
  // Pressing it goes to the end and clears it.
  ui::testing::find<QPushButton>(pane, "new-messages")->click();
  ASSERT_TRUE(waitUntil([&] { return pane->list()->offset() == pane->list()->maxOffset(); }));
  EXPECT_FALSE(pane->newChip());
  EXPECT_TRUE(pane->atEnd());

  // My own message takes the view to the end.
  userScroll(pane, pane->list()->maxOffset() - 300);
  session_.post(archive_, "demo", "mine");
  ASSERT_TRUE(waitUntil([&] { return pane->list()->offset() == pane->list()->maxOffset(); }));
  EXPECT_FALSE(pane->newChip());
}

// At the end of a channel the view follows what comes: new messages from others and a reaction
// that makes the newest row taller.
TEST_F(ChatHistoryTest, AtTheEndNewMessagesAndReactionsKeepTheNewestInView) {
  ChatPane* pane = session_.open(archive_);
  ASSERT_TRUE(session_.waitLoaded(pane));
  ChatList* list = pane->list();
  ASSERT_TRUE(waitUntil([&] { return list->offset() == list->maxOffset() && pane->atEnd(); }));
  const auto newestShown = [&] {
    const Id newest = log(archive_)->messages.back().id;
    const auto top = list->laidOutTop(newest);
    const auto height = list->anyHeight(newest);
    return top && height && *top + *height <= list->offset() + list->viewportExtent() + 0.5;
  };
  for (int i = 0; i < 3; ++i) {
    session_.post(archive_, i % 2 ? "bob" : "alice", "arrival {n}\nwith a second line");
    ASSERT_TRUE(waitUntil([&] {
      return log(archive_)->messages.back().content.starts_with("arrival") && newestShown();
    })) << "message " << i << ": " << list->maxOffset() - list->offset() << " px from the end";
    settle();
    EXPECT_FALSE(pane->newChip()) << "message " << i;
    EXPECT_TRUE(pane->atEnd());
  }
  const Id newest = log(archive_)->messages.back().id;
  session_.act("bob", {{"t", "react"}, {"d", {{"id", newest}, {"emoji", "🎉"}, {"on", true}}}});
  ASSERT_TRUE(waitUntil([&] { return !log(archive_)->messages.back().reactions.empty(); }));
  settle();
  EXPECT_TRUE(newestShown()) << "the reaction pills stay above the fold";
  EXPECT_TRUE(pane->atEnd());
}

TEST_F(ChatHistoryTest, AFailedPageOffersRetryAndA401LogsOut) {
  session_.server().control("refuse", {{"path", "/channels/*/messages"},
                                       {"status", 500},
                                       {"error", "internal"}});
  ChatPane* pane = session_.open(archive_);
  ASSERT_TRUE(waitUntil([&] { return pane->historyFailed(); }));
  settle();
  ASSERT_TRUE(pane->list()->target(QStringLiteral("retry-history")));
  EXPECT_TRUE(pane->list()->activate(QStringLiteral("retry-history")));
  ASSERT_TRUE(session_.waitLoaded(pane));
  EXPECT_FALSE(pane->historyFailed());
  session_.closePanes();

  session_.server().control("refuse", {{"path", "/channels/*/messages"},
                                       {"status", 401},
                                       {"error", "unauthorized"}});
  session_.open(session_.channelId("games"));
  ASSERT_TRUE(
      waitUntil([&] { return session_.controller().route() == controller::AppRoute::login; }));
}

TEST_F(ChatHistoryTest, TheUnreadDividerAndTheSeek) {
  // Unread: alice, me, alice, alice while the channel is not open.
  session_.post(archive_, "alice", "first unread");
  session_.post(archive_, "demo", "mine {n}", 30);
  session_.post(archive_, "alice", "second unread");
  session_.post(archive_, "alice", "third unread");
  ASSERT_TRUE(waitUntil([&] { return session_.controller().unread().count(archive_) == 3; }));
  const auto mark = session_.controller().unread().markOf(archive_);
  ASSERT_TRUE(mark && mark->firstId);

  ChatPane* pane = session_.open(archive_, QSize(900, 400));
  ASSERT_TRUE(session_.waitLoaded(pane));
  EXPECT_EQ(pane->newFrom(), mark->firstId) << "the third-newest message from others";
  const auto marker = pane->list()->target(QStringLiteral("new-marker"));
  ASSERT_TRUE(marker);
  EXPECT_NEAR(marker->rect.top(), 8, 1) << "just below the top";
  EXPECT_FALSE(pane->atEnd());
  EXPECT_TRUE(pane->newChip()) << "the chip offers the rest";
  EXPECT_EQ(ui::testing::find<QPushButton>(pane, "new-messages")->text(), "New messages ↓");
}

TEST_F(ChatHistoryTest, JumpToAMessagePagesBackAndHighlightIt) {
  ChatPane* pane = session_.open(archive_);
  ASSERT_TRUE(session_.waitLoaded(pane));
  const auto pins = finish(session_.controller().apiOrOffline().pins(archive_));
  ASSERT_FALSE(pins.messages.empty());
  const Id target = pins.messages.front().id;  // "#97", 200 messages back
  ASSERT_EQ(session_.controller().worldModel().world()->logs.find(archive_)->messages.find(target),
            nullptr);
  pane->jumpLoading(target);
  ASSERT_TRUE(waitUntil([&] { return pane->highlighted() == target; }));
  settle();
  const auto row = pane->list()->target(QStringLiteral("message-") + QString::number(target));
  ASSERT_TRUE(row) << "the row is in view";
  EXPECT_TRUE(pane->list()->target(QStringLiteral("editing-row")));
  EXPECT_GE(loaded(archive_), 250u);
  session_.fake()->advance(platform::Millis(999));
  EXPECT_EQ(pane->highlighted(), target);
  session_.fake()->advance(platform::Millis(1));
  EXPECT_EQ(pane->highlighted(), std::nullopt) << "for one second";

  // A message that is not in the history: the caller's text.
  pane->jumpLoading(1, QStringLiteral("That message is not here any more."));
  ASSERT_TRUE(waitUntil([&] { return pane->notice().has_value(); }, 20000));
  EXPECT_EQ(*pane->notice(), "That message is not here any more.");
}

}  // namespace
}  // namespace orvel::ui::chat
