// The feedback page against the stand-in server: the title and body limits as the send button
// and the server see them, the sent notice, the divider before finished entries, a vote shown at
// once and taken back when the server fails it, and the empty and failed lists.

#include "app/ui/pages/feedback_page.hpp"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>

#include "app/controller/feedback_book.hpp"
#include "app/ui/pages/tests/pages_fixture.hpp"

namespace orvel::ui::pages {
namespace {

using testing::finish;
using testing::Json;
using testing::waitUntil;

class FeedbackPageTest : public testing::LoggedInPages {
 protected:
  // Hands the page to the fixture, which owns it until the test ends. The wait ends as soon as the
  // book is not loading, so it relies on the load having begun by the time show() returns.
  FeedbackPage& open(int width = 800) {
    auto& page = show(std::make_unique<FeedbackPage>(
                          *controller_, FeedbackPageConfig{.close = [this] { ++closes_; }}),
                      width);
    EXPECT_TRUE(waitUntil([&] { return !controller_->feedbackBook().loading(); }));
    return page;
  }
  QPlainTextEdit* text() { return shown<QPlainTextEdit>("feedback-text"); }
  QPushButton* sendButton() { return shown<QPushButton>("feedback-send"); }
  // The server's entries as stored.
  Json stored() { return server_.control("state")["feedback"]; }

  int closes_ = 0;
};

// Takes a string as the piece because the emoji needs two UTF-16 units and would not fit one
// QChar: 4001 of them make 8002 units but 4001 code points.
QString repeat(const QString& piece, int n) {
  QString out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

TEST_F(FeedbackPageTest, TitleAndBodyLimitsInCodePoints) {
  start();
  logIn();
  FeedbackPage& page = open();
  struct Case {
    QString text;
    bool canSend;
    QString limit;
  };
  const QString emoji = QString::fromUtf8("\xF0\x9F\x90\x9B");  // one code point, two UTF-16 units
  // The rows sit on both sides of each limit. The title is the first line that is not blank,
  // trimmed: "ab" has 2 characters and is refused, "abc" has 3 and passes. 3999 x and one emoji
  // are 4000 code points but 4001 UTF-16 units, and still pass. With a title of 121, the body is
  // 121 + 1 + 3878 = 4000, and one more x makes 4001.
  const Case cases[] = {
      {"", false, "Ctrl+Enter sends"},
      {"ab", false, "Ctrl+Enter sends"},
      {"\n  \n ab \nmore words", false, "Ctrl+Enter sends"},
      {"abc", true, "Ctrl+Enter sends"},
      {emoji + emoji + emoji, true, "Ctrl+Enter sends"},
      {"Title\n" + repeat("x", 4000), true, "Ctrl+Enter sends"},
      {"Title\n" + repeat("x", 3999) + emoji, true, "Ctrl+Enter sends"},
      {"Title\n" + repeat("x", 4001), false, "4000 max"},
      {"Title\n" + repeat(emoji, 4001), false, "4000 max"},
      // A cut title makes the whole text (line break included) the body.
      {repeat("t", 121) + "\n" + repeat("x", 3878), true, "Ctrl+Enter sends"},
      {repeat("t", 121) + "\n" + repeat("x", 3879), false, "4000 max"},
  };
  for (const auto& c : cases) {
    // Names the failing row by its first 40 units, as some of the texts run to thousands.
    SCOPED_TRACE(c.text.left(40).toStdString());
    text()->setPlainText(c.text);
    EXPECT_EQ(sendButton()->isEnabled(), c.canSend);
    EXPECT_EQ(page.canSend(), c.canSend);
    EXPECT_EQ(shown<QLabel>("feedback-limit")->text(), c.limit);
  }

  // Ctrl+Enter with a body one over the limit sends nothing.
  const auto before = stored().size();
  text()->setPlainText("Title\n" + repeat("x", 4001));
  EXPECT_TRUE(ui::testing::pressKey(text(), Qt::Key_Return, Qt::ControlModifier));
  // Nothing signals that a send did not happen, so the test gives a wrong one 200 ms to reach the
  // server before it counts.
  settle(200);
  EXPECT_EQ(stored().size(), before);
  // The shortcut must keep to the lower title limit as well as the upper body limit.
  text()->setPlainText("ab");
  ui::testing::pressKey(text(), Qt::Key_Return, Qt::ControlModifier);
  settle(200);
  EXPECT_EQ(stored().size(), before);

  // Exactly 4000 goes out and is accepted.
  text()->setPlainText("Four thousand\n" + repeat("x", 4000));
  // Key_Enter is the keypad's key and Key_Return the main one; the shortcut has to take both.
  ui::testing::pressKey(text(), Qt::Key_Enter, Qt::ControlModifier);
  ASSERT_TRUE(waitUntil([&] { return stored().size() == before + 1; }));
  // size() counts bytes here, which equals the number of characters because the body is plain
  // ASCII.
  EXPECT_EQ(stored().back()["body"].get<std::string>().size(), 4000u);
  // The server stores the entry before the client has handled the reply, so the error is read
  // after sending() has ended.
  ASSERT_TRUE(waitUntil([&] { return !controller_->feedbackBook().sending(); }));
  EXPECT_EQ(controller_->feedbackBook().error(), std::nullopt);

  // One line of 121: a title of 117 and "…", the whole line as the body.
  const QString line = repeat("y", 121);
  text()->setPlainText(line);
  sendButton()->click();
  ASSERT_TRUE(waitUntil([&] { return stored().size() == before + 2; }));
  // 117 characters and the ellipsis make 118. The four characters cut from the title survive in
  // the body, which is the line in full.
  EXPECT_EQ(stored().back()["title"], (repeat("y", 117) + QString::fromUtf8("…")).toStdString());
  EXPECT_EQ(stored().back()["body"], line.toStdString());
}

TEST_F(FeedbackPageTest, ASentEntryComesFirstWithANoticeForFourSeconds) {
  start();
  logIn();
  // Stored before the page opens, so the list already holds an entry for the new one to be placed
  // above.
  server_.control("feedback", {{"title", "Older idea"}});
  FeedbackPage& page = open();
  shown<QPushButton>("feedback-kind-idea")->click();
  // The control says "idea" while the kind is `feature`, both here and in the stored entry; the
  // tag on the row reads IDEA.
  EXPECT_EQ(page.kind(), proto::FeedbackKind::feature);
  EXPECT_EQ(shown<QLabel>("feedback-kind-note")->text(), "Something you wish Orvel did.");
  text()->setPlainText("\n\nDark theme for the viewer\n\nThe white flash hurts at night.");
  // Plain Enter makes a new line; it does not send.
  ui::testing::pressKey(text(), Qt::Key_Return, Qt::NoModifier);
  settle(100);
  EXPECT_EQ(stored().size(), 1u);
  sendButton()->click();
  ASSERT_TRUE(waitUntil([&] { return page.sentShown(); }));
  EXPECT_TRUE(visible("feedback-sent"));
  EXPECT_EQ(text()->toPlainText(), "");
  EXPECT_EQ(page.kind(), proto::FeedbackKind::feature) << "the chosen kind stays";
  // A copy, because stored() returns a new value on each call and a reference into it would
  // dangle.
  const Json entry = stored().back();
  EXPECT_EQ(entry["title"], "Dark theme for the viewer");
  EXPECT_EQ(entry["body"], "The white flash hurts at night.");
  EXPECT_EQ(entry["kind"], "feature");
  const auto& items = controller_->feedbackBook().items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items.front().id, entry["id"].get<std::int64_t>());
  const QString id = QString::number(items.front().id);
  EXPECT_EQ(shown<QLabel>("feedback-tag-" + id)->text(), "IDEA");
  EXPECT_EQ(shown<QLabel>("feedback-meta-" + id)->text(),
            "demo · 0.188.0 · " + feedbackWhen(items.front().createdAt));
  EXPECT_EQ(shown("feedback-item-" + id)->y() <
                shown("feedback-item-" + QString::number(items.back().id))->y(),
            true);

  // The fake clock stops one millisecond short of the four seconds, then takes the last step, so
  // the boundary is exact and costs no real waiting.
  clock_.advance(platform::Millis(3999));
  EXPECT_TRUE(visible("feedback-sent"));
  clock_.advance(platform::Millis(1));
  EXPECT_FALSE(visible("feedback-sent"));
}

TEST_F(FeedbackPageTest, FinishedEntriesStandBelowTheDividerDimmed) {
  start();
  logIn();
  const auto add = [&](const std::string& title, const std::string& status) {
    return server_
        .control("feedback", {{"title", title}, {"status", status}, {"kind", "bug"}})["id"]
        .get<std::int64_t>();
  };
  // The order of these calls matters: an open entry is added after a finished one, to show that
  // the divider goes before the first finished entry and does not sort the rest.
  const auto open1 = add("Open one", "open");
  const auto planned = add("Planned one", "planned");
  const auto done = add("Done one", "done");
  const auto open2 = add("Open after", "open");
  const auto declined = add("Declined one", "declined");
  open();
  // y() is relative to the parent widget, so the comparisons rest on rows and divider sharing one
  // parent.
  const auto y = [&](std::int64_t id) {
    return shown("feedback-item-" + QString::number(id))->y();
  };
  QWidget* divider = shown("feedback-done-divider");
  EXPECT_LT(y(planned), divider->y());
  EXPECT_GT(y(done), divider->y());
  // The server's order stands after the divider whatever the status.
  EXPECT_LT(y(done), y(open2));
  EXPECT_LT(y(open2), y(declined));
  // findChildren() also finds hidden widgets, so this rules out a second divider in any state,
  // even with two finished entries listed.
  EXPECT_EQ(page_->findChildren<QWidget*>("feedback-done-divider").size(), 1);
  EXPECT_EQ(shown<QLabel>("feedback-status-" + QString::number(planned))->text(), "planned");
  EXPECT_EQ(shown<QLabel>("feedback-status-" + QString::number(done))->text(), "done");
  EXPECT_FALSE(visible("feedback-status-" + QString::number(open1)));
  EXPECT_EQ(shown<QLabel>("feedback-tag-" + QString::number(open1))->text(), "BUG");
  EXPECT_TRUE(shown("feedback-item-" + QString::number(done))->graphicsEffect());
  EXPECT_TRUE(shown("feedback-item-" + QString::number(declined))->graphicsEffect());
  // Dimming follows the status and not the position: this open entry is below the divider and has
  // no effect on it.
  EXPECT_FALSE(shown("feedback-item-" + QString::number(open2))->graphicsEffect());
}

TEST_F(FeedbackPageTest, AllFinishedListsStartWithTheDividerAndDatesReadByDay) {
  start();
  logIn();
  const std::int64_t yesterday = QDateTime::currentDateTime().addDays(-1).toMSecsSinceEpoch();
  const auto id =
      server_
          .control("feedback",
                   {{"title", "Old and done"}, {"status", "done"}, {"created_at", yesterday}})["id"]
          .get<std::int64_t>();
  open();
  EXPECT_LT(shown("feedback-done-divider")->y(),
            shown("feedback-item-" + QString::number(id))->y());
  // Only the end is compared, as the author and version come before the date in this label.
  EXPECT_TRUE(shown<QLabel>("feedback-meta-" + QString::number(id))
                  ->text()
                  .endsWith(QDateTime::fromMSecsSinceEpoch(yesterday).toString("yyyy-MM-dd")));
  // A fixed "now" keeps the result independent of the day the test runs. 23:59 the evening before
  // is less than 22 hours back and still reads as a date, so the calendar day decides, not the
  // hours passed.
  const QDateTime now(QDate(2026, 12, 18), QTime(21, 30));
  EXPECT_EQ(feedbackWhen(QDateTime(QDate(2026, 12, 18), QTime(9, 5)).toMSecsSinceEpoch(), now),
            "09:05");
  EXPECT_EQ(feedbackWhen(QDateTime(QDate(2026, 12, 17), QTime(23, 59)).toMSecsSinceEpoch(), now),
            "2026-12-17");
}

TEST_F(FeedbackPageTest, AVoteShowsAtOnceAndIsTakenBackWhenTheServerFails) {
  start();
  logIn();
  const auto id = server_.control("feedback", {{"title", "Vote for me"}, {"votes", 2}})["id"]
                      .get<std::int64_t>();
  const QString n = QString::number(id);
  open();
  // The button and the count are looked up anew on each use, so the checks hold even when a change
  // rebuilds the row.
  auto vote = [&] { return shown<QPushButton>("feedback-vote-" + n); };
  auto count = [&] { return shown<QLabel>("feedback-votes-" + n)->text(); };
  EXPECT_EQ(count(), "2");
  EXPECT_EQ(vote()->toolTip(), "Upvote");

  // A vote that goes through.
  vote()->click();
  // Read straight after the click with no wait: the page must go from 2 to 3 before the server has
  // answered.
  EXPECT_EQ(count(), "3");
  // voting() holds the votes in flight, so an empty one means the reply has been dealt with; the
  // count must then still be 3.
  ASSERT_TRUE(waitUntil([&] { return controller_->feedbackBook().voting().empty(); }));
  EXPECT_EQ(count(), "3");
  EXPECT_EQ(vote()->toolTip(), "Remove my vote");

  // Taking it back fails with 500 after a while: shown at once, disabled, then restored.
  server_.control("fault", {{"path", "/feedback/*/vote"},
                            {"method", "POST"},
                            {"once", true},
                            {"delay_ms", 300},
                            {"status", 500},
                            {"content_type", "application/json"},
                            {"body", R"({"error":"internal","message":"Something broke."})"}});
  // The 300 ms delay on the reply leaves time to see the state in between: 3 drops to 2 at once,
  // and goes back to 3 when the 500 arrives.
  vote()->click();
  EXPECT_EQ(count(), "2");
  EXPECT_EQ(vote()->toolTip(), "Upvote");
  EXPECT_FALSE(vote()->isEnabled()) << "no second vote while one is in flight";
  ASSERT_TRUE(waitUntil([&] { return controller_->feedbackBook().voting().empty(); }));
  EXPECT_EQ(count(), "3");
  EXPECT_EQ(vote()->toolTip(), "Remove my vote");
  EXPECT_TRUE(vote()->isEnabled());
  EXPECT_EQ(shown<QLabel>("feedback-error")->text(), "Something broke.");
  EXPECT_FALSE(visible("feedback-retry")) << "entries are listed: no Retry";
  EXPECT_EQ(stored().back()["votes"], 3) << "the server still counts my vote";
}

TEST_F(FeedbackPageTest, EmptyAndFailedLists) {
  start();
  logIn();
  // Set before open() so that it meets the page's first load. The retry further down is expected
  // to succeed without the refusal being lifted.
  server_.control("refuse", {{"path", "/feedback"},
                             {"method", "GET"},
                             {"status", 500},
                             {"error", "internal"},
                             {"message", "The list is gone."}});
  open();
  EXPECT_EQ(shown<QLabel>("feedback-error")->text(), "The list is gone.");
  // A list that failed to load must not pass for an empty one.
  EXPECT_FALSE(visible("feedback-empty"));
  shown<QPushButton>("feedback-retry")->click();
  // Checked before the event loop runs again, so the click itself has to bring up the loading
  // line.
  EXPECT_TRUE(visible("feedback-loading"));
  ASSERT_TRUE(waitUntil([&] { return !controller_->feedbackBook().loading(); }));
  EXPECT_FALSE(visible("feedback-error"));
  EXPECT_FALSE(visible("feedback-retry"));
  EXPECT_EQ(shown<QLabel>("feedback-empty")->text(), "Nothing yet. You could be first.");
  shown<QPushButton>("feedback-close")->click();
  EXPECT_EQ(closes_, 1);
}

}  // namespace
}  // namespace orvel::ui::pages
