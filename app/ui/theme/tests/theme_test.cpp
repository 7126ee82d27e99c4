// The UI-scale rules and keys, the theme's scale and the desktop's text scale re-applied to open
// windows, the switch's look, the bundled fonts and the painted product mark.

#include "app/ui/theme/switch_button.hpp"
#include "app/ui/theme/theme.hpp"

#include <gtest/gtest.h>

#include <QFontInfo>
#include <QImage>
#include <QLineEdit>
#include <QPainter>
#include <QTemporaryFile>
#include <cmath>

#include "app/controller/settings_controller.hpp"
#include "app/log/logging.hpp"
#include "app/settings/app_settings.hpp"
#include "app/ui/theme/fonts.hpp"
#include "app/ui/theme/product_mark.hpp"
#include "app/ui/theme/tests/ui_testing.hpp"
#include "app/ui/theme/ui_scale.hpp"

namespace orvel::ui::theme {
namespace {

using testing::guiApp;
using testing::pressKey;

TEST(UiScale, SnapStepLabelAndMinimumSize) {
  const double nan = std::nan("");
  const double inf = INFINITY;
  struct Snap {
    double in, out;
  };
  // Scales snap to the nearest 0.05 and stay within 0.8 and 1.5: 1.03 goes up to 1.05, 1.02 down
  // to 1.0. An infinite value gives the default 1.0, not the nearer end.
  for (const auto& c : {Snap{1.03, 1.05}, Snap{1.02, 1.0}, Snap{0.5, 0.8}, Snap{9, 1.5},
                        Snap{nan, 1.0}, Snap{inf, 1.0}, Snap{-inf, 1.0}})
    EXPECT_DOUBLE_EQ(settings::snapScale(c.in), c.out) << c.in;

  struct Step {
    int direction;
    double from, to;
  };
  // Direction 0 resets to 1.0 from anywhere, and a step at either end stays there. The start is
  // snapped before the step: 1.02 counts as 1.0 and NaN as 1.0, so both go up to 1.05.
  for (const auto& c : {Step{1, 1.5, 1.5}, Step{-1, 0.8, 0.8}, Step{0, 1.35, 1.0},
                        Step{1, nan, 1.05}, Step{1, 1.02, 1.05}, Step{-1, 1.0, 0.95}})
    EXPECT_DOUBLE_EQ(controller::stepScale(c.direction, c.from), c.to)
        << c.direction << " from " << c.from;

  EXPECT_EQ(scaleLabel(1.0), "100 %");
  EXPECT_EQ(scaleLabel(0.85), "85 %");
  // An out-of-range scale is labelled as the scale it would become, here the upper end.
  EXPECT_EQ(scaleLabel(2), "150 %");
  EXPECT_EQ(scaleLabel(1.05), "105 %");

  // The base is 720 by 480 times the scale: 1.25 gives 900 by 600.
  EXPECT_EQ(minWindowSize(1.25), QSize(900, 600));
  EXPECT_EQ(minWindowSize(0.8), QSize(576, 384));
  EXPECT_EQ(minWindowSize(1.5), QSize(1080, 720));
  EXPECT_EQ(minWindowSize(1.0), QSize(720, 480));
}

TEST(UiScale, KeyTable) {
  struct Key {
    int key;
    quint32 scan;
    // 0 is a real answer (reset), so a key that is no shortcut needs the separate empty value.
    std::optional<int> direction;
  };
  const Key table[] = {
      {Qt::Key_Equal, 21, 1},
      {Qt::Key_Plus, 21, 1},
      {Qt::Key_Plus, 86, 1},  // keypad
      {Qt::Key_Minus, 20, -1},
      {Qt::Key_Minus, 82, -1},
      {Qt::Key_0, 19, 0},
      {Qt::Key_0, 90, 0},                     // keypad 0
      {Qt::Key_Agrave, kZeroKeyScanCode, 0},  // the 0 key of a French layout
      {Qt::Key_ParenRight, 0, std::nullopt},  // plus and minus by character only
      {Qt::Key_A, 0, std::nullopt},
      {Qt::Key_9, 18, std::nullopt},
  };
  for (const auto& k : table)
    EXPECT_EQ(scaleShortcut(k.key, k.scan), k.direction) << k.key << " scan " << k.scan;
}

// The filter sits on the application, so it sees each key before the focused field does; the empty
// field afterwards proves that a handled key is swallowed.
TEST(UiScale, ShortcutsStepEverywhereWithCtrlOnly) {
  guiApp();
  std::vector<int> steps;
  ScaleShortcuts shortcuts([&](int d) { steps.push_back(d); });
  qApp->installEventFilter(&shortcuts);
  QLineEdit field;
  field.show();
  field.setFocus();

  pressKey(&field, Qt::Key_Equal, Qt::ControlModifier, 21, "=");
  // Shift is allowed beside Ctrl, because many layouts need it to type a plus.
  pressKey(&field, Qt::Key_Plus, Qt::ControlModifier | Qt::ShiftModifier, 21, "+");
  pressKey(&field, Qt::Key_Minus, Qt::ControlModifier, 20, "-");
  pressKey(&field, Qt::Key_Agrave, Qt::ControlModifier, kZeroKeyScanCode, QString(QChar(0xe0)));
  EXPECT_EQ(steps, (std::vector<int>{1, 1, -1, 0}));
  EXPECT_EQ(field.text(), "") << "a handled key reaches no text field";

  steps.clear();
  pressKey(&field, Qt::Key_Equal, Qt::ControlModifier | Qt::AltModifier, 21, "=");
  pressKey(&field, Qt::Key_Equal, Qt::ControlModifier | Qt::MetaModifier, 21, "=");
  pressKey(&field, Qt::Key_Equal, Qt::NoModifier, 21, "=");
  // Were the release counted as well, one keystroke would step twice.
  QKeyEvent release(QEvent::KeyRelease, Qt::Key_Equal, Qt::ControlModifier, 21, 0, 0, "=");
  QCoreApplication::sendEvent(&field, &release);
  EXPECT_TRUE(steps.empty());
  // Only the end of the text is checked, since the unhandled Ctrl+Alt and Ctrl+Meta presses also
  // reach the field and may leave text of their own.
  EXPECT_TRUE(field.text().endsWith("=")) << "a plain = still types";
  qApp->removeEventFilter(&shortcuts);
}

TEST(Theme, AScaleChangeReappliesTheStyleSheetAndTellsTheViews) {
  guiApp();
  Theme& theme = Theme::current();
  // The theme is shared by the whole process, so the test sets a known scale first, and connects
  // its counter only afterwards so that this set-up is not counted.
  theme.setScale(1.0);
  theme.apply();
  EXPECT_TRUE(qApp->styleSheet().contains("font-size: 14px"));
  int told = 0;
  auto connection = QObject::connect(&theme, &Theme::changed, [&] { ++told; });
  theme.setScale(1.5);
  EXPECT_EQ(told, 1);
  EXPECT_EQ(theme.px(14), 21);
  EXPECT_TRUE(qApp->styleSheet().contains("font-size: 21px"));
  EXPECT_EQ(theme.font(12).pixelSize(), 18);
  // 1.52 snaps to 1.5, which is already set, so no second signal goes out.
  theme.setScale(1.52);  // snaps to the same
  EXPECT_EQ(told, 1);
  // Puts the shared scale back for the tests that follow; the counter is then disconnected because
  // it writes to a local variable.
  theme.setScale(1.0);
  QObject::disconnect(connection);
}

TEST(Theme, TheDesktopTextScaleSizesTextOnlyAndStopsAt1_6) {
  guiApp();
  const struct {
    double desktop;
    double counted;
  } cases[] = {{1.0, 1.0}, {1.2, 1.2}, {1.25, 1.25}, {1.6, 1.6}, {2.0, 1.6}, {0.9, 0.9},
               {0.0, 1.0}, {-1.0, 1.0}, {std::nan(""), 1.0}, {INFINITY, 1.0}};
  // Values below 1 are kept (0.9), those above 1.6 are cut to it, and zero, negative or non-finite
  // ones count as 1.0.
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(clampTextScale(c.desktop), c.counted) << c.desktop;
  // The offscreen display reports 96 dots per inch: no change.
  EXPECT_DOUBLE_EQ(desktopTextScale(), 1.0);

  Theme& theme = Theme::current();
  theme.setScale(1.0);
  theme.apply();
  int told = 0;
  auto connection = QObject::connect(&theme, &Theme::changed, [&] { ++told; });
  // The setter applies the same limit itself: 2.0 is stored as 1.6, so 10 px text becomes 16 and
  // 14 px text 22.4, written as 22 in the style sheet.
  theme.setTextScale(2.0);  // as at 192 dots per inch
  EXPECT_EQ(told, 1);
  EXPECT_DOUBLE_EQ(theme.textScale(), 1.6);
  EXPECT_EQ(theme.font(10).pixelSize(), 16) << "text as at 1.6";
  EXPECT_EQ(theme.px(10), 10) << "the layout keeps its size";
  EXPECT_EQ(theme.iconFont(10).pixelSize(), 10) << "icons keep theirs";
  EXPECT_TRUE(qApp->styleSheet().contains("font-size: 22px")) << "14 px text at 1.6";
  // 10 px times 1.5 times 1.6 is 24.
  theme.setScale(1.5);
  EXPECT_EQ(theme.font(10).pixelSize(), 24) << "both scales multiply";
  theme.setTextScale(1.0);
  theme.setScale(1.0);
  EXPECT_EQ(theme.font(10).pixelSize(), 10);
  QObject::disconnect(connection);
}

TEST(Switch, OnIsGreenButADisabledSwitchNeverReadsAsOn) {
  guiApp();
  Theme::current().setScale(1.0);
  struct Case {
    bool checked;
    bool enabled;
    bool green;
  };
  const Case cases[] = {{true, true, true}, {false, true, false}, {true, false, false},
                        {false, false, false}};
  for (const auto& c : cases) {
    SwitchButton button;
    // The button is never shown and has no layout, so it needs its size by hand before it is
    // grabbed.
    button.resize(button.sizeHint());
    button.setChecked(c.checked);
    button.setEnabled(c.enabled);
    const QImage image = button.grab().toImage();
    // The track's middle, between the knob's two places.
    const QColor middle = image.pixelColor(image.width() / 2, image.height() / 2);
    // Margins rather than an exact colour, so blending does not matter. The accent (52, 211, 153)
    // leads red by 159 and blue by 58; the grey track (58, 64, 75) fails both tests.
    const bool green = middle.green() > middle.red() + 60 && middle.green() > middle.blue() + 30;
    EXPECT_EQ(green, c.green) << "checked " << c.checked << ", enabled " << c.enabled << ": "
                              << middle.name().toStdString();
  }
}

TEST(Fonts, TheWordmarkFamilyResolvesToTheBundledVariableFontAtWeight700) {
  guiApp();
  ASSERT_TRUE(loadFonts());
  // QFontInfo reports the family actually resolved, where QFont would just repeat the name asked
  // for.
  const QFontInfo info(QFont(QString::fromLatin1(kWordmarkFamily)));
  EXPECT_TRUE(info.family().startsWith("Space Grotesk")) << info.family().toStdString();
  EXPECT_FALSE(iconFamily().isEmpty());

  Wordmark mark(28, true);
  EXPECT_TRUE(mark.variableFont());
  EXPECT_DOUBLE_EQ(mark.weightDrawn(), 700);
  // Heavier on the weight axis means more ink, not a smeared light cut.
  const auto ink = [](double weight) {
    // Size and letter spacing are the same for both weights, so the ink count differs by the
    // weight alone.
    const QPainterPath path = variableTextPath("Orvel", 40, weight, 0);
    QImage image(200, 60, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.translate(4, 45);
    p.fillPath(path, Qt::black);
    p.end();
    int dark = 0;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x) dark += qAlpha(image.pixel(x, y)) > 128;
    return dark;
  };
  // The integer form of 1.3: the bold cut must cover over 30 % more pixels than the light one.
  EXPECT_GT(ink(700), ink(300) * 13 / 10);
  // The mark, the gap and the text line add up to 28 * 3.35 = 93.8; the cast lowers that to 93,
  // while the size hint rounds up.
  EXPECT_GE(mark.sizeHint().height(), static_cast<int>(28 * (1.85 + 0.35 + 1.15)));
}

TEST(Fonts, AFontThatCannotLoadIsLoggedOnceAndLeavesTheSystemSans) {
  guiApp();
  std::vector<std::string> warnings;
  const int sub = log::subscribeRecords([&](const log::LogRecord& r) {
    if (r.logger == "shell" && r.level == base::LogLevel::warn) warnings.push_back(r.message);
  });
  QTemporaryFile notAFont;
  ASSERT_TRUE(notAFont.open());
  // The text begins with the WOFF2 signature, so the file opens and the failure comes from its
  // contents, unlike the missing file's.
  notAFont.write("wOF2 but nothing of a font");
  // The font is opened by file name, so the bytes have to leave the write buffer first.
  notAFont.flush();
  const QString missing = QStringLiteral(":/fonts/gone.woff2");
  const QString good = QStringLiteral(":/fonts/space-grotesk-latin-ext-wght-normal.woff2");
  const std::string line = "font not loaded, using the system sans: ";
  struct Case {
    const char* what;
    QStringList wordmark;
    QString icons;
    bool wordmarkLoaded;
    std::vector<std::string> logged;
  };
  // Wordmark and icons load separately, so a bad file given to both is logged twice, once for
  // each. In the last case the wordmark skips its missing file and uses the good one, which still
  // leaves one line from each.
  const Case cases[] = {
      {"missing files", {missing}, missing, false, {line + ":/fonts/gone.woff2", line + ":/fonts/gone.woff2"}},
      {"files that are no fonts", {notAFont.fileName()}, notAFont.fileName(), false,
       {line + notAFont.fileName().toStdString(), line + notAFont.fileName().toStdString()}},
      {"one good file of two", {missing, good}, missing, true,
       {line + ":/fonts/gone.woff2", line + ":/fonts/gone.woff2"}},
  };
  for (const auto& c : cases) {
    // Emptied before the set is built, so each case compares only its own warnings.
    warnings.clear();
    FontSet fonts(c.wordmark, c.icons);
    EXPECT_EQ(fonts.wordmarkLoaded(), c.wordmarkLoaded) << c.what;
    EXPECT_FALSE(fonts.iconsLoaded()) << c.what;
    // The icons fall back to the application's sans, not to the first font the system lists.
    EXPECT_EQ(QFontInfo(QFont(fonts.iconFamily())).family(),
              QFontInfo(QApplication::font()).family())
        << c.what;
    // Asked again, the set neither tries nor logs again.
    EXPECT_EQ(fonts.wordmarkLoaded(), c.wordmarkLoaded) << c.what;
    EXPECT_FALSE(fonts.iconsLoaded()) << c.what;
    EXPECT_EQ(warnings, c.logged) << c.what;
  }
  // The subscriber writes to the local vector, so it must go before the vector does.
  log::unsubscribeRecords(sub);
}

TEST(ProductMark, BoltOnAMintSquareStretchedToItsArea) {
  guiApp();
  QImage image(128, 64, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  // A pen unlike the mark's own, so that a missing restore would show.
  painter.setPen(Qt::red);
  paintOrvelMark(painter, QRectF(0, 0, 128, 64));
  EXPECT_EQ(painter.pen().color(), QColor(Qt::red)) << "the painter's state is restored";
  painter.end();
  EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0) << "rounded corner";
  // This is (4, 56) in the design space: inside the rounded corner and left of the bolt, which
  // starts at 16.25.
  EXPECT_EQ(image.pixelColor(8, 56), QColor(0x34, 0xD3, 0x99));
  // The bolt's middle, (32, 32) in the design space, twice as wide here.
  EXPECT_EQ(image.pixelColor(64, 32), QColor(0x0E, 0x10, 0x13));
}

}  // namespace
}  // namespace orvel::ui::theme
