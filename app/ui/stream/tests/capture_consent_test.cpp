// The screen-capture consent offscreen: its texts, and that only the allow button allows.

#include "app/ui/stream/capture_consent.hpp"

#include <gtest/gtest.h>

#include <QDialog>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>

#include "app/ui/theme/tests/ui_testing.hpp"

namespace orvel::ui::stream {
namespace {

using ui::testing::find;

// Asks for consent once for each way of answering, under one shared parent window, and compares
// the coroutine's result with the expected one. The question opens first, the answer goes in
// through the open dialog, and the event loop then turns until the result arrives or two seconds
// pass.
TEST(CaptureConsent, OnlyTheAllowButtonAllows) {
  ui::testing::guiApp();
  QWidget window;
  window.show();
  struct Case {
    const char* name;
    std::function<void(QDialog&)> answer;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"allow", [](QDialog& d) { find<QPushButton>(&d, "capture-consent-allow")->click(); }, true},
      {"deny", [](QDialog& d) { find<QPushButton>(&d, "capture-consent-deny")->click(); }, false},
      {"closed", [](QDialog& d) { d.close(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<bool> allowed;
    // The window and the result are parameters, not captures: the lambda is a temporary, and
    // captures would die with it while the coroutine still waits.
    [](QWidget* parent, std::optional<bool>& out) -> QCoro::Task<> {
      out = co_await askCaptureConsent(parent);
    }(&window, allowed);
    auto* dialog = find<QDialog>(&window, "capture-consent");
    EXPECT_EQ(find<QLabel>(dialog, "capture-consent-title")->text(), "Share your screen?");
    EXPECT_FALSE(allowed);
    c.answer(*dialog);
    QElapsedTimer waited;
    waited.start();
    while (!allowed && waited.elapsed() < 2000) QCoreApplication::processEvents();
    ASSERT_TRUE(allowed);
    EXPECT_EQ(*allowed, c.allowed);
    // Runs any pending deleteLater, so the next round's lookup by name cannot find an old dialog.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

}  // namespace
}  // namespace orvel::ui::stream
