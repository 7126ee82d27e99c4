// The composer against the stand-in: its keys (Enter, Shift+Enter, an input-method composition,
// the Esc chain, Up to edit), the length limit, mention suggestions, sends, edits, replies and
// deletes seen by a second logged-in client, an edit whose message is deleted elsewhere, pictures
// uploaded one by one with a retry of only the failed one, a link that drops during the uploads,
// the server's refusals on the fake clock, typing frames and the typing line, and drafts across
// channel switches.

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QMenu>
#include <QInputMethodEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QToolButton>

#include "app/state/text16.hpp"
#include "app/ui/chat/chat_list.hpp"
#include "app/ui/chat/composer.hpp"
#include "app/ui/chat/emoji_picker.hpp"
#include "app/ui/chat/tests/chat_session.hpp"
#include "app/ui/theme/tests/ui_testing.hpp"
#include "app/ui/theme/theme.hpp"

namespace orvel::ui::chat {
namespace {

using net::testing::waitUntil;
using proto::Json;
using ui::testing::find;
using ui::testing::pressKey;

QByteArray png(QColor colour) {
  return ui::testing::encodedPicture(QSize(48, 32), colour);
}

// Gives each test a logged-in session with the "general" channel open and loaded. The helpers act
// on the current pane_, so a test that closes the panes has to assign a new one before it uses
// them again.
class ChatComposerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    theme::Theme::current().setScale(1.0);
    // A failed assertion here ends the set-up and the test body does not run, so the tests can
    // rely on pane_ being loaded.
    ASSERT_TRUE(session_.logIn());
    general_ = session_.channelId("general");
    pane_ = session_.open(general_);
    ASSERT_TRUE(session_.waitLoaded(pane_));
  }

  ComposerEdit* edit() { return pane_->composer()->edit(); }
  void type(const QString& text) {
    // insertPlainText replaces a selection if there is one, and otherwise inserts at the caret;
    // the edit tests use both.
    edit()->setFocus();
    edit()->insertPlainText(text);
  }
  bool press(int key, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    return pressKey(edit(), key, mods);
  }
  QString text() { return edit()->toPlainText(); }
  const state::ChannelLog& log() {
    // Dereferences the result of find without a check, so the channel must have a log already;
    // SetUp waits for the load first.
    return *session_.controller().worldModel().world()->logs.find(general_);
  }
  // The newest message of the channel with this content, once it arrived.
  const proto::Message* arrived(const std::string& content, int ms = 10000) {
    const proto::Message* found = nullptr;
    waitUntil(
        [&] {
          // The loop does not stop at the first match, so the last one in the log wins. The result
          // is null when the time runs out, and it points into the log, so tests take the id from
          // it before they cause more changes.
          for (const auto& m : log().messages)
            if (m.content == content) found = &m;
          return found != nullptr;
        },
        ms);
    // The pane takes the world in its next turn; the test goes on with what it shows.
    if (found) pane_->flush();
    return found;
  }
  int requestsTo(const std::string& path) {
    // Asks the server for its counters each time. They run on from the last "reset_counters", so a
    // test that expects an exact number resets them first.
    const Json counters = session_.server().control("counters");
    int n = 0;
    for (const auto& r : counters["requests"])
      if (r["path"].get<std::string>() == path) ++n;
    return n;
  }
  int framesOf(const std::string& tag) {
    const Json counters = session_.server().control("counters");
    int n = 0;
    for (const auto& f : counters["frames"])
      if (f["frame"]["t"] == tag) ++n;
    return n;
  }
  // The condition never holds, so this waits the full 50 ms and lets pending events run. It does
  // not move the session's fake clock, so timers on that clock stay where they are.
  void settle() { waitUntil([] { return false; }, 50); }

  testing::ChatSession session_{true};
  Id general_ = 0;
  ChatPane* pane_ = nullptr;
};

TEST_F(ChatComposerTest, KeyTable) {
  // Shift+Enter breaks the line and sends nothing.
  type(QStringLiteral("first line"));
  press(Qt::Key_Return, Qt::ShiftModifier);
  EXPECT_EQ(text(), "first line\n");
  // Enter while an input method composes is left to it.
  QInputMethodEvent composing(QStringLiteral("ni"), {});
  // The composed "ni" is only a preview and not yet part of the document, so toPlainText does not
  // contain it.
  QApplication::sendEvent(edit(), &composing);
  EXPECT_TRUE(edit()->composing());
  press(Qt::Key_Return);
  settle();
  EXPECT_EQ(pane_->notice(), std::nullopt);
  EXPECT_FALSE(arrived("first line\n", 300)) << "nothing sent during a composition";
  QInputMethodEvent commit;
  commit.setCommitString(QStringLiteral("你"));
  // The commit ends the composition and puts the character after the line break, so the next Enter
  // belongs to the composer again.
  QApplication::sendEvent(edit(), &commit);
  EXPECT_FALSE(edit()->composing());
  // Enter sends the trimmed text and empties the box.
  EXPECT_TRUE(press(Qt::Key_Return));
  ASSERT_TRUE(arrived("first line\n你"));
  EXPECT_EQ(text(), "");
  // Enter on blanks only does nothing.
  type(QStringLiteral("   "));
  // Key_Enter is the keypad's key and Key_Return the main one; the test uses both.
  press(Qt::Key_Enter);
  EXPECT_EQ(text(), "   ");
  edit()->clear();

  // Esc, in order: the mention list, the delete question, the edit, the reply; then nothing.
  const Id mine = arrived("first line\n你")->id;
  // Opens the reply, the edit and the delete question on top of each other, and the typed "@al"
  // adds the mention list. All four are then open at once, and each Esc below must close just one
  // of them.
  pane_->startReply(log().messages.front().id);
  pane_->startEdit(mine);
  pane_->askDelete(mine);
  ASSERT_EQ(pane_->editing(), mine);
  type(QStringLiteral(" @al"));
  ASSERT_EQ(pane_->editing(), mine);
  ASSERT_FALSE(pane_->candidates().empty());
  EXPECT_TRUE(press(Qt::Key_Escape));
  EXPECT_TRUE(pane_->candidates().empty());
  EXPECT_EQ(pane_->editing(), mine);
  EXPECT_TRUE(pane_->deleteAsk().has_value());
  EXPECT_TRUE(text().endsWith(QStringLiteral("@al"))) << "the text stays";
  EXPECT_TRUE(press(Qt::Key_Escape));
  EXPECT_EQ(pane_->deleteAsk(), std::nullopt);
  EXPECT_EQ(pane_->editing(), mine);
  EXPECT_TRUE(press(Qt::Key_Escape));
  EXPECT_EQ(pane_->editing(), std::nullopt);
  EXPECT_TRUE(pane_->replyTo().has_value()) << "an edit keeps the reply target";
  EXPECT_TRUE(press(Qt::Key_Escape));
  EXPECT_EQ(pane_->replyTo(), std::nullopt);
  // The answer of press tells whether the box took the key, so false here means that Esc is left
  // for the window around it.
  EXPECT_FALSE(press(Qt::Key_Escape)) << "nothing to cancel: the key goes on";

  // Up in an empty box edits my newest message; with text it moves the cursor.
  EXPECT_TRUE(press(Qt::Key_Up));
  EXPECT_EQ(pane_->editing(), mine);
  EXPECT_EQ(text(), "first line\n你");
  // Ending the edit empties the box again, so the "x" below is its only text when Up is pressed.
  press(Qt::Key_Escape);
  type(QStringLiteral("x"));
  press(Qt::Key_Up);
  EXPECT_EQ(pane_->editing(), std::nullopt);
}

TEST_F(ChatComposerTest, TheLengthLimitCountsCodePoints) {
  QString exact;
  // Each emoji is one code point but two UTF-16 units, so this string has a size of 4000 while the
  // counter shows 2000. A limit that counted units would refuse it.
  for (int i = 0; i < 2000; ++i) exact += QStringLiteral("😀");
  type(exact);
  EXPECT_EQ(find<QLabel>(pane_, "composer-counter")->text(), "2000 / 2000");
  press(Qt::Key_Return);
  ASSERT_TRUE(arrived(exact.toStdString())) << "2000 emoji go out";
  type(exact + QStringLiteral("😀"));
  press(Qt::Key_Return);
  ASSERT_EQ(pane_->notice(), QStringLiteral("Message is too long."));
  // 2001 emoji of two units each make 4002, so nothing was cut off.
  EXPECT_EQ(text().size(), 4002) << "the text stays";
}

TEST_F(ChatComposerTest, MentionSuggestions) {
  type(QStringLiteral("hi @"));
  ASSERT_FALSE(pane_->candidates().empty());
  type(QStringLiteral("a"));
  ASSERT_FALSE(pane_->candidates().empty());
  const auto first = pane_->candidates()[0].username;
  EXPECT_TRUE(find<QWidget>(pane_, "mention-list")->isVisible());
  const int n = static_cast<int>(pane_->candidates().size());
  // The index starts at 0, so n steps down lead back to it: with three candidates it goes 1, 2, 0.
  // The test does not depend on how many names match.
  for (int i = 0; i < n; ++i) press(Qt::Key_Down);
  EXPECT_EQ(pane_->candidateIndex(), 0) << "Down on the last wraps to the first";
  press(Qt::Key_Up);
  EXPECT_EQ(pane_->candidateIndex(), n - 1);
  // Goes from the last candidate back to the first, because Tab below must choose the name stored
  // in first.
  press(Qt::Key_Down);
  press(Qt::Key_Return, Qt::ShiftModifier);
  EXPECT_TRUE(text().endsWith(QStringLiteral("@a\n"))) << "Shift+Enter does not choose";
  // Removes the line break from Shift+Enter, so that the caret stands right after "@a" again and
  // the list has its query back.
  edit()->textCursor().deletePreviousChar();
  EXPECT_TRUE(press(Qt::Key_Tab));
  // The choice replaces the typed "@a" with the full name and adds a space, which also ends the
  // query.
  EXPECT_EQ(text(), QStringLiteral("hi @") + QString::fromStdString(first) + QStringLiteral(" "));
  EXPECT_TRUE(pane_->candidates().empty());

  // Focus elsewhere closes the list after 150 ms.
  type(QStringLiteral("@b"));
  ASSERT_FALSE(pane_->candidates().empty());
  pane_->list()->setFocus();
  // The focus must land on a widget outside the composer for the delay to start. Settling lets the
  // focus change arrive before the fake clock moves; 149 ms must leave the list open and the next
  // one must close it.
  auto* other = new QPushButton(session_.window());
  other->show();
  other->setFocus();
  settle();
  session_.fake()->advance(platform::Millis(149));
  EXPECT_FALSE(pane_->candidates().empty());
  session_.fake()->advance(platform::Millis(1));
  EXPECT_TRUE(pane_->candidates().empty());
}

TEST_F(ChatComposerTest, SendEditReplyDeleteReachASecondClient) {
  auto alice = session_.client(QStringLiteral("alice"));
  // Polls the second client's own log until a message passes the test. It may have no log for the
  // channel yet, which counts as not seen and keeps the wait going.
  const auto seen = [&](const std::function<bool(const proto::Message&)>& test) {
    return waitUntil([&] {
      const auto* l = alice->log(general_);
      if (!l) return false;
      for (const auto& m : l->messages)
        if (test(m)) return true;
      return false;
    });
  };
  type(QStringLiteral("hello from demo"));
  press(Qt::Key_Return);
  const proto::Message* sent = arrived("hello from demo");
  ASSERT_TRUE(sent);
  const Id id = sent->id;
  ASSERT_TRUE(seen([&](const auto& m) { return m.id == id && m.content == "hello from demo"; }));

  pane_->startEdit(id);
  // With the old text selected, the typed text replaces it instead of being added to it.
  edit()->selectAll();
  type(QStringLiteral("hello, edited"));
  press(Qt::Key_Return);
  EXPECT_EQ(pane_->editing(), std::nullopt);
  // The same id with the new content and an edit time shows that the message itself was changed
  // and no second one was sent.
  ASSERT_TRUE(seen([&](const auto& m) { return m.id == id && m.content == "hello, edited" && m.editedAt; }));

  pane_->startReply(id);
  EXPECT_TRUE(find<QWidget>(pane_, "reply-bar")->isVisible());
  type(QStringLiteral("replying to myself"));
  press(Qt::Key_Return);
  ASSERT_TRUE(seen([&](const auto& m) { return m.reply && m.reply->id == id; }));
  EXPECT_EQ(pane_->replyTo(), std::nullopt);

  settle();
  ASSERT_TRUE(pane_->list()->target(QStringLiteral("message-") + QString::number(id)));
  pane_->askDelete(id);
  // The question is drawn in the list, which needs a turn of the event loop before its confirm
  // button can be activated by key.
  settle();
  ASSERT_TRUE(pane_->list()->activate(QStringLiteral("confirm-delete")));
  ASSERT_TRUE(waitUntil([&] { return alice->log(general_)->messages.find(id) == nullptr; }));
  EXPECT_TRUE(waitUntil([&] { return log().messages.find(id) == nullptr; }));
}

TEST_F(ChatComposerTest, AMessageDeletedElsewhereEndsItsEditAndGivesBackTheDraft) {
  type(QStringLiteral("mine to edit"));
  press(Qt::Key_Return);
  const proto::Message* sent = arrived("mine to edit");
  ASSERT_TRUE(sent);
  const Id id = sent->id;
  // This draft is in the box when the edit starts. The edit sets it aside and shows the message's
  // text instead, which the next assertion checks.
  type(QStringLiteral("half a thought"));
  pane_->startEdit(id);
  ASSERT_EQ(text(), "mine to edit");
  // The same account deletes it on another device.
  session_.act("demo", {{"t", "msg_delete"}, {"d", {{"id", id}}}});
  // Waits for the deletion to reach this client's log, then flushes so that the pane has taken it
  // in before its state is read.
  ASSERT_TRUE(waitUntil([&] { return log().messages.find(id) == nullptr; }));
  pane_->flush();
  EXPECT_EQ(pane_->editing(), std::nullopt);
  EXPECT_EQ(text(), "half a thought") << "what was set aside for the edit comes back";
  EXPECT_EQ(pane_->notice(), QStringLiteral("The message was deleted."));
}

TEST_F(ChatComposerTest, ASecondUploadFailsAndTheRetrySendsOnlyIt) {
  pane_->addImages({{"one.png", png(Qt::red), false}, {"two.png", png(Qt::blue), false}});
  ASSERT_EQ(pane_->pendingCount(), 2u);
  type(QStringLiteral("two pictures"));
  // The count below must start from zero, and the delay keeps the first upload open for 400 ms.
  // That leaves time to set up the refusal after the first request has arrived, so it hits the
  // second one.
  session_.server().control("reset_counters");
  session_.server().control("fault", {{"path", "/upload"}, {"delay_ms", 400}, {"times", 1}});
  press(Qt::Key_Return);
  EXPECT_TRUE(pane_->busy());
  EXPECT_TRUE(find<QLabel>(pane_, "composer-sending")->isVisible());
  ASSERT_TRUE(waitUntil([&] { return requestsTo("/upload") == 1; }));
  session_.server().control("refuse", {{"path", "/upload"},
                                       {"status", 500},
                                       {"error", "internal"},
                                       {"message", "The upload broke."}});
  ASSERT_TRUE(waitUntil([&] { return !pane_->busy(); }));
  EXPECT_EQ(pane_->notice(), QStringLiteral("The upload broke."));
  EXPECT_EQ(text(), "two pictures") << "the composer is kept";
  ASSERT_EQ(pane_->pendingCount(), 2u);
  // The outcome is kept per picture: the first has its upload result, the second has none. The
  // retry reads this to decide what still has to go up.
  EXPECT_TRUE(pane_->pending()[0].uploaded->has_value());
  EXPECT_FALSE(pane_->pending()[1].uploaded->has_value());

  // From here the counter sees the retry alone. The refusal was used up by the failed request, so
  // this upload goes through.
  session_.server().control("reset_counters");
  press(Qt::Key_Return);
  const proto::Message* sent = arrived("two pictures");
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->attachments.size(), 2u);
  EXPECT_EQ(requestsTo("/upload"), 1) << "only the failed one again";
  EXPECT_EQ(pane_->pendingCount(), 0u);
  EXPECT_EQ(text(), "");
}

TEST_F(ChatComposerTest, ALinkThatDropsDuringTheUploadsKeepsEverything) {
  pane_->addImages({{"one.png", png(Qt::red), false}});
  type(QStringLiteral("after the drop"));
  // The delay keeps the upload running while the link is dropped. The upload still ends well, but
  // the message that should follow it has no link to go out on.
  session_.server().control("fault", {{"path", "/upload"}, {"delay_ms", 400}, {"times", 1}});
  press(Qt::Key_Return);
  ASSERT_TRUE(pane_->busy());
  session_.server().control("drop", {{"user", "demo"}});
  ASSERT_TRUE(waitUntil([&] { return !pane_->busy(); }));
  EXPECT_EQ(pane_->notice(), QStringLiteral("Not sent: waiting for the server."));
  EXPECT_EQ(text(), "after the drop");
  ASSERT_EQ(pane_->pendingCount(), 1u);
  EXPECT_TRUE(pane_->pending()[0].uploaded->has_value()) << "uploaded once, kept";
  // The kept message is also stored as the channel's draft, with its text and its picture.
  const auto draft = session_.controller().chatDrafts()->of(general_);
  ASSERT_TRUE(draft);
  EXPECT_EQ(draft->pending.size(), 1u);
  EXPECT_EQ(QString::fromStdU16String(draft->value.text), "after the drop");

  // Edits and deletes are kept open the same way while the link is down.
  const Id mine = [&] {
    // Walks back from the newest message to the last one by this account. The index is tested
    // before it is lowered, so an empty log ends the loop at once, and 0 stands for no match.
    for (std::size_t i = log().messages.size(); i-- > 0;)
      if (log().messages[i].authorId == session_.controller().worldModel().world()->me->id)
        return log().messages[i].id;
    return Id{0};
  }();
  ASSERT_NE(mine, 0);
  // The edit below must meet a link that is really down, so the test waits until the client itself
  // has noticed the drop.
  ASSERT_TRUE(waitUntil([&] {
    return session_.controller().connection()->state() != net::LinkState::ready;
  }));
  settle();
  // The unsent message moves aside for the edit and must come back when the edit ends.
  pane_->startEdit(mine);
  type(QStringLiteral(" changed"));
  press(Qt::Key_Return);
  EXPECT_EQ(pane_->editing(), mine) << "the edit stays open";
  EXPECT_EQ(pane_->notice(), QStringLiteral("Not sent: waiting for the server."));
  pane_->askDelete(mine);
  settle();
  ASSERT_TRUE(pane_->list()->activate(QStringLiteral("confirm-delete")));
  EXPECT_EQ(pane_->deleteAsk(), mine) << "the question stays";

  // Back on the link, the kept message goes out without uploading again.
  session_.fake()->advance(platform::Millis(30000));
  ASSERT_TRUE(waitUntil(
      [&] {
        // Each poll moves the fake clock on by one second, so the waits between attempts to
        // connect pass without real time.
        session_.fake()->advance(platform::Millis(1000));
        return session_.controller().connection()->state() == net::LinkState::ready;
      },
      30000));
  settle();
  press(Qt::Key_Escape);  // the question
  press(Qt::Key_Escape);  // the edit: the kept message comes back
  ASSERT_EQ(text(), "after the drop");
  session_.server().control("reset_counters");
  press(Qt::Key_Return);
  const proto::Message* sent = arrived("after the drop");
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->attachments.size(), 1u);
  // The picture's earlier upload result is used again, so the message carries its attachment
  // without a new request.
  EXPECT_EQ(requestsTo("/upload"), 0);
}

TEST_F(ChatComposerTest, ServerRefusalsShowForSixSeconds) {
  const Id target = log().messages.front().id;
  session_.server().control("refuse_frame", {{"tag", "msg_send"}, {"code", "reply_not_found"}});
  pane_->startReply(target);
  type(QStringLiteral("my reply"));
  press(Qt::Key_Return);
  ASSERT_TRUE(waitUntil([&] { return pane_->notice().has_value(); }));
  EXPECT_EQ(*pane_->notice(), "The message you replied to was deleted; yours was not sent.");
  EXPECT_EQ(text(), "my reply") << "the reply comes back into the empty box";

  // The first notice now has 2 s left. The second one replaces it, and 5999 ms later it must still
  // stand: the first one's timer, due after 2000 ms of that, must not clear it.
  session_.fake()->advance(platform::Millis(4000));
  session_.server().control("refuse_frame", {{"tag", "pin"}, {"code", "too_many_pins"}});
  pane_->list()->activate(QStringLiteral("pin-") + QString::number(target));  // not hovered: no bar
  // Sends the pin straight through the controller, so the refusal reaches the pane without any
  // click in it.
  session_.controller().send(proto::ClientPin{target, true});
  ASSERT_TRUE(waitUntil([&] {
    return pane_->notice() == QStringLiteral("This channel has 50 pinned messages: unpin one first.");
  }));
  session_.fake()->advance(platform::Millis(5999));
  EXPECT_TRUE(pane_->notice().has_value()) << "the newer notice has its own six seconds";
  session_.fake()->advance(platform::Millis(1));
  EXPECT_FALSE(pane_->notice().has_value());

  // A code of another part of the app leaves the pane alone.
  session_.server().control("inject", {{"frames", Json::array({{{"t", "error"},
                                                                 {"d", {{"code", "not_admin"},
                                                                        {"message", "No."}}}}})}});
  settle();
  EXPECT_FALSE(pane_->notice().has_value());
}

TEST_F(ChatComposerTest, TypingFramesAndTheTypingLine) {
  session_.server().control("reset_counters");
  type(QStringLiteral("h"));
  ASSERT_TRUE(waitUntil([&] { return framesOf("typing") == 1; }));
  // One second after the first frame the next key must send nothing; two more seconds complete the
  // 3 s, and the key after that sends the second frame.
  session_.fake()->advance(platform::Millis(1000));
  type(QStringLiteral("i"));
  settle();
  EXPECT_EQ(framesOf("typing"), 1) << "one per 3 s";
  session_.fake()->advance(platform::Millis(2000));
  type(QStringLiteral("!"));
  ASSERT_TRUE(waitUntil([&] { return framesOf("typing") == 2; }));

  session_.act("alice", {{"t", "typing"}, {"d", {{"channel_id", general_}}}});
  auto* line = find<QLabel>(pane_, "typing-line");
  ASSERT_TRUE(waitUntil([&] { return line->text() == "alice is typing…"; }));
  const int height = line->height();
  // No further typing frame comes from alice, so her name goes away once the 6 s are over.
  session_.fake()->advance(platform::Millis(6000));
  ASSERT_TRUE(waitUntil([&] { return line->text().isEmpty(); }));
  EXPECT_EQ(line->height(), height) << "the line keeps its height";
}

TEST_F(ChatComposerTest, DraftsFollowTheChannel) {
  type(QStringLiteral("unfinished thought"));
  auto cursor = edit()->textCursor();
  // A position in the middle shows that the caret is stored too; a caret simply put at the end
  // would be at 18.
  cursor.setPosition(4);
  edit()->setTextCursor(cursor);
  const Id replied = log().messages.back().id;
  pane_->startReply(replied);
  pane_->addImages({{"one.png", png(Qt::red), false}});
  session_.closePanes();

  pane_ = session_.open(session_.channelId("games"));
  ASSERT_TRUE(session_.waitLoaded(pane_));
  // The other channel starts empty, so the draft belongs to its channel and not to the composer.
  EXPECT_EQ(text(), "");
  session_.closePanes();

  pane_ = session_.open(general_);
  ASSERT_TRUE(session_.waitLoaded(pane_));
  EXPECT_EQ(text(), "unfinished thought");
  EXPECT_EQ(edit()->textCursor().position(), 4);
  EXPECT_EQ(pane_->replyTo(), replied);
  EXPECT_EQ(pane_->pendingCount(), 1u);

  // Emptied, the draft is gone.
  pane_->escape();
  // The draft consists of reply, pictures and text, and each is taken away in its own manner: Esc
  // ends the reply, this call removes the picture, and clear empties the box.
  pane_->composer()->onRemovePending(0);
  edit()->clear();
  EXPECT_FALSE(session_.controller().chatDrafts()->of(general_));
}

TEST_F(ChatComposerTest, EmojiGoInAtTheCaret) {
  type(QStringLiteral("ab"));
  auto cursor = edit()->textCursor();
  cursor.setPosition(1);
  edit()->setTextCursor(cursor);
  find<QToolButton>(pane_, "emoji")->click();
  settle();
  EmojiPicker* picker = nullptr;
  // The picker is a window of its own, so it is looked for among the top-level widgets and not
  // below the pane.
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* p = qobject_cast<EmojiPicker*>(w); p && p->isVisible()) picker = p;
  ASSERT_TRUE(picker);
  picker->pick(QStringLiteral("😀"));
  picker->pick(QStringLiteral("🎉"));
  EXPECT_EQ(text(), "a😀🎉b");
  // Starting at 1, each emoji moves the caret by two units: 1 + 2 + 2 = 5.
  EXPECT_EQ(edit()->textCursor().position(), 5) << "after both code units of each";
  picker->reject();
}

// Text in a row is selected with a drag, copied with Ctrl+C while the composer keeps the focus,
// and offers the system's text menu on a right click.
TEST_F(ChatComposerTest, TextInARowIsSelectedCopiedAndHasTheTextMenu) {
  session_.post(general_, "alice", "select these words please");
  const proto::Message* m = arrived("select these words please");
  ASSERT_TRUE(m);
  const Id id = m->id;
  settle();
  ChatList* list = pane_->list();
  QWidget* viewport = list->viewport();
  const auto mouse = [&](QEvent::Type type, QPointF at, Qt::MouseButtons held) {
    // A move is caused by no button, so the buttons held during it are passed separately; without
    // them the list would see a hover and not a drag.
    QMouseEvent e(type, at, viewport->mapToGlobal(at),
                  type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, held, Qt::NoModifier);
    QApplication::sendEvent(viewport, &e);
  };
  const auto row = list->target(QStringLiteral("message-") + QString::number(id));
  ASSERT_TRUE(row);
  // The text's rectangle is relative to its row, so it is moved by the row's corner to get a point
  // in the viewport.
  const QRectF text = list->layoutOf(id)->textRect().translated(row->rect.topLeft());
  const QPointF from(text.left() + 1, text.center().y());
  edit()->setFocus();
  mouse(QEvent::MouseButtonPress, from, Qt::LeftButton);
  mouse(QEvent::MouseMove, from + QPointF(60, 0), Qt::LeftButton);
  mouse(QEvent::MouseButtonRelease, from + QPointF(60, 0), Qt::NoButton);
  const QString selected = list->selectedText();
  ASSERT_FALSE(selected.isEmpty());
  // The drag starts at the left edge of the text, so the selection must be a beginning of it; the
  // whole text has 25 characters, so fewer than 25 means that only a part is selected.
  EXPECT_TRUE(QStringLiteral("select these words please").startsWith(selected)) << selected.toStdString();
  EXPECT_LT(selected.size(), 25);
  EXPECT_FALSE(pane_->notice()) << "a drag is no click";

  // Emptied first, so that the text found afterwards can only come from this Ctrl+C.
  QApplication::clipboard()->clear();
  EXPECT_TRUE(press(Qt::Key_C, Qt::ControlModifier));
  EXPECT_EQ(QApplication::clipboard()->text(), selected);
  EXPECT_TRUE(edit()->hasFocus()) << "typing still goes to the composer";

  QContextMenuEvent menuAsked(QContextMenuEvent::Mouse, from.toPoint(),
                              viewport->mapToGlobal(from.toPoint()));
  QApplication::sendEvent(viewport, &menuAsked);
  QMenu* menu = list->textMenu();
  ASSERT_TRUE(menu);
  QAction* copy = menu->findChild<QAction*>(QStringLiteral("text-copy"));
  QAction* all = menu->findChild<QAction*>(QStringLiteral("text-select-all"));
  ASSERT_TRUE(copy && all);
  EXPECT_TRUE(copy->isEnabled());
  all->trigger();
  menu->close();
  EXPECT_EQ(list->selectedText(), QStringLiteral("select these words please"));

  // A click elsewhere ends the selection.
  mouse(QEvent::MouseButtonPress, QPointF(2, 2), Qt::LeftButton);
  mouse(QEvent::MouseButtonRelease, QPointF(2, 2), Qt::NoButton);
  EXPECT_FALSE(list->selection());

  // The touch layout selects nothing and has no text menu: a finger's drag is a scroll.
  ChatDeps touch = ChatDeps::of(session_.controller());
  touch.touch = true;
  // Switches the same pane to touch. The row is looked up again afterwards, because the new layout
  // can move it.
  pane_->setDeps(touch);
  settle();
  const auto touchRow = list->target(QStringLiteral("message-") + QString::number(id));
  ASSERT_TRUE(touchRow);
  const QPointF start =
      list->layoutOf(id)->textRect().translated(touchRow->rect.topLeft()).topLeft() + QPointF(1, 4);
  mouse(QEvent::MouseButtonPress, start, Qt::LeftButton);
  mouse(QEvent::MouseMove, start + QPointF(60, 0), Qt::LeftButton);
  mouse(QEvent::MouseButtonRelease, start + QPointF(60, 0), Qt::NoButton);
  EXPECT_FALSE(list->selection());
  QContextMenuEvent touchMenu(QContextMenuEvent::Mouse, start.toPoint(),
                              viewport->mapToGlobal(start.toPoint()));
  QApplication::sendEvent(viewport, &touchMenu);
  settle();
  EXPECT_FALSE(list->textMenu());
}

// A click on a row's React button, the newest row at the bottom of a scrolled list: the picker
// stands inside the window, and what was picked leads its "Recently used" next time.
TEST_F(ChatComposerTest, TheReactionPickerOpensInsideTheWindowAndRemembersThePick) {
  // The list of recent emoji outlives a single picker, so picks from earlier tests would change
  // which group opens first.
  emojiRecents().clear();
  ASSERT_TRUE(waitUntil([&] { return pane_->list()->offset() > 0; })) << "a list scrolled to its end";
  const Id newest = log().messages.back().id;
  QWidget* viewport = pane_->list()->viewport();
  const auto send = [&](QEvent::Type type, QPointF at, Qt::MouseButton button) {
    QMouseEvent e(type, at, viewport->mapToGlobal(at), button,
                  type == QEvent::MouseButtonPress ? button : Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(viewport, &e);
  };
  const auto row = pane_->list()->target(QStringLiteral("message-") + QString::number(newest));
  ASSERT_TRUE(row);
  // The React button belongs to the bar of the hovered row, so its target exists only after this
  // move.
  send(QEvent::MouseMove, row->rect.center(), Qt::NoButton);
  const auto react = pane_->list()->target(QStringLiteral("react-") + QString::number(newest));
  ASSERT_TRUE(react);
  const auto pickerShown = [] {
    EmojiPicker* picker = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* p = qobject_cast<EmojiPicker*>(w); p && p->isVisible()) picker = p;
    return picker;
  };
  send(QEvent::MouseButtonPress, react->rect.center(), Qt::LeftButton);
  send(QEvent::MouseButtonRelease, react->rect.center(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return pickerShown() != nullptr; }));
  EmojiPicker* picker = pickerShown();
  // The picker is a top-level window, so its geometry is in screen coordinates; the chat window is
  // mapped to the same ones before they are compared.
  const QRect window(pane_->window()->mapToGlobal(QPoint(0, 0)), pane_->window()->size());
  EXPECT_TRUE(window.contains(picker->geometry())) << "picker " << picker->geometry().y()
                                                    << " in a window " << window.y() << "+"
                                                    << window.height();
  EXPECT_EQ(picker->shownGroup(), 0) << "nothing used yet: the smileys";
  picker->pick(QStringLiteral("🎉"));
  // Waits until the reaction is in the log, so the pick has gone all the way before the picker is
  // opened again.
  ASSERT_TRUE(waitUntil([&] {
    const auto* m = log().messages.find(newest);
    return m && !m->reactions.empty() && m->reactions.back().emoji == "🎉";
  }));

  // The row is hovered anew, one pixel lower than before, so that its bar is there for the second
  // opening.
  send(QEvent::MouseMove, row->rect.center() + QPointF(0, 1), Qt::NoButton);
  ASSERT_TRUE(pane_->list()->activate(QStringLiteral("react-") + QString::number(newest)));
  ASSERT_TRUE(waitUntil([&] { return pickerShown() != nullptr; }));
  EXPECT_EQ(pickerShown()->shownGroup(), -1) << "opens on the recently used";
  EXPECT_EQ(emojiRecents().front(), QStringLiteral("🎉"));
  pickerShown()->reject();
}

}  // namespace
}  // namespace orvel::ui::chat
