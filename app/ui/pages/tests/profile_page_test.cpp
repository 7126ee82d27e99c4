// The profile page against the stand-in server: my own profile through the profile editor (a
// picked file over 8 MiB refused, Ctrl+V uploading once, the accent swatches, the status line),
// and another user's profile (where they are, joining them, a nickname only I see).

#include "app/ui/pages/profile_page.hpp"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QTemporaryDir>

#include "app/controller/profile_editor.hpp"
#include "app/ui/chat/image_source.hpp"
#include "app/ui/pages/tests/pages_fixture.hpp"
#include "app/ui/theme/avatar.hpp"

namespace orvel::ui::pages {
namespace {

using testing::finish;
using testing::Json;
using testing::waitUntil;

// Stands in for the desktop's open dialog: the files it "chose" are read the real way.
class ChosenFiles : public chat::ImageSource {
 public:
  QCoro::Task<std::vector<state::PickedImage>> pickImages(QWidget*) override {
    ++picks;
    co_return chat::readPicked(paths);
  }
  QCoro::Task<std::optional<QByteArray>> pasteImage() override {
    auto reading = chat::SystemImageSource().pasteImage();
    co_return co_await std::move(reading);
  }
  std::vector<QString> paths;
  int picks = 0;
};

QByteArray pngOf(int width, int height, QColor fill) {
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(fill);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

class ProfilePageTest : public testing::LoggedInPages {
 protected:
  ProfilePageTest() {
    previous_ = chat::imageSource();
    chat::imageSource() = files_;
  }
  ~ProfilePageTest() override { chat::imageSource() = previous_; }

  void ready() {
    start();
    logIn();
    // Changes follow one another quickly here; the 2 s pace has a test of its own elsewhere.
    server_.control("config", {{"profile_interval_ms", 0}});
  }
  std::int64_t idOf(const std::string& name) {
    for (const auto& u : controller_->worldModel().world()->userList())
      if (u.username == name) return u.id;
    return 0;
  }
  ProfilePage& open(std::int64_t user, FriendActions friends = {}) {
    friends.setNickname = [this](std::int64_t u, std::optional<std::string> nick) {
      controller_->settingsOps().setNickname(u, std::move(nick));
    };
    return show(std::make_unique<ProfilePage>(*controller_,
                                              ProfilePageConfig{.user = user,
                                                                .close = [this] { ++closes_; },
                                                                .header = true,
                                                                .friends = std::move(friends),
                                                                .files = nullptr}),
                900);
  }
  std::size_t uploads() { return server_.control("state")["files"].size(); }
  Json myProfile() {
    const auto me = controller_->worldModel().world()->me->id;
    const Json state = server_.control("state");
    for (const auto& p : state["profiles"])
      if (p["user"].get<std::int64_t>() == me) return p;
    return Json::object();
  }
  bool editorIdle() { return !controller_->profileEditor().busy(); }
  QString nameColour() {
    return shown<QLabel>("profile-name")->styleSheet().section("color: ", 1).section(';', 0, 0);
  }

  std::shared_ptr<ChosenFiles> files_ = std::make_shared<ChosenFiles>();
  std::shared_ptr<chat::ImageSource> previous_;
  QTemporaryDir tmp_;
  int closes_ = 0;
};

TEST_F(ProfilePageTest, PickedFilesAreReadUpToEightMebibytes) {
  struct Case {
    qint64 size;
    bool tooLarge;
  };
  for (const Case c : {Case{8388608, false}, Case{8388609, true}, Case{0, false}}) {
    const QString path = tmp_.filePath(QString::number(c.size) + ".png");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.resize(c.size);
    file.close();
    const auto picked = chat::readPicked({path});
    ASSERT_EQ(picked.size(), 1u);
    EXPECT_EQ(picked[0].tooLarge, c.tooLarge) << c.size;
    EXPECT_EQ(picked[0].bytes.size(), c.tooLarge ? 0 : c.size) << "a large file is not read";
    EXPECT_EQ(picked[0].name, QString::number(c.size).toStdString() + ".png");
  }
  EXPECT_THROW(chat::readPicked({tmp_.filePath("missing.png")}), std::runtime_error);
}

TEST_F(ProfilePageTest, APictureOverEightMebibytesIsRefusedAndNothingIsSent) {
  ready();
  open(controller_->worldModel().world()->me->id);
  const QString large = tmp_.filePath("large.png");
  {
    QFile file(large);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(pngOf(64, 64, Qt::red));
    file.resize(8388609);
  }
  const QString small = tmp_.filePath("small.png");
  {
    QFile file(small);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(pngOf(300, 200, Qt::blue));
  }
  const auto before = uploads();
  files_->paths = {large, small};  // only the first counts
  shown<QPushButton>("profile-picture-pick")->click();
  ASSERT_TRUE(waitUntil([&] { return visible("profile-error"); }));
  EXPECT_EQ(shown<QLabel>("profile-error")->text(), "That picture is too large.");
  settle(200);
  EXPECT_EQ(uploads(), before);
  EXPECT_FALSE(myProfile().contains("avatar"));

  // A picture that fits goes up as a 128-pixel square and becomes the avatar.
  files_->paths = {small};
  shown<QPushButton>("profile-picture-pick")->click();
  ASSERT_TRUE(waitUntil([&] { return myProfile().contains("avatar") && editorIdle(); }));
  EXPECT_EQ(uploads(), before + 1);
  EXPECT_FALSE(visible("profile-error"));
  ASSERT_TRUE(waitUntil([&] { return visible("profile-picture-remove"); }));
  shown<QPushButton>("profile-picture-remove")->click();
  ASSERT_TRUE(waitUntil([&] { return !myProfile().contains("avatar") && editorIdle(); }));
  ASSERT_TRUE(waitUntil([&] { return !visible("profile-picture-remove"); }));
}

TEST_F(ProfilePageTest, CtrlVUploadsThePictureOnceWhereverTheFocusIs) {
  ready();
  ProfilePage& page = open(controller_->worldModel().world()->me->id);
  QImage image(240, 160, QImage::Format_RGB32);
  image.fill(QColor("#A78BFA"));
  QGuiApplication::clipboard()->setImage(image);

  // In the status field both the field and the page hear the key: one upload.
  auto* field = shown<QLineEdit>("profile-status-field");
  field->setFocus();
  const auto before = uploads();
  ui::testing::pressKey(field, Qt::Key_V, Qt::ControlModifier, 0, "\x16");
  EXPECT_TRUE(controller_->profileEditor().busy());
  EXPECT_TRUE(visible("profile-busy"));
  EXPECT_TRUE(field->isReadOnly());
  EXPECT_FALSE(shown<QPushButton>("profile-picture-paste")->isEnabled());
  EXPECT_FALSE(shown("accent-mint")->isEnabled());
  ui::testing::pressKey(&page, Qt::Key_V, Qt::ControlModifier, 0, "\x16");  // while busy: nothing
  ASSERT_TRUE(waitUntil([&] { return editorIdle(); }));
  settle(200);
  EXPECT_EQ(uploads(), before + 1);
  EXPECT_TRUE(myProfile().contains("avatar"));
  EXPECT_FALSE(visible("profile-busy"));

  // On the page itself: one more.
  page.setFocus();
  EXPECT_TRUE(ui::testing::pressKey(&page, Qt::Key_V, Qt::ControlModifier, 0, "\x16"));
  ASSERT_TRUE(waitUntil([&] { return editorIdle() && uploads() == before + 2; }));
  settle(200);
  EXPECT_EQ(uploads(), before + 2);

  // A clipboard without a picture changes nothing and shows nothing.
  QGuiApplication::clipboard()->setText("just words");
  ui::testing::pressKey(&page, Qt::Key_V, Qt::ControlModifier, 0, "\x16");
  settle(200);
  EXPECT_EQ(uploads(), before + 2);
  EXPECT_FALSE(visible("profile-error"));
}

TEST_F(ProfilePageTest, AccentSwatchesAndTheStatusLine) {
  ready();
  open(controller_->worldModel().world()->me->id);
  // Without a profile entry: white name, "No status", Default chosen.
  EXPECT_EQ(shown<QLabel>("profile-status")->text(), "No status");
  EXPECT_EQ(nameColour(), "#FFFFFF");
  EXPECT_FALSE(shown("accent-default")->isEnabled()) << "the chosen swatch cannot be tapped";
  EXPECT_EQ(shown("accent-sky")->toolTip(), "Sky");
  const QStringList order = [&] {
    QStringList names;
    for (QWidget* w : page_->findChildren<QWidget*>())
      if (w->objectName().startsWith("accent-")) names << w->objectName();
    return names;
  }();
  EXPECT_EQ(order, (QStringList{"accent-default", "accent-mint", "accent-sky", "accent-violet",
                                "accent-rose", "accent-orange", "accent-lime", "accent-teal",
                                "accent-pearl"}));

  static_cast<QAbstractButton*>(shown("accent-sky"))->click();
  // The server stores it in lower case; it still matches its palette entry.
  ASSERT_TRUE(
      waitUntil([&] { return myProfile().value("accent", "") == "#5eb8f5" && editorIdle(); }));
  ASSERT_TRUE(waitUntil([&] { return nameColour() == "#5EB8F5"; }));
  EXPECT_FALSE(shown("accent-sky")->isEnabled());
  EXPECT_TRUE(shown("accent-default")->isEnabled());
  static_cast<QAbstractButton*>(shown("accent-default"))->click();
  ASSERT_TRUE(waitUntil([&] { return !myProfile().contains("accent") && editorIdle(); }));
  ASSERT_TRUE(waitUntil([&] { return nameColour() == "#FFFFFF"; }));

  // Save follows the text: the same status with spaces around it is no change. (The page is
  // built anew when the profile changes: controls are looked up each time.)
  const auto field = [&] { return shown<QLineEdit>("profile-status-field"); };
  const auto save = [&] { return shown<QPushButton>("profile-status-save"); };
  EXPECT_FALSE(save()->isEnabled());
  field()->setText("  ");
  EXPECT_FALSE(save()->isEnabled());
  field()->setText("  raiding tonight ");
  EXPECT_TRUE(save()->isEnabled());
  save()->click();
  ASSERT_TRUE(waitUntil(
      [&] { return myProfile().value("status", "") == "raiding tonight" && editorIdle(); }));
  ASSERT_TRUE(
      waitUntil([&] { return shown<QLabel>("profile-status")->text() == "raiding tonight"; }));
  field()->setText("raiding tonight");
  EXPECT_FALSE(save()->isEnabled());
  // Enter sends even an unchanged status.
  const auto profilePuts = [&] {
    const Json counters = server_.control("counters");
    return std::count_if(
        counters["requests"].begin(), counters["requests"].end(),
        [](const Json& r) { return r["method"] == "PUT" && r["path"] == "/profile"; });
  };
  const auto puts = profilePuts();
  ui::testing::pressKey(field(), Qt::Key_Return, Qt::NoModifier);
  ASSERT_TRUE(waitUntil([&] { return profilePuts() == puts + 1; }));
  ASSERT_TRUE(waitUntil([&] { return editorIdle(); }));

  // Eighty code points at most, a character beyond the Basic Plane counting as one.
  const QString emoji = QString::fromUtf8("\xF0\x9F\x8E\xAE");
  QString long81;
  for (int i = 0; i < 81; ++i) long81 += emoji;
  field()->setText(long81);
  EXPECT_EQ(field()->text().toUcs4().size(), 80);
  EXPECT_EQ(shown<QLabel>("profile-status-count")->text(), "80/80");

  // A refusal of the server reads as the editor's sentence.
  server_.control("refuse", {{"path", "/profile"},
                             {"method", "PUT"},
                             {"status", 400},
                             {"error", "accent_not_in_palette"}});
  static_cast<QAbstractButton*>(shown("accent-teal"))->click();
  ASSERT_TRUE(waitUntil([&] { return visible("profile-error"); }));
  EXPECT_EQ(shown<QLabel>("profile-error")->text(), "That colour is not one Orvel offers.");
}

TEST_F(ProfilePageTest, AnotherUsersProfileWhereTheyAreAndANickname) {
  ready();
  const auto bob = idOf("bob");
  ASSERT_NE(bob, 0);
  std::vector<std::int64_t> joined;
  FriendActions friends;
  friends.myRoom = [] { return std::nullopt; };
  friends.join = [&](std::int64_t channel) { joined.push_back(channel); };
  open(bob, friends);
  EXPECT_EQ(shown<QLabel>("profile-name")->text(), "bob");
  EXPECT_EQ(nameColour(), "#FB923C");
  EXPECT_EQ(shown<QLabel>("profile-status")->text(), "back at eight");
  EXPECT_EQ(shown<QLabel>("profile-where")->text(), "Offline");
  EXPECT_FALSE(visible("profile-actions"));
  EXPECT_FALSE(visible("profile-controls"));

  // Online in a voice channel: "In" with its name, and a button to join them.
  std::int64_t lounge = 0;
  for (const auto& ch : controller_->worldModel().world()->channels)
    if (ch.kind == proto::ChannelKind::voice && lounge == 0) lounge = ch.id;
  server_.control(
      "act",
      {{"username", "bob"},
       {"frame", {{"t", "voice_join"}, {"d", {{"channel_id", lounge}, {"livekit", true}}}}}});
  ASSERT_TRUE(waitUntil([&] { return visible("profile-join"); }));
  QString loungeName;
  for (const auto& ch : controller_->worldModel().world()->channels)
    if (ch.id == lounge) loungeName = QString::fromStdString(ch.name);
  EXPECT_EQ(shown<QLabel>("profile-where")->text(), "In " + loungeName);
  EXPECT_EQ(shown<QPushButton>("profile-join")->text(), "Join " + loungeName);
  shown<QPushButton>("profile-join")->click();
  EXPECT_EQ(joined, std::vector<std::int64_t>{lounge});

  // A nickname: trimmed when saved, shown instead of the name, the real name under it.
  auto* nick = shown<QLineEdit>("profile-nickname");
  EXPECT_EQ(nick->placeholderText(), "bob");
  nick->setText("  Bobby ");
  shown<QPushButton>("profile-nickname-save")->click();
  ASSERT_TRUE(waitUntil([&] { return shown<QLabel>("profile-name")->text() == "Bobby"; }));
  EXPECT_EQ(shown<QLabel>("profile-realname")->text(), "bob");
  const Json saved = waitSaved(
      [](Json s) { return s["nicknames"].dump().find("Bobby") != std::string::npos; });
  EXPECT_NE(saved["nicknames"].dump().find("Bobby"), std::string::npos);
  // All spaces removes it again.
  nick = shown<QLineEdit>("profile-nickname");
  nick->setText("   ");
  ui::testing::pressKey(nick, Qt::Key_Return, Qt::NoModifier);
  ASSERT_TRUE(waitUntil([&] { return shown<QLabel>("profile-name")->text() == "bob"; }));
  EXPECT_FALSE(visible("profile-realname"));

  // Esc closes from inside a field.
  ui::testing::pressKey(shown<QLineEdit>("profile-nickname"), Qt::Key_Escape, Qt::NoModifier);
  EXPECT_EQ(closes_, 1);
}

TEST_F(ProfilePageTest, AStreamingFriendInMyChannelOffersWatchAndAVolume) {
  ready();
  const auto bob = idOf("bob");
  std::int64_t lounge = 0;
  for (const auto& ch : controller_->worldModel().world()->channels)
    if (ch.kind == proto::ChannelKind::voice && lounge == 0) lounge = ch.id;
  const Json join{{"t", "voice_join"}, {"d", {{"channel_id", lounge}, {"livekit", true}}}};
  server_.control("act", {{"username", "bob"}, {"frame", join}});
  server_.control("act", {{"username", "bob"},
                          {"frame", {{"t", "stream_start"}, {"d", {{"title", "Lantern Keep"}}}}}});
  ASSERT_TRUE(waitUntil([&] { return controller_->worldModel().world()->streams.find(bob); }));

  // The watch controller and the call's volumes as the shell would hand them in.
  double volume = 1.3;
  std::vector<double> volumes;
  std::vector<std::int64_t> watched;
  bool watching = false;
  FriendActions friends;
  friends.myRoom = [&] { return std::optional<std::int64_t>(lounge); };
  friends.join = [](std::int64_t) {};
  friends.volumeOf = [&](std::int64_t) { return volume; };
  friends.setVolume = [&](std::int64_t, double v) { volumes.push_back(v); };
  friends.canWatch = [](std::int64_t) { return true; };
  friends.watch = [&](std::int64_t user) { watched.push_back(user); };
  friends.isWatching = [&](std::int64_t) { return watching; };
  friends.changes = {controller_->voice()};
  open(bob, friends);

  // Same channel as me: no join button, a volume control; the stream with its title.
  EXPECT_FALSE(visible("profile-join"));
  EXPECT_TRUE(visible("profile-live"));
  auto* watch = shown<QPushButton>("profile-watch");
  EXPECT_EQ(watch->toolTip(), "Watch Lantern Keep");
  watch->click();
  EXPECT_EQ(watched, std::vector<std::int64_t>{bob});
  EXPECT_EQ(shown<QLabel>("profile-volume-value")->text(), "130 %");
  auto* slider = shown<QSlider>("profile-volume");
  struct Case {
    int tick;
    QString text;
    double value;
  };
  for (const Case& c : {Case{0, "0 %", 0.0}, Case{40, "200 %", 2.0}, Case{20, "100 %", 1.0}}) {
    slider->setValue(c.tick);
    EXPECT_EQ(shown<QLabel>("profile-volume-value")->text(), c.text);
    ASSERT_FALSE(volumes.empty());
    EXPECT_DOUBLE_EQ(volumes.back(), c.value);
  }

  // Watching already: a disabled "Watching" and no "Watch"; offline hides the whole block.
  watching = true;
  controller_->voice()->setSoundsVolume(0.5);  // any change the voice session announces
  ASSERT_TRUE(waitUntil([&] { return visible("profile-watching"); }));
  EXPECT_FALSE(shown<QPushButton>("profile-watching")->isEnabled());
  EXPECT_FALSE(visible("profile-watch"));
  server_.control("presence", {{"username", "bob"}, {"online", false}});
  ASSERT_TRUE(waitUntil([&] { return shown<QLabel>("profile-where")->text() == "Offline"; }));
  EXPECT_FALSE(visible("profile-actions"));
}

}  // namespace
}  // namespace orvel::ui::pages
