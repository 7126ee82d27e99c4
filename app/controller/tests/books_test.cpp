/*
 * Pins down what is settled on the client before a request goes out, and what the user reads when
 * one fails. FeedbackBook and ProfileEditor get their API through a callback, and the tests pass
 * one that counts its calls and then throws. A count of zero therefore shows that the input was
 * refused locally, while a count of one shows that it passed and the thrown error was turned into
 * text. The splitting, error text and picture functions are called directly, with no book or
 * editor around them.
 */
#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>

#include "app/testing/run_task.hpp"
#include "app/platform/fake_clock.hpp"
#include "app/controller/feedback_book.hpp"
#include "app/controller/invite_book.hpp"
#include "app/controller/profile_editor.hpp"

namespace orvel::controller {
namespace {

using testing::run;

// Has the return type of the API callbacks, so they can return its result, but it throws before
// any client exists.
net::OrvelApi offline() {
  throw net::ApiException(0, QStringLiteral("network"), QStringLiteral("Logged out."));
}

TEST(SplitFeedback, TitleIsTheFirstLineWithWords) {
  // The aggregate lists the body first and the title second. Blank lines before the title, between
  // title and body and at the end are all dropped.
  EXPECT_EQ(splitFeedback("\n   \nCrash on start\n\nIt crashes.\n"),
            (SplitFeedback{"It crashes.", "Crash on start"}));
  EXPECT_EQ(splitFeedback("  \n\t\n"), (SplitFeedback{"", ""}));
  // One character over the limit: the title is cut to 117 characters plus the ellipsis. The body
  // then repeats the long line in full, so the cut loses no text.
  const QString longLine = QString(121, 'a');
  const auto split = splitFeedback(longLine + "\nmore");
  EXPECT_EQ(split.title, QString(117, 'a') + "…");
  EXPECT_EQ(split.body, longLine + "\nmore");
  // Runes, not UTF-16 units: 120 emoji still fit.
  QString emoji;
  // Each of these emoji takes two UTF-16 units, so the string has a size() of 240. A limit based
  // on size() would cut it.
  for (int i = 0; i < 120; ++i) emoji += QString::fromUtf8("🎮");
  EXPECT_EQ(splitFeedback(emoji).title, emoji);
}

TEST(FeedbackBook, RefusedLocallyWithoutARequest) {
  int asked = 0;
  FeedbackBook book([&]() -> net::OrvelApi {
    ++asked;
    return offline();
  });
  // The text becomes a title of two characters, one short of the minimum, and the refusal comes
  // back as false plus error().
  EXPECT_FALSE(run(book.send(proto::FeedbackKind::bug, "ab")));
  EXPECT_EQ(book.error(), "title needs at least 3 characters");
  EXPECT_FALSE(run(book.send(proto::FeedbackKind::bug, "Title\n" + QString(4001, 'x'))));
  EXPECT_EQ(book.error(), "description is longer than 4000 characters");
  EXPECT_EQ(asked, 0);
  // Exactly 4000 characters pass, so the API callback is asked for the first time. Its exception
  // does not escape from send(): it ends as "Not connected", with sending() back to false.
  EXPECT_FALSE(run(book.send(proto::FeedbackKind::bug, "Title\n" + QString(4000, 'x'))));
  EXPECT_EQ(book.error(), "Not connected");
  EXPECT_EQ(asked, 1);
  EXPECT_FALSE(book.sending());
}

TEST(ErrorTexts, ByCode) {
  // The HTTP status is 400 throughout, so the differences between the texts below come from the
  // code and the message alone.
  const auto api = [](const char* code, std::optional<QString> message = std::nullopt) {
    return net::ApiException(400, code, std::move(message));
  };
  EXPECT_EQ(profileErrorText(api("too_many_updates")),
            "One change every 2 seconds, please. Try again.");
  EXPECT_EQ(profileErrorText(api("avatar_too_large")), "That picture is too large.");
  EXPECT_EQ(profileErrorText(api("not_an_image")), "That picture could not be used. Try another.");
  EXPECT_EQ(profileErrorText(api("network", "Logged out.")),
            "Cannot reach the server: Logged out.");
  // An unknown code falls back to the server's message with its first letter raised. An empty
  // message counts as none and gives the general sentence.
  EXPECT_EQ(profileErrorText(api("odd", "something odd")), "Something odd");
  EXPECT_EQ(profileErrorText(api("odd", "")), "The server refused that change.");
  // A known code wins over the message that came with it, here "x".
  EXPECT_EQ(feedbackErrorText(api("not_found", "x")), "That entry is gone.");
  EXPECT_EQ(feedbackErrorText(api("other", "As the server says.")), "As the server says.");
  EXPECT_EQ(inviteError("http_404"), "This server cannot make invite links yet.");
  EXPECT_EQ(inviteError("network"), "Could not reach the server. Try again later.");
  EXPECT_EQ(inviteError("weird"), "Could not make an invite link (weird).");
}

class Editor : public ::testing::Test {
 protected:
  Editor() { testing::app(); }
  // The callbacks capture the fixture, so an editor must not outlive its test. The profile is
  // captured by value because the parameter is gone once this returns. Passing nullopt gives an
  // editor without a current profile.
  ProfileEditor editor(std::optional<proto::Profile> current = proto::Profile{1}) {
    return ProfileEditor({.current = [current] { return current; },
                          .api = [this]() -> net::OrvelApi {
                            ++asked_;
                            return offline();
                          },
                          .apply = [](const proto::Profile&) {},
                          .sessionEpoch = [] { return 0; }},
                         clock_);
  }
  platform::FakeClock clock_;
  int asked_ = 0;
};

TEST_F(Editor, AStatusOfEightyRunesIsSentAndEightyOneIsRefused) {
  auto e = editor();
  QString status;
  // 81 emoji are 162 UTF-16 units. The spaces around them are not what breaks the limit, as the
  // count without them is already one too high.
  for (int i = 0; i < 81; ++i) status += QString::fromUtf8("😀");
  run(e.setStatus("  " + status + "  "));
  EXPECT_EQ(e.error(), "A status can be at most 80 characters.");
  EXPECT_EQ(asked_, 0);
  // Two UTF-16 units are one emoji, which leaves exactly 80 runes.
  status.chop(2);
  run(e.setStatus(status));
  EXPECT_EQ(asked_, 1);
  EXPECT_EQ(e.error(), "Cannot reach the server: Logged out.");
  EXPECT_FALSE(e.busy());
}

TEST_F(Editor, NoWorldNoChangeAndAFileThatIsNoPicture) {
  auto none = editor(std::nullopt);
  // Without a current profile the change is dropped quietly: no request and no error text either.
  run(none.setAccent("#ffffff"));
  EXPECT_EQ(asked_, 0);
  EXPECT_EQ(none.error(), std::nullopt);

  auto e = editor();
  run(e.setPicture("not a picture at all"));
  EXPECT_EQ(e.error(), "That file is not a picture Orvel can read.");
}

TEST(SquarePng, TheCentredSquareScaledTo128) {
  // The centred square of a 300 by 200 picture covers x from 50 to 249. Red fills columns 0 to 49
  // and blue 250 to 299, so a crop that is off centre, or a picture squeezed without cropping,
  // would show a wrong colour in a corner.
  QImage wide(300, 200, QImage::Format_RGB32);
  wide.fill(Qt::green);
  for (int y = 0; y < 200; ++y) {
    for (int x = 0; x < 50; ++x) {
      wide.setPixel(x, y, qRgb(255, 0, 0));
      wide.setPixel(299 - x, y, qRgb(0, 0, 255));
    }
  }
  QByteArray png;
  QBuffer out(&png);
  out.open(QIODevice::WriteOnly);
  ASSERT_TRUE(wide.save(&out, "PNG"));
  QImage square;
  ASSERT_TRUE(square.loadFromData(squarePng(png)));
  EXPECT_EQ(square.size(), QSize(128, 128));
  EXPECT_EQ(square.pixelColor(0, 0), QColor(Qt::green));
  EXPECT_EQ(square.pixelColor(127, 127), QColor(Qt::green));
  EXPECT_THROW(squarePng("nope"), std::runtime_error);
}

}  // namespace
}  // namespace orvel::controller
