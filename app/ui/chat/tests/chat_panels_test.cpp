// Pictures, drops, pins and search against the stand-in: picture tiles decoded off the UI
// thread (WebP included), the full-size view, drops read off it too (a folder, more than the
// room, during an edit) and pastes through the picture source, the pins and search panels with
// their states, Ctrl+F by the physical key, and the pane's header and layout rules.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <QApplication>
#include <QDir>
#include <QDropEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QTemporaryDir>
#include <QToolButton>

#include "app/ui/chat/chat_list.hpp"
#include "app/ui/chat/composer.hpp"
#include "app/ui/chat/drop_zone.hpp"
#include "app/ui/chat/image_source.hpp"
#include "app/ui/chat/links.hpp"
#include "app/ui/chat/panels.hpp"
#include "app/ui/chat/tests/chat_session.hpp"
#include "app/ui/theme/tests/ui_testing.hpp"
#include "app/ui/theme/theme.hpp"

namespace orvel::ui::chat {
namespace {

using net::testing::finish;
using net::testing::waitUntil;
using proto::Json;
using ui::testing::find;

// Gives the bytes of a one-colour picture file in the named format. The 64 by 40 default stays
// small enough that tests which care only about the type or the count need not think about size.
QByteArray encoded(const char* format, QColor colour, QSize size = QSize(64, 40)) {
  return ui::testing::encodedPicture(size, colour, format);
}

// Runs `seen` whenever `target` is about to handle an event of `type`.
class EventProbe : public QObject {
 public:
  // An event filter sees the event before the target handles it, so `seen` finds the state the
  // handler is about to work with. The probe must not outlive whatever `seen` captures by
  // reference.
  EventProbe(QObject* target, QEvent::Type type, std::function<void()> seen)
      : type_(type), seen_(std::move(seen)) {
    target->installEventFilter(this);
  }
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == type_) seen_();
    // False passes the event on, so the target behaves as it would without the probe.
    return false;
  }

 private:
  QEvent::Type type_;
  std::function<void()> seen_;
};

// The clipboard of the tests.
class FakeSource : public ImageSource {
 public:
  // Unset means that nothing can be pasted; any bytes that are set still have to get through
  // sendableImage.
  std::optional<QByteArray> clipboard;
  // Paths that the picker pretends the user chose. They stay set until a test replaces them.
  std::vector<QString> files;
  QCoro::Task<std::vector<state::PickedImage>> pickImages(QWidget*) override {
    // Only the choice of files is faked: readPicked does the reading, so the size and type
    // refusals the tests expect come from the app's own code.
    co_return readPicked(files);
  }
  QCoro::Task<std::optional<QByteArray>> pasteImage() override {
    co_return clipboard ? std::optional<QByteArray>(sendableImage(*clipboard)) : std::nullopt;
  }
};

// Runs a logged-in session with the app's shared image source swapped for a FakeSource, so picking
// and pasting need neither a file dialog nor the desktop's clipboard. drop() and file() feed the
// other way in, through real files in a temporary folder.
class ChatPanelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    theme::Theme::current().setScale(1.0);
    // The old source is saved before the first assertion: TearDown runs even when SetUp stops at a
    // failed login, and it would otherwise put back an empty pointer.
    saved_ = imageSource();
    imageSource() = source_;
    ASSERT_TRUE(session_.logIn());
  }
  void TearDown() override { imageSource() = saved_; }

  ChatPane* open(const std::string& channel) {
    ChatPane* pane = session_.open(session_.channelId(channel));
    // EXPECT and not ASSERT, because a function that returns a value cannot use the ASSERT macros.
    // After a failed load the caller still gets the pane.
    EXPECT_TRUE(session_.waitLoaded(pane));
    return pane;
  }
  // Finds an open window by object name. Hidden ones are passed over, so a null result also serves
  // as the sign that a window has closed. A visible window of that name but of another type gives
  // null too.
  template <class W>
  W* dialog(const char* name) {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->objectName() == QLatin1String(name) && w->isVisible()) return qobject_cast<W*>(w);
    return nullptr;
  }
  // Plays a whole drag onto the pane: enter, release, then a wait until the files are read. The
  // wait is needed because the drop event returns before the reading is done. A timeout is not
  // reported here and shows up in the caller's checks.
  void drop(ChatPane* pane, const std::vector<QString>& paths) {
    QMimeData data;
    QList<QUrl> urls;
    for (const auto& p : paths) urls << QUrl::fromLocalFile(p);
    data.setUrls(urls);
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(pane, &enter);
    // Read between the two events, while the drag still hovers; the overlay is gone after the
    // drop. An empty string means the pane did not take the drag.
    overlayText_ = pane->dropHovering() ? find<QLabel>(pane, "drop-overlay-text")->text() : QString();
    QDropEvent dropped(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(pane, &dropped);
    waitUntil([&] { return !pane->readingDrop(); });
    settle();
  }
  // Writes a file into the test's folder and returns its full path. The file is closed as the
  // function returns, so its bytes are on disk before a caller uses the path. An existing file of
  // that name is overwritten.
  QString file(const QString& name, const QByteArray& bytes) {
    QFile f(dir_.filePath(name));
    f.open(QIODevice::WriteOnly);
    f.write(bytes);
    return f.fileName();
  }
  // The condition is never true, so this runs the event loop for the full 50 ms and lets queued
  // layout and paint work finish.
  void settle() { waitUntil([] { return false; }, 50); }

  testing::ChatSession session_{true};
  std::shared_ptr<FakeSource> source_ = std::make_shared<FakeSource>();
  std::shared_ptr<ImageSource> saved_;
  QTemporaryDir dir_;
  // What the overlay said during the last drop().
  QString overlayText_;
};

TEST_F(ChatPanelsTest, DropsAndPastesGoThroughTheLimits) {
  ChatPane* pane = open("general");
  const QByteArray png = encoded("PNG", Qt::red);
  // Three pictures are put in directly, which leaves room for seven of the ten. The folder at the
  // head of the drop must use up none of that room, or only six files would fit.
  pane->addImages({{"a.png", png, false}, {"b.png", png, false}, {"c.png", png, false}});
  std::vector<QString> items{dir_.path()};  // a folder
  for (int i = 0; i < 12; ++i) items.push_back(file(QStringLiteral("p%1.png").arg(i), png));
  drop(pane, items);
  EXPECT_EQ(overlayText_, "Drop to attach");
  EXPECT_EQ(pane->pendingCount(), 10u) << "seven of twelve, three were pending";
  EXPECT_EQ(pane->notice(), QStringLiteral("At most 10 images per message."));
  EXPECT_FALSE(pane->dropHovering());

  // Pastes: the ninth and tenth, then no more.
  pane->composer()->onRemovePending(0);
  // One of the ten was removed just above, so this paste brings the count back to ten and the next
  // one finds no room.
  source_->clipboard = png;
  finish(pane->paste());
  EXPECT_EQ(pane->pendingCount(), 10u);
  EXPECT_EQ(pane->pending().back().name, "pasted-image.png");
  finish(pane->paste());
  EXPECT_EQ(pane->notice(), QStringLiteral("At most 10 images per message."));
  // A picture the four types do not cover goes as PNG; bytes of no picture are refused.
  while (pane->pendingCount() > 0) pane->composer()->onRemovePending(0);
  source_->clipboard = encoded("BMP", Qt::green);
  finish(pane->paste());
  ASSERT_EQ(pane->pendingCount(), 1u);
  EXPECT_EQ(pane->pending()[0].contentType, "image/png");
  source_->clipboard = QByteArray("not a picture at all");
  finish(pane->paste());
  EXPECT_EQ(pane->notice(), QStringLiteral("Only PNG, JPEG, GIF and WebP images can be sent."));

  // The picker: exactly 8 MiB passes, one byte more is too large.
  QByteArray big = png;
  // Zero bytes after the PNG's own end leave its leading signature in place, so the type still
  // passes and size alone decides between the two files.
  big.resize(state::kMaxImageBytes, '\0');
  source_->files = {file(QStringLiteral("big.png"), big), file(QStringLiteral("bigger.png"), big + "x")};
  finish(pane->pick());
  // The pasted BMP is still pending, so the file at exactly the limit makes two and the larger one
  // adds nothing.
  EXPECT_EQ(pane->pendingCount(), 2u);
  EXPECT_EQ(pane->notice(), QStringLiteral("Image is larger than 8 MB."));

  // Nothing taken while an edit runs; the overlay says why.
  session_.post(pane->channel(), "demo", "mine");
  // startEdit needs the message's id, which is known only once the posted message has come back
  // from the server into the local log.
  ASSERT_TRUE(waitUntil([&] {
    pane->flush();
    const auto* log = session_.controller().worldModel().world()->logs.find(pane->channel());
    return log->messages.back().content == "mine";
  }));
  const auto* log = session_.controller().worldModel().world()->logs.find(pane->channel());
  pane->startEdit(log->messages.back().id);
  drop(pane, {file(QStringLiteral("late.png"), png)});
  EXPECT_EQ(overlayText_, "Finish the edit first");
  EXPECT_EQ(pane->notice(), QStringLiteral("Finish the edit first."));
  // Two pictures were pending before the edit, so zero shows both that they were set aside and
  // that the late drop was not added.
  EXPECT_EQ(pane->pendingCount(), 0u) << "the edit set the pictures aside";
}

// A dropped file that takes its time (a pipe whose writer is slow) leaves the event loop free.
TEST_F(ChatPanelsTest, DroppedFilesAreReadBesideTheEventLoop) {
  ChatPane* pane = open("general");
  const QString slow = dir_.filePath(QStringLiteral("slow.png"));
  // Opening a named pipe for reading blocks until a writer opens it, which gives a file that is
  // slow for exactly as long as the test wants.
  ASSERT_EQ(mkfifo(slow.toLocal8Bit().constData(), 0600), 0);
  const QByteArray png = encoded("PNG", Qt::red);
  std::atomic<bool> go{false};
  std::atomic<bool> written{false};
  // Between here and the join the checks are EXPECTs: an ASSERT would leave the function with the
  // thread still joinable, and destroying such a thread ends the whole process.
  std::thread writer([&] {
    // Writes when told to, or after 5 s at the latest, so a loop that blocks ends too; the pipe
    // opens for writing only once its reader is there, and gives up after 5 s without one.
    const auto tick = [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); };
    for (int i = 0; i < 500 && !go; ++i) tick();
    int fd = -1;
    for (int i = 0; i < 500 && fd < 0; ++i) {
      // With O_NONBLOCK a write-only open fails at once while the pipe has no reader, hence the
      // retries, 500 times 10 ms. The leading colons are needed because the fixture has an open()
      // of its own.
      fd = ::open(slow.toLocal8Bit().constData(), O_WRONLY | O_NONBLOCK);
      if (fd < 0) tick();
    }
    if (fd >= 0) {
      // The small PNG fits into the pipe in one write. Closing the descriptor then gives the
      // reader its end of file; without that the read would not finish.
      [[maybe_unused]] const auto n = ::write(fd, png.constData(), static_cast<size_t>(png.size()));
      ::close(fd);
    }
    // Set after giving up as well, so it means that the writer is done, not that the bytes
    // arrived.
    written = true;
  });
  // The events are sent by hand because drop() would wait for the read to end, and the state in
  // between is what this test looks at.
  QMimeData data;
  data.setUrls({QUrl::fromLocalFile(slow)});
  QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(pane, &enter);
  QDropEvent dropped(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(pane, &dropped);
  // `go` is still false here. Had the drop read the file itself, sendEvent would have returned
  // only after the writer's 5 s wait ran out and the bytes were written.
  EXPECT_FALSE(written) << "the drop waited for the file on the UI thread";
  EXPECT_TRUE(pane->readingDrop());
  go = true;
  EXPECT_TRUE(waitUntil([&] { return !pane->readingDrop(); }));
  writer.join();
  EXPECT_EQ(pane->pendingCount(), 1u);
}

TEST_F(ChatPanelsTest, AFileNamedAsAPictureWhoseBytesAreNoneIsRefused) {
  ChatPane* pane = open("general");
  const QByteArray png = encoded("PNG", Qt::red);
  const QString fake = file(QStringLiteral("holiday.png"), "these are the notes, not a picture");
  // The name passes the drop's type test; the bytes decide, by either road in.
  const struct {
    const char* road;
    std::function<void(const std::vector<QString>&)> bring;
  } roads[] = {
      {"drop", [&](const std::vector<QString>& paths) { drop(pane, paths); }},
      {"pick",
       [&](const std::vector<QString>& paths) {
         source_->files = paths;
         finish(pane->pick());
       }},
  };
  for (const auto& road : roads) {
    while (pane->pendingCount() > 0) pane->composer()->onRemovePending(0);
    road.bring({fake});
    // The count is the real proof of the refusal; the notice alone would not show that the file
    // was kept out.
    EXPECT_EQ(pane->pendingCount(), 0u) << road.road;
    EXPECT_EQ(pane->notice(), QStringLiteral("Only PNG, JPEG, GIF and WebP images can be sent."))
        << road.road;
    // Beside a real picture: the picture comes through and the refusal stands.
    road.bring({fake, file(QStringLiteral("real.png"), png)});
    ASSERT_EQ(pane->pendingCount(), 1u) << road.road;
    EXPECT_EQ(pane->pending()[0].name, "real.png") << road.road;
    EXPECT_EQ(pane->notice(), QStringLiteral("Only PNG, JPEG, GIF and WebP images can be sent."))
        << road.road;
  }
}

TEST_F(ChatPanelsTest, APhonePhotoShowsInItsTileAndAtFullSizeDecodedOnce) {
  // 4032 by 3024 decodes to 48.8 MB, more than the whole cache of tiles holds; 300 by 40000
  // decodes to 48 MB at its own width.
  const QByteArray photo = encoded("JPEG", QColor(0x40, 0x80, 0xC0), QSize(4032, 3024));
  const QByteArray tall = encoded("PNG", QColor(0xC0, 0x80, 0x40), QSize(300, 40000));
  // The upload limit applies to the encoded bytes. One flat colour packs small, so both files pass
  // it although they decode to about 48 MB each.
  ASSERT_LE(photo.size(), state::kMaxImageBytes);
  ASSERT_LE(tall.size(), state::kMaxImageBytes);
  const auto api = session_.controller().apiOrOffline();
  const auto photoFile = finish(api.upload(photo, "image/jpeg", "photo.jpg"));
  const auto tallFile = finish(api.upload(tall, "image/png", "tall.png"));
  const Id shots = session_.channelId("screenshots");
  session_.server().control("post", {{"channel_id", shots},
                                     {"username", "alice"},
                                     {"content", "from my phone"},
                                     {"attachments", Json::array({photoFile.id, tallFile.id})}});
  ChatPane* pane = open("screenshots");
  ImageCache& images = session_.images();
  const QUrl photoUrl = api.fileUri(photoFile.id);
  const QUrl tallUrl = api.fileUri(tallFile.id);

  // The tiles are painted once their pictures land, without anything else moving the list.
  bool paintedBoth = false;
  // Sets the flag only when a paint begins with both pictures ready. Polling the cache alone would
  // pass even if the list were never repainted after the decodes.
  EventProbe paints(pane->list()->viewport(), QEvent::Paint, [&] {
    paintedBoth = images.picture(photoUrl, 360).state == ImageCache::State::ready &&
                  images.picture(tallUrl, 360).state == ImageCache::State::ready;
  });
  // The one repaint the test asks for; a later one has to come from the pictures landing.
  pane->list()->viewport()->update();
  ASSERT_TRUE(waitUntil([&] { return paintedBoth; }, 20000)) << "the tiles never showed";
  EXPECT_LE(images.decodedBytes(), ImageCache::kDecodedBytes);
  // At 300 pixels the picture is already narrower than the 360 asked for, so fitting the width
  // would leave all 12 million pixels. Only the limit on a tile's pixels makes it smaller.
  const QSize tallTile = images.picture(tallUrl, 360).image.size();
  EXPECT_LE(qint64(tallTile.width()) * tallTile.height(), ImageCache::kTilePixels)
      << "kept smaller";

  // Open at full size: one decode at the photo's own size, kept by the view.
  std::optional<Target> tile;
  ASSERT_TRUE(waitUntil([&] {
    tile = pane->list()->target(QStringLiteral("open-attachment-") +
                                QString::fromStdString(photoFile.id));
    return tile.has_value();
  }));
  // Counted after both tiles are ready and before the view opens, so the difference below holds
  // only what the full size needed.
  const int decodes = images.decodesStarted();
  ASSERT_TRUE(pane->list()->activate(tile->id));
  // Opening is not assumed to be immediate: the lambda looks again each time round and keeps the
  // pointer it finds.
  FullSizeView* view = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (view = dialog<FullSizeView>("full-size")) != nullptr; }));
  ASSERT_TRUE(waitUntil([&] { return view->ready(); }, 20000)) << "the full size never showed";
  EXPECT_FALSE(view->failed());
  EXPECT_EQ(view->pictureSize().width(), 4032) << "at the file's own size";
  EXPECT_EQ(view->pictureSize().height(), 3024);
  // Later turns ask nothing more of the workers: no decode runs in a loop.
  for (int i = 0; i < 5; ++i) {
    view->repaint();
    pane->list()->viewport()->repaint();
    settle();
  }
  // A decode still running could lead to another, so the workers finish and the loop turns once
  // more before the count is taken.
  images.waitForDecodes();
  settle();
  EXPECT_EQ(images.decodesStarted() - decodes, 1);
  // The photo's 48.8 MB would not fit under this limit, so the bound shows that the full-size
  // picture is not held in the cache.
  EXPECT_LE(images.decodedBytes(), ImageCache::kDecodedBytes);
  find<QToolButton>(view, "close-full-size")->click();
  EXPECT_TRUE(waitUntil([&] { return dialog<FullSizeView>("full-size") == nullptr; }));
}

TEST_F(ChatPanelsTest, PictureTilesAndTheFullSizeView) {
  // A WebP uploaded and sent shows like the others (Debian's image-format plugins decode it).
  const QByteArray webp = encoded("WEBP", Qt::blue, QSize(600, 300));
  ASSERT_FALSE(webp.isEmpty()) << "no WebP writer: qt6-image-formats-plugins missing";
  // The type is read from the bytes, which guards against a writer that quietly produced another
  // format.
  ASSERT_EQ(state::imageType(webp), "image/webp");
  const auto attachment =
      finish(session_.controller().apiOrOffline().upload(webp, "image/webp", "wide.webp"));
  const Id shots = session_.channelId("screenshots");
  session_.server().control("post", {{"channel_id", shots},
                                     {"username", "alice"},
                                     {"content", "webp too"},
                                     {"attachments", Json::array({attachment.id})}});
  ChatPane* pane = open("screenshots");
  const QUrl url = session_.controller().apiOrOffline().fileUri(attachment.id);
  ASSERT_TRUE(waitUntil([&] {
    pane->flush();
    return session_.images().picture(url, 360).state == ImageCache::State::ready;
  }));
  const auto picture = session_.images().picture(url, 360);
  // 600 by 300 brought to a width of 360 gives a height of 300 * 360 / 600 = 180.
  EXPECT_EQ(picture.image.size(), QSize(360, 180)) << "decoded at the width it is drawn at";
  // The row takes the picture in a later turn.
  std::optional<Target> tile;
  waitUntil([&] {
    tile = pane->list()->target(QStringLiteral("open-attachment-") +
                                QString::fromStdString(attachment.id));
    return tile.has_value();
  });
  ASSERT_TRUE(tile);
  EXPECT_EQ(tile->rect.size(), QSizeF(360, 180));

  // Opened links are collected here, so the button press below starts no browser.
  std::vector<QUrl> opened;
  const LinkOpener savedOpener = openLink();
  openLink() = [&](const QUrl& u) { opened.push_back(u); };
  ASSERT_TRUE(pane->list()->activate(tile->id));
  FullSizeView* view = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (view = dialog<FullSizeView>("full-size")) != nullptr; }));
  ASSERT_TRUE(waitUntil([&] { return view->ready(); }));
  find<QToolButton>(view, "open-in-browser")->click();
  find<QToolButton>(view, "close-full-size")->click();
  openLink() = savedOpener;
  // Exactly one: activating the tile opened the view without opening a link, and the button then
  // opened the file's own address.
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], url);
  EXPECT_TRUE(waitUntil([&] { return dialog<FullSizeView>("full-size") == nullptr; }));

  // A file that is no picture shows the broken mark, and the rest of the row is unaffected.
  const auto text = finish(session_.controller().apiOrOffline().upload(
      QByteArray("\x89PNG\r\n\x1a\n but not really", 24), "image/png", "broken.png"));
  session_.server().control("post", {{"channel_id", shots},
                                     {"username", "alice"},
                                     {"content", "broken"},
                                     {"attachments", Json::array({text.id})}});
  const QUrl broken = session_.controller().apiOrOffline().fileUri(text.id);
  ASSERT_TRUE(waitUntil([&] {
    pane->flush();
    pane->list()->viewport()->repaint();
    return session_.images().picture(broken, 360).state == ImageCache::State::failed;
  }));
}

TEST_F(ChatPanelsTest, PinsPanelStates) {
  ChatPane* pane = open("archive");
  pane->openPins();
  auto* panel = dialog<PinsPanel>("pins-panel");
  ASSERT_TRUE(panel);
  ASSERT_TRUE(waitUntil([&] { return panel->state() == "list"; }));
  // The same list is fetched directly, to learn which id the row's object name must carry.
  const auto pins = finish(session_.controller().apiOrOffline().pins(pane->channel()));
  ASSERT_EQ(pins.messages.size(), 3u);
  const Id oldest = pins.messages.front().id;
  auto* row = find<QWidget>(panel, QStringLiteral("pins-row-") + QString::number(oldest));
  EXPECT_TRUE(find<QLabel>(row, {}) != nullptr);
  // The row acts on the release, so no press is sent first.
  QMouseEvent release(QEvent::MouseButtonRelease, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton,
                      Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(row, &release);
  ASSERT_TRUE(waitUntil([&] { return pane->highlighted() == oldest; }));

  // Without pins, and a failed load with its retry.
  ChatPane* games = open("games");
  games->openPins();
  // dialog() returns the first visible panel of this name, so this relies on the archive's panel
  // having closed when its row was chosen.
  panel = dialog<PinsPanel>("pins-panel");
  ASSERT_TRUE(waitUntil([&] { return panel->state() == "empty"; }));
  find<QToolButton>(panel, "pins-close")->click();
  // The refusal is used up by one request, which is why the retry below succeeds without anything
  // being cleared.
  session_.server().control("refuse", {{"path", "/channels/*/pins"}, {"status", 500}, {"error", "internal"}});
  games->openPins();
  panel = dialog<PinsPanel>("pins-panel");
  ASSERT_TRUE(waitUntil([&] { return panel->state() == "failed"; }));
  find<QPushButton>(panel, "pins-retry")->click();
  // Checked before the event loop runs again: the click itself must change the state, or the user
  // would go on seeing the failure while the request is out.
  EXPECT_EQ(panel->state(), "loading");
  ASSERT_TRUE(waitUntil([&] { return panel->state() == "empty"; }));
}

TEST_F(ChatPanelsTest, SearchPanelStatesAndCtrlF) {
  ChatPane* pane = open("archive");
  // Ctrl+Shift+F does nothing; Ctrl with the key where F sits does, whatever the layout says.
  EXPECT_FALSE(ui::testing::pressKey(pane, Qt::Key_F, Qt::ControlModifier | Qt::ShiftModifier, 41));
  EXPECT_FALSE(pane->searchOpen());
  EXPECT_TRUE(ui::testing::pressKey(pane, Qt::Key_A, Qt::ControlModifier, 41, QStringLiteral("a")));
  ASSERT_TRUE(pane->searchOpen());
  auto* panel = dialog<SearchPanel>("search-panel");
  ASSERT_TRUE(panel);
  EXPECT_EQ(panel->state(), "idle");
  // With the panel over the pane, Ctrl+F does nothing.
  EXPECT_FALSE(ui::testing::pressKey(pane, Qt::Key_F, Qt::ControlModifier));
  // Counts the visible panels, since dialog() stops at the first and would not notice a second
  // one.
  int panels = 0;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->objectName() == QStringLiteral("search-panel") && w->isVisible()) ++panels;
  EXPECT_EQ(panels, 1);

  panel->field()->setText(QStringLiteral("   "));
  panel->go();
  EXPECT_EQ(panel->state(), "idle") << "a blank query does nothing";
  panel->field()->setText(QStringLiteral("waterfall"));
  panel->go();
  // go() changes the state before it returns, so the waits that follow cannot be met by a result
  // left from the search before.
  EXPECT_EQ(panel->state(), "searching");
  ASSERT_TRUE(waitUntil([&] { return panel->state() == "list"; }));
  panel->field()->setText(QStringLiteral("no such words anywhere"));
  panel->go();
  ASSERT_TRUE(waitUntil([&] { return panel->state() == "empty"; }));
  session_.server().control("refuse", {{"path", "/channels/*/search"}, {"status", 500}, {"error", "internal"}});
  // The same query was answered as empty a moment ago, so the failure can only come from the
  // refusal.
  panel->go();
  ASSERT_TRUE(waitUntil([&] { return panel->state() == "failed"; }));

  // A chosen result far back is loaded and shown.
  panel->field()->setText(QStringLiteral("waterfall"));
  panel->go();
  ASSERT_TRUE(waitUntil([&] { return panel->state() == "list"; }));
  // The same search is made directly to learn a message id that the panel's results should
  // contain.
  const auto found = finish(session_.controller().apiOrOffline().search(pane->channel(), "waterfall"));
  const Id first = found.messages.front().id;
  // The signal is sent in place of a click on a result row, so what is tested is the pane's answer
  // to a choice. accept() then closes the panel.
  emit panel->chosen(first);
  panel->accept();
  ASSERT_TRUE(waitUntil([&] { return pane->highlighted() == first; }));
  EXPECT_FALSE(pane->searchOpen());
}

TEST_F(ChatPanelsTest, HeaderAndLayout) {
  ChatPane* pane = open("general");
  EXPECT_TRUE(find<QToolButton>(pane, "search-open")->isVisible());
  EXPECT_EQ(find<QToolButton>(pane, "search-open")->toolTip(), "Search this channel (Ctrl+F)");
  // Only the start is compared, so the title may carry more after the channel's name.
  EXPECT_TRUE(find<QLabel>(pane, "chat-title")->text().startsWith(QStringLiteral("# general")));
  EXPECT_EQ(find<QLabel>(pane, "typing-line")->height(), 18);
  EXPECT_EQ(pane->composer()->edit()->hint(), "Message #general");
  // During an edit the attach button goes and the row carries the mark.
  session_.post(pane->channel(), "demo", "to edit");
  ASSERT_TRUE(waitUntil([&] {
    pane->flush();
    return session_.controller().worldModel().world()->logs.find(pane->channel())->messages.back().content == "to edit";
  }));
  // The id comes from the world as it is after the wait, when the posted message is the last in
  // the log.
  pane->startEdit(session_.controller().worldModel().world()->logs.find(pane->channel())->messages.back().id);
  settle();
  EXPECT_FALSE(find<QToolButton>(pane, "attach")->isVisible());
  EXPECT_TRUE(pane->list()->target(QStringLiteral("editing-row")));
  EXPECT_TRUE(find<QWidget>(pane, "edit-banner")->isVisible());
  // Ends the edit, so that the hint checked next is the one the composer shows outside an edit.
  pane->escape();

  // While the link reconnects the hint says so.
  session_.server().control("drop", {{"user", "demo"}});
  ASSERT_TRUE(waitUntil([&] { return pane->composer()->edit()->hint() == "Waiting for the server…"; }));

}

TEST_F(ChatPanelsTest, AnEmptyChannelWelcomes) {
  const auto made =
      finish(session_.controller().apiOrOffline().createChannel("quiet", proto::ChannelKind::text));
  // The reply to the request and the channel's appearance in the local world are separate events,
  // and the pane is opened only after both.
  ASSERT_TRUE(waitUntil([&] { return session_.channelId("quiet") == made.id; }));
  ChatPane* pane = session_.open(made.id);
  ASSERT_TRUE(waitUntil([&] {
    const auto* log = session_.controller().worldModel().world()->logs.find(made.id);
    // The log may not exist at first, hence the null test. Loaded alone is not enough: the request
    // must also have left the list of running loads before the pane can tell an empty channel from
    // one still loading.
    return log && log->loaded && !session_.controller().historyLoads().count({made.id, false});
  }));
  settle();
  EXPECT_TRUE(pane->list()->target(QStringLiteral("chat-empty")));
  // The start line belongs above a history that has messages; with none the welcome takes its
  // place, and the two must not show together.
  EXPECT_FALSE(pane->list()->target(QStringLiteral("chat-start")));
}

}  // namespace
}  // namespace orvel::ui::chat
