// Screenshots of the update banner over the home view under the detailed-logs strip, and of the
// problem report dialog: view_shots <folder>. Run under Xvfb to look at them.

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPlainTextEdit>
#include <QScreen>
#include <QTemporaryDir>
#include <QTimer>
#include <QVBoxLayout>

#include "app/platform/fake_clock.hpp"
#include "app/ui/diag/report_problem_dialog.hpp"
#include "app/ui/theme/fonts.hpp"
#include "app/ui/theme/theme.hpp"
#include "app/ui/update/update_banner.hpp"

using namespace orvel;

// Sets up real controllers with canned data, lays out the window, then takes three pictures from
// chained timers and quits.
int main(int argc, char** argv) {
  QApplication app(argc, argv);
  ui::theme::loadFonts();
  ui::theme::Theme::current().apply();
  const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QDir::currentPath();
  // Nothing here advances this clock, so work timed on it stands still while the pictures are
  // taken.
  platform::FakeClock clock;
  QTemporaryDir tmp;
  settings::AppSettings settings;
  auto store = std::make_shared<diag::FileDetailedLogStore>(tmp.path().toStdString(), clock,
                                                            [] { return std::chrono::system_clock::now(); });
  diag::DetailedLogs::Deps deps;
  deps.io.store = store;
  deps.io.setSwitch = [](bool) {};
  // The lambdas hold settings by reference, so it is declared before logs and outlives it.
  deps.settings = [&settings] { return settings; };
  deps.updateSettings = [&settings](settings::AppSettings s) { settings = std::move(s); };
  deps.clock = &clock;
  deps.wallNow = [] { return std::chrono::system_clock::now(); };
  diag::DetailedLogs logs(std::move(deps));
  logs.turnOn();
  // Coming after turnOn(), this puts the strip in its "asked by your server" form. Thirty hours
  // ahead is on another date, so the longer text with the date is shown.
  logs.serverSays({std::chrono::duration_cast<std::chrono::milliseconds>(
                       (std::chrono::system_clock::now() + std::chrono::hours(30)).time_since_epoch())
                       .count()});

  update::AppManifest manifest{"0.189.0", QUrl("https://orvel.example/dl/app/orvel-0.189.0.zip"),
                               "ab", 1, "2026-12-17",
                               {"Faster start on slow disks", "The microphone check hears quiet voices",
                                "Streams keep their place after a reconnect"}};
  // The check returns the canned manifest and the download finishes without doing anything, so no
  // network is used.
  update::UpdateController updates(
      "0.188.0",
      [manifest]() -> QCoro::Task<std::optional<update::AppManifest>> {
        std::optional<update::AppManifest> copy = manifest;
        co_return copy;
      },
      [](update::AppManifest, update::UpdateController::Progress) -> QCoro::Task<> { co_return; },
      clock);
  updates.check();

  // Declared after logs and updates so that the window and the widgets in it are destroyed first.
  QWidget window;
  window.setWindowTitle(QStringLiteral("Orvel"));
  window.setProperty("surface", "page");
  window.setAttribute(Qt::WA_StyledBackground);
  auto* column = new QVBoxLayout(&window);
  column->setContentsMargins(0, 0, 0, 0);
  auto* home = new QLabel(QStringLiteral("(home view)"));
  home->setAlignment(Qt::AlignCenter);
  // The home view holds the focus, as the app's does, not the strip's first button.
  home->setFocusPolicy(Qt::StrongFocus);
  auto* area = new ui::update::UpdateBannerArea(&updates, home, std::nullopt, nullptr);
  column->addWidget(new ui::diag::DetailedLogsStrip(&logs, area));
  window.resize(900, 360);
  window.show();
  home->setFocus();

  // The steps are nested so that each picture is taken after the previous one, and the pauses let
  // the event loop lay out and paint the new size first.
  QTimer::singleShot(300, [&] {
    window.grab().save(out + "/update-banner.png");
    window.resize(480, 360);
    QTimer::singleShot(300, [&] {
      window.grab().save(out + "/update-banner-narrow.png");
      window.resize(900, 360);
      auto* dialog = ui::diag::showReportProblem(&window, logs);
      dialog->findChild<QPlainTextEdit*>(QStringLiteral("report-note"))
          ->setPlainText(QStringLiteral("The stream froze for a few seconds around 10:20."));
      // dialog is captured by value because it is a local of the enclosing lambda, which has
      // returned by the time this one runs. The other names belong to main and can be held by
      // reference.
      QTimer::singleShot(400, [&, dialog] {
        dialog->grab().save(out + "/report-problem.png");
        app.quit();
      });
    });
  });
  return app.exec();
}
