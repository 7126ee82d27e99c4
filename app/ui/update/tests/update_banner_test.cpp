// The update banner and its notes dialog over a real update controller, offscreen; "Later"
// through the real app controller into settings.json.

#include "app/ui/update/update_banner.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/controller/tests/controller_stores.hpp"
#include "app/platform/fake_clock.hpp"
#include "app/ui/theme/fonts.hpp"
#include "app/ui/theme/theme.hpp"
#include "app/update/update_exception.hpp"

namespace orvel::ui::update {
namespace {

// Builds the process's one QApplication on the first call and hands the same one to both fixtures.
// QApplication keeps references to argc and argv, so these are static and outlive it.
QApplication& gui() {
  static int argc = 1;
  static char name[] = "orvel-ui-update-tests";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    auto* made = new QApplication(argc, argv);
    // The app's fonts and style sheet: the layout's widths are the app's own.
    ui::theme::loadFonts();
    // apply() finds the application through QCoreApplication::instance(), so it has to follow the
    // constructor above.
    ui::theme::Theme::current().apply();
    return made;
  }();
  return *app;
}

// Made before any other base or member, which may need the application object.
struct GuiFirst {
  GuiFirst() { gui(); }
};

// Polls in real time, independent of the fake clock. A condition that already holds returns at
// once without running the event loop; otherwise events are processed in slices of up to 10 ms
// until the condition holds or ms have passed.
bool waitFor(const std::function<bool()>& done, int ms = 5000) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

// Searches all descendants by object name and type, hidden ones included; null when there is none.
template <class W>
W* find(QWidget& root, const char* name) {
  return root.findChild<W*>(QString::fromLatin1(name));
}

// An offer newer than the 0.188.0 that the controllers below are given as the running version.
// Tests vary the notes and the date.
AppManifest manifest(std::vector<std::string> notes, std::string date = "2026-12-17") {
  return AppManifest{"0.189.0", QUrl("https://h/dl/app/x.zip"), "ab", 10, std::move(date),
                     std::move(notes)};
}

// Drives a real controller with two fake operations: a check that returns offer_, and an install
// that reports half its progress and then waits on clock_ until the test advances it. GuiFirst
// stands first because bases are built left to right and before the members, and window_ needs the
// application object.
class BannerTest : public GuiFirst, public ::testing::Test {
 protected:
  BannerTest() {
    gui();
    controller_ = std::make_unique<UpdateController>(
        "0.188.0",
        [this]() -> QCoro::Task<std::optional<AppManifest>> {
          // Read when the check runs, so a test changes the next answer by assigning offer_.
          std::optional<AppManifest> copy = offer_;
          co_return copy;
        },
        [this](AppManifest, UpdateController::Progress progress) -> QCoro::Task<> {
          // Counted before the first suspension, so a test can check the count right after a
          // click.
          ++installs_;
          progress(0.5);
          co_await clock_.sleep(platform::Millis(1000));
          // Read after the sleep: what decides the outcome is the value of fail_ when the clock is
          // advanced, not when the button is clicked.
          if (fail_) throw ::orvel::update::UpdateException("The download stopped. Try again later.");
        },
        clock_);
    window_.resize(800, 400);
  }

  // The pass through the event loop lets queued work of the check run before the test looks at the
  // widgets.
  void offer(AppManifest m) {
    offer_ = std::move(m);
    controller_->check();
    QCoreApplication::processEvents();
  }

  platform::FakeClock clock_;
  std::optional<AppManifest> offer_;
  std::unique_ptr<UpdateController> controller_;
  int installs_ = 0;
  bool fail_ = false;
  // Declared last and so destroyed first: the banners inside it go before the controller and the
  // clock they depend on.
  QWidget window_;
};

TEST_F(BannerTest, ShowsTheOfferedVersionWithItsNotesAndButtons) {
  auto* content = new QLabel(QStringLiteral("home"));
  // Nothing is skipped at the start and no skip operation is given. The window has no layout here,
  // so the area is sized by hand.
  auto* area = new UpdateBannerArea(controller_.get(), content, std::nullopt, nullptr, &window_);
  area->resize(800, 400);
  window_.show();
  auto* strip = find<QWidget>(window_, "update-banner");
  ASSERT_TRUE(strip);
  EXPECT_FALSE(strip->isVisible());
  // With the strip hidden the banner takes no height and leaves no gap above the content.
  EXPECT_EQ(area->banner()->sizeHint().height(), 0);

  offer(manifest({}));
  EXPECT_TRUE(strip->isVisible());
  EXPECT_EQ(find<QLabel>(window_, "update-title")->text(), "Orvel 0.189.0 is available");
  EXPECT_FALSE(find<QLabel>(window_, "update-notes-preview")->isVisible());
  EXPECT_FALSE(find<QPushButton>(window_, "update-whats-new")->isVisible());
  EXPECT_TRUE(find<QPushButton>(window_, "update-later")->isVisible());
  EXPECT_EQ(find<QPushButton>(window_, "update-button")->text(), "Update");

  // A second check with a newer version and notes must replace the texts of the banner already on
  // screen.
  offer_ = manifest({"Faster start", "Fixed the mic"});
  offer_->version = "0.190.0";
  controller_->check();
  QCoreApplication::processEvents();
  EXPECT_EQ(find<QLabel>(window_, "update-notes-preview")->text(), "Faster start · Fixed the mic");
  EXPECT_TRUE(find<QPushButton>(window_, "update-whats-new")->isVisible());
  EXPECT_TRUE(area->banner()->wide());
  window_.resize(420, 400);
  area->resize(420, 400);
  // 420 is under the 560 pixels the wide row needs. The change comes through the banner's own
  // resize event, once the area's layout has passed the width on.
  EXPECT_TRUE(waitFor([&] { return !area->banner()->wide(); }));
}

// Inside a window's layout: the wide row must not keep the window from the narrow width.
TEST_F(BannerTest, ANarrowWindowGetsItsWidthAndTheButtonsUnderTheTexts) {
  auto* column = new QVBoxLayout(&window_);
  column->setContentsMargins(0, 0, 0, 0);
  // Created without a parent; addWidget below hands it to the window.
  auto* area = new UpdateBannerArea(controller_.get(), new QLabel(QStringLiteral("home")),
                                    std::nullopt, nullptr);
  column->addWidget(area);
  window_.resize(900, 360);
  window_.show();
  offer(manifest({"Faster start on slow disks", "The microphone check hears quiet voices"}));
  auto* title = find<QLabel>(window_, "update-title");
  auto* later = find<QPushButton>(window_, "update-later");
  // The title and the buttons have different parents, so their positions are compared in window
  // coordinates.
  const auto top = [&](QWidget* w) { return w->mapTo(&window_, QPoint(0, 0)).y(); };
  // The wide row laid out: the buttons beside the texts.
  EXPECT_TRUE(waitFor([&] {
    return area->banner()->wide() && later->isVisible() &&
           top(later) < top(title) + title->height();
  }));
  // The window's minimum follows the banner's.
  EXPECT_TRUE(waitFor([&] {
    return window_.minimumWidth() >= area->banner()->minimumSizeHint().width() &&
           window_.minimumHeight() >= area->banner()->minimumSizeHint().height();
  }));
  // A window cannot shrink below its layout's minimum, so it reaches exactly 480 only if the wide
  // row's minimum is no larger. That is why the minimum is waited for first.
  window_.resize(480, 360);
  EXPECT_TRUE(waitFor([&] {
    return !area->banner()->wide() && top(later) > top(title) + title->height();
  }));
  EXPECT_EQ(window_.width(), 480);
  EXPECT_GE(title->width(), title->fontMetrics().horizontalAdvance(title->text()));  // not cut
  // The right edge of the button, still inside the window.
  EXPECT_LE(later->mapTo(&window_, QPoint(later->width(), 0)).x(), 480);
}

TEST_F(BannerTest, AnInstallShowsItsPercentageThenTheErrorWithRetry) {
  auto* banner = new UpdateBanner(controller_.get(), std::nullopt, nullptr, &window_);
  window_.show();
  offer(manifest({"x"}));
  fail_ = true;
  // click() runs its slots directly and the install runs up to its sleep, so the count and the 50
  // % can be checked without processing events.
  find<QPushButton>(window_, "update-button")->click();
  EXPECT_EQ(installs_, 1);
  auto* progress = find<QLabel>(window_, "update-progress");
  EXPECT_TRUE(progress->isVisible());
  EXPECT_EQ(progress->text(), "Downloading… 50 %");
  EXPECT_FALSE(find<QPushButton>(window_, "update-button")->isVisible());
  // Wakes the install, which then throws; the exception's message is the text expected in the
  // error label.
  clock_.advance(platform::Millis(1000));
  EXPECT_TRUE(waitFor([&] { return !controller_->busy(); }));
  EXPECT_EQ(find<QLabel>(window_, "update-error")->text(), "The download stopped. Try again later.");
  auto* retry = find<QPushButton>(window_, "update-button");
  EXPECT_EQ(retry->text(), "Retry");
  fail_ = false;
  retry->click();
  EXPECT_FALSE(find<QLabel>(window_, "update-error")->isVisible());  // cleared as it starts again
  EXPECT_EQ(installs_, 2);
  clock_.advance(platform::Millis(1000));  // lets the second install end
  // The suspended install uses members of this fixture, so it must finish before they are
  // destroyed.
  EXPECT_TRUE(waitFor([&] { return !controller_->busy(); }));
  (void)banner;
}

TEST_F(BannerTest, TheNotesDialogListsTheNotesAndItsUpdateStartsTheInstall) {
  new UpdateBanner(controller_.get(), std::nullopt, nullptr, &window_);
  window_.show();
  offer(manifest({"One", "Two"}));
  find<QPushButton>(window_, "update-whats-new")->click();
  // The dialog is a child of the banner, so a search from the window reaches it.
  UpdateNotesDialog* dialog = window_.findChild<UpdateNotesDialog*>(QStringLiteral("update-notes"));
  ASSERT_TRUE(dialog);
  EXPECT_EQ(dialog->windowTitle(), "What's new in Orvel 0.189.0");
  EXPECT_EQ(find<QLabel>(*dialog, "update-notes-date")->text(), "2026-12-17");
  EXPECT_EQ(find<QLabel>(*dialog, "update-note-0")->text(), "•  One");
  EXPECT_EQ(find<QLabel>(*dialog, "update-note-1")->text(), "•  Two");
  find<QPushButton>(*dialog, "update-notes-update")->click();
  EXPECT_EQ(installs_, 1);
  // The dialog deletes itself after closing, so it is looked up by name again; the old pointer may
  // dangle by now.
  EXPECT_TRUE(waitFor([&] {
    return !window_.findChild<UpdateNotesDialog*>(QStringLiteral("update-notes"));
  }));

  // Opened directly with a manifest of its own. An empty date must produce no label at all, not an
  // empty one.
  auto* bare = showUpdateNotes(&window_, controller_.get(), manifest({"Only"}, ""));
  EXPECT_FALSE(find<QLabel>(*bare, "update-notes-date"));
  find<QPushButton>(*bare, "update-notes-close")->click();
  // Close just dismisses the dialog: the count is still the one from the first dialog.
  EXPECT_EQ(installs_, 1);
  clock_.advance(platform::Millis(1000));  // lets the install end
  EXPECT_TRUE(waitFor([&] { return !controller_->busy(); }));
}

// The stores, the HTTP client and the temporary directory used below come from ControllerStores.
class LaterTest : public GuiFirst, public orvel::testing::ControllerStores {};

TEST_F(LaterTest, LaterWritesTheSkippedVersionIntoSettingsJsonAndPeriodicChecksKeepItHidden) {
  gui();
  platform::FakeClock clock;
  controller::AppController app(platform::Capabilities::current(), io_, http_, "Debian 12",
                                sessions_, settingsStore_, nullptr, nullptr, clock);
  // Captured by reference in the check, so it is declared before the controller and outlives it.
  std::optional<AppManifest> offer = manifest({});
  UpdateController updates(
      "0.188.0",
      [&offer]() -> QCoro::Task<std::optional<AppManifest>> {
        std::optional<AppManifest> copy = offer;
        co_return copy;
      },
      [](AppManifest, UpdateController::Progress) -> QCoro::Task<> { co_return; }, clock);
  // As the home view does it: the version goes into the settings through the controller.
  const SkipOperation skip = [&app](const std::string& version) {
    settings::AppSettings::With with;
    with.skippedUpdate = version;
    app.updateSettings(app.settings().copyWith(with));
  };
  QWidget window;
  // The window is declared after both controllers and so destroyed before them, along with the
  // banner and its skip operation.
  auto* banner = new UpdateBanner(&updates, app.settings().skippedUpdate, skip, &window);
  window.show();
  updates.check();
  QCoreApplication::processEvents();
  ASSERT_TRUE(find<QWidget>(window, "update-banner")->isVisible());
  find<QPushButton>(window, "update-later")->click();
  EXPECT_FALSE(find<QWidget>(window, "update-banner")->isVisible());
  const QString file = tmp_.path() + "/settings.json";
  // The settings file may be written after the click returns, so it is reopened and read on each
  // try. The lambda streamed after the check runs on failure and puts the file's content into the
  // message.
  EXPECT_TRUE(waitFor([&] {
    QFile f(file);
    return f.open(QIODevice::ReadOnly) && f.readAll().contains("\"skipped_update\": \"0.189.0\"");
  })) << [&] {
    QFile f(file);
    f.open(QIODevice::ReadOnly);
    return f.readAll().toStdString();
  }();
  // The check finds 0.189.0 again, and the skipped version must keep the strip hidden.
  updates.check();
  QCoreApplication::processEvents();
  EXPECT_FALSE(find<QWidget>(window, "update-banner")->isVisible());
  (void)banner;
}

}  // namespace
}  // namespace orvel::ui::update
