// An update from the offer to the new process, with the real controller and updater against the
// HTTPS stand-in, in a temporary install folder whose runner is a small program that writes its
// process id and ORVEL_UPDATED_FROM.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>

#include "app/controller/tests/controller_stores.hpp"
#include "app/platform/fake_clock.hpp"
#include "app/update/desktop_updates.hpp"
#include "app/update/swap_journal.hpp"
#include "app/update/tests/https_stand_in.hpp"
#include "app/update/tests/update_fixtures.hpp"

namespace orvel::controller {
namespace {

using namespace update::testing;
using net::testing::finish;
using net::testing::waitUntil;

class UpdateFlowTest : public orvel::testing::ControllerStores {};

TEST_F(UpdateFlowTest, OfferDownloadSwapRestartAndTheNextStartsCleanUp) {
  HttpsStandIn server;
  const fs::path install = fs::path(tmp_.path().toStdString()) / "install";
  writeTree(install, versionOne());

  // Version 2 holds the stub as its runner.
  auto two = versionTwo();
  two["Orvel"] = readFile(ORVEL_RUNNER_STUB);
  const fs::path zip = fs::path(tmp_.path().toStdString()) / "update.zip";
  writeZip(zip, entriesOf(two));
  server.serve("slow", readFile(zip), "0.189.0", {"Faster start"});

  platform::FakeClock clock;
  AppController app(platform::Capabilities::current(), io_, http_, "Debian 12", sessions_,
                    settingsStore_, nullptr, nullptr, clock);
  int quits = 0;
  auto updates = update::makeDesktopUpdates(
      server.access(), clock, install, "Orvel",
      [&quits]() -> QCoro::Task<> {
        ++quits;
        co_return;
      },
      QCoreApplication::applicationPid(), AppController::kClientVersion,
      [&app]() -> std::optional<QUrl> {
        if (const auto& session = app.session()) return session->server;
        return std::nullopt;
      });
  app.setUpdates(updates.controller);
  double most = 0;
  QObject::connect(updates.controller.get(), &update::UpdateController::changed, [&] {
    if (const auto p = updates.controller->progress()) most = std::max(most, *p);
  });

  finish(sessions_.save(settings::Session{server.url(), "demo", "token"}));
  finish(app.start());
  ASSERT_EQ(app.route(), AppRoute::home);
  ASSERT_TRUE(waitUntil([&] { return updates.controller->offered(); }));
  EXPECT_EQ(updates.controller->manifest()->notes, std::vector<std::string>{"Faster start"});

  updates.controller->update();
  ASSERT_TRUE(waitUntil([&] { return quits == 1; }, 20000));
  EXPECT_EQ(most, 1.0);
  EXPECT_EQ(updates.controller->error(), std::nullopt);

  // The new process was started by this one, in the install folder.
  ASSERT_TRUE(waitUntil([&] { return fs::exists(install / "started.txt"); }, 10000));
  const std::string started = readFile(install / "started.txt");
  const auto blank = started.find(' ');
  EXPECT_NE(started.substr(0, blank), std::to_string(QCoreApplication::applicationPid()));
  EXPECT_EQ(started.substr(blank + 1), std::to_string(QCoreApplication::applicationPid()) + "\n");

  // Swapped with old copies, and the journal is done.
  for (const auto& [rel, bytes] : two) EXPECT_EQ(readFile(install / rel), bytes) << rel;
  EXPECT_EQ(readFile(install / "Orvel.old"), versionOne().at("Orvel"));
  EXPECT_EQ(readFile(install / "liborvel_app_native.so.old"), versionOne().at("liborvel_app_native.so"));
  const auto journal =
      update::SwapJournal::parse(readFile(install / ".update" / "swap.json"), install);
  EXPECT_TRUE(journal.done);
  EXPECT_EQ(journal.staged, ".update/0.189.0");

  // The next start's clean-up removes what the swap left, without restarting.
  fs::remove(install / "started.txt");
  update::Updater next(server.access(), clock, install, "Orvel", nullptr, 1);
  bool restarted = false;
  finish(next.cleanup(install, [&restarted]() -> QCoro::Task<> {
    restarted = true;
    co_return;
  }));
  EXPECT_FALSE(restarted);
  EXPECT_FALSE(fs::exists(install / ".update"));
  EXPECT_FALSE(fs::exists(install / "Orvel.old"));
  EXPECT_EQ(treeOf(install), two);
  finish(app.shutdown());
}

}  // namespace
}  // namespace orvel::controller
