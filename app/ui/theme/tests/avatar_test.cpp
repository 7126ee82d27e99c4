// Accent colours, initials and what an avatar paints.

#include "app/ui/theme/avatar.hpp"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QNetworkAccessManager>

#include "app/ui/theme/tests/ui_testing.hpp"
#include "app/ui/theme/theme.hpp"

namespace orvel::ui::theme {
namespace {

TEST(Accent, PaletteLookupIgnoresCaseButNeedsTheHash) {
  struct Case {
    std::optional<std::string> hex;
    const char* name;
  };
  const Case table[] = {{"#34d399", "mint"},  {"#34D399", "mint"},  {"#a78bfa", "violet"},
                        {"A78BFA", nullptr},  {"#123456", nullptr}, {std::nullopt, nullptr},
                        {"#E2E8F0", "pearl"}, {"", nullptr}};
  for (const auto& c : table) {
    const auto entry = accentOf(c.hex);
    if (!c.name) {
      EXPECT_FALSE(entry) << c.hex.value_or("none");
      EXPECT_FALSE(accentColor(c.hex));
    } else {
      ASSERT_TRUE(entry) << *c.hex;
      EXPECT_STREQ(entry->name, c.name);
    }
  }
  EXPECT_EQ(accentColor("#5eb8f5"), QColor(0x5E, 0xB8, 0xF5));
  EXPECT_EQ(accentPalette().size(), 8u);
}

TEST(Accent, InitialIsTheFirstScalarUpperCased) {
  EXPECT_EQ(initialOf("alice"), "A");
  EXPECT_EQ(initialOf(""), "?");
  EXPECT_EQ(initialOf("\xF0\x9F\x8E\xAE gamer"), QString::fromUtf8("\xF0\x9F\x8E\xAE"))
      << "a whole emoji, not half a surrogate pair";
  EXPECT_EQ(initialOf("\xC3\xA9mile"), QString::fromUtf8("\xC3\x89"));
}

TEST(Avatar, ColoursFollowTheAccentAndTheRingKeepsItsRoom) {
  testing::guiApp();
  Avatar plain("bob", 32);
  EXPECT_EQ(plain.initialShown(), "B");
  EXPECT_EQ(plain.discColor(), QColor(0x23, 0x28, 0x30));
  EXPECT_EQ(plain.letterColor(), QColor(Qt::white));
  EXPECT_EQ(plain.ringColor(), QColor(Qt::transparent));
  plain.setSpeaking(true);
  EXPECT_EQ(plain.ringColor(), QColor(0x34, 0xD3, 0x99));

  Avatar rose("carol", 32);
  rose.setProfile(proto::Profile{.user = 4, .accent = "#f472b6"});
  EXPECT_EQ(rose.discColor(), QColor(0xF4, 0x72, 0xB6));
  EXPECT_EQ(rose.letterColor(), QColor(0x0E, 0x10, 0x13));
  rose.setSpeaking(true);
  EXPECT_EQ(rose.ringColor(), QColor(0xF4, 0x72, 0xB6));

  // Speaking changes nothing of the size; a picture without a file maker shows the initial.
  const QSize before = rose.sizeHint();
  rose.setSpeaking(false);
  EXPECT_EQ(rose.sizeHint(), before);
  rose.setProfile(proto::Profile{.user = 4, .avatar = "f1"});
  EXPECT_EQ(rose.initialShown(), "C");

  // Painted: the disc's colour inside the ring's room; dimmed, the background shows through.
  rose.setProfile(proto::Profile{.user = 4, .accent = "#F472B6"});
  rose.resize(rose.sizeHint());
  QImage image = rose.grab().toImage();
  EXPECT_EQ(image.pixelColor(6, 16).rgb(), QColor(0xF4, 0x72, 0xB6).rgb());
  rose.setDimmed(true);
  image = rose.grab().toImage();
  EXPECT_NE(image.pixelColor(6, 16).rgb(), QColor(0xF4, 0x72, 0xB6).rgb());
}

// Runs the event loop until `done` holds, at most 10 s.
template <class F>
bool spinUntil(F done) {
  QElapsedTimer limit;
  limit.start();
  while (!done() && limit.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  return done();
}

// A picture far larger than any avatar is kept at the size it is shown, and the kept pictures
// stay within their bytes however many people pass by.
TEST(AvatarFiles, PicturesAreDecodedAtTheirShownSizeAndEvicted) {
  testing::guiApp();
  const QByteArray png = testing::encodedPicture(QSize(1600, 1200), QColor(0x5E, 0xB8, 0xF5));
  const QUrl file(QStringLiteral("data:image/png;base64,") + QString::fromLatin1(png.toBase64()));
  QNetworkAccessManager http;
  AvatarFiles files(http);
  files.setMaker([&](const std::string&) { return file; }, &files);

  ASSERT_TRUE(spinUntil([&] { return !files.picture("face", 28).isNull(); }));
  EXPECT_EQ(files.picture("face", 28).size(), QSize(37, 28)) << "covering the circle, no more";

  for (int i = 0; i < 40; ++i) {
    const std::string id = "person-" + std::to_string(i);
    ASSERT_TRUE(spinUntil([&] { return !files.picture(id, 512).isNull(); })) << id;
    EXPECT_LE(files.decodedBytes(), AvatarFiles::kDecodedBytes);
    EXPECT_LE(files.fetchedBytes(), AvatarFiles::kFetchedBytes);
  }
  EXPECT_TRUE(files.picture("person-0", 512).isNull()) << "the first ones were let go";
  files.waitForDecodes();
}

}  // namespace
}  // namespace orvel::ui::theme
