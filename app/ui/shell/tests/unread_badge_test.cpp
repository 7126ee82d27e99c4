// The unread badge's states, texts and pictures, and the window title.

#include "app/ui/shell/unread_badge.hpp"

#include <gtest/gtest.h>

#include <QPainter>

#include "app/ui/shell/main_window.hpp"
#include "app/ui/theme/tests/ui_testing.hpp"

namespace orvel::ui::shell {
namespace {

TEST(UnreadBadge, StatesTextsAndLabels) {
  struct Case {
    std::int64_t mentions, total;
    const char* state;
    const char* text;
    const char* label;
  };
  const Case table[] = {
      {3, 10, "3", "3", "3 unread mentions"},     {0, 4, "dot", "", "Unread messages"},
      {12, 12, "12", "9+", "12 unread mentions"}, {0, 0, "none", "", ""},
      {1, 1, "1", "1", "1 unread mention"},       {9, 20, "9", "9", "9 unread mentions"},
      {10, 20, "10", "9+", "10 unread mentions"},
  };
  for (const auto& c : table) {
    const UnreadBadge badge = badgeOf(c.mentions, c.total);
    EXPECT_EQ(badge.toString(), c.state) << c.mentions << "/" << c.total;
    EXPECT_EQ(badge.text(), c.text);
    EXPECT_EQ(badge.label(), c.label);
  }
  EXPECT_EQ(windowTitleFor(0), "Orvel");
  EXPECT_EQ(windowTitleFor(3), "(3) Orvel");
}

TEST(UnreadBadge, TrayPictureCarriesTheBadgeInItsLowerRightCorner) {
  testing::guiApp();
  const QImage plain = MainWindow::trayPicture();
  EXPECT_EQ(trayIconWithBadge(plain, UnreadBadge{}), plain);
  const QImage counted = trayIconWithBadge(plain, badgeOf(2, 5));
  ASSERT_EQ(counted.size(), QSize(64, 64));
  // Inside the amber disc but off its digit; the top left is the mark untouched.
  EXPECT_EQ(counted.pixelColor(64 - 4, 64 - 20).rgb(), QColor(0xF5, 0xB9, 0x42).rgb());
  EXPECT_EQ(counted.pixelColor(10, 10).rgb(), plain.pixelColor(10, 10).rgb());
  const QImage dotted = trayIconWithBadge(plain, badgeOf(0, 5));
  const double r = 0.24 * 64;
  EXPECT_EQ(dotted.pixelColor(64 - r, 64 - r).rgb(), QColor(0xE6, 0xE8, 0xEB).rgb());
}

}  // namespace
}  // namespace orvel::ui::shell
