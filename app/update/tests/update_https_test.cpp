// The manifest check and the download against the HTTPS stand-in, on loopback in a network
// namespace of this test's own; time limits on the fake clock.

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QTemporaryDir>

#include "app/net/tests/stand_in.hpp"
#include "app/platform/fake_clock.hpp"
#include "app/testing/log_tap.hpp"
#include "app/update/tests/https_stand_in.hpp"
#include "app/update/update_controller.hpp"
#include "app/update/update_exception.hpp"
#include "app/update/updater.hpp"

namespace orvel::update {
namespace {

using net::testing::finish;
using net::testing::waitUntil;

// Byte i is (i * 131 + 7) % 251, so a body starts 7, 138, 18 and repeats only after 251 bytes. The
// content depends on the length alone, which lets a test build the same body again.
std::string bytes(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + 7) % 251);
  return out;
}

// The server is static and shared by the suite's tests, so each test picks its own mode with serve
// before it fetches. The clock is a plain member and thus new for each test, since GoogleTest
// builds a fresh fixture every time.
class UpdateHttpsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new testing::HttpsStandIn(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // Runs the check to its end and keeps its two ways of failing apart: an empty optional for a
  // manifest that was turned down, an exception for a check that broke off.
  std::optional<AppManifest> fetch(QUrl server) {
    return finish(fetchManifest(server_->access(), clock_, std::move(server)));
  }

  static testing::HttpsStandIn* server_;
  platform::FakeClock clock_;
};

testing::HttpsStandIn* UpdateHttpsTest::server_ = nullptr;

TEST_F(UpdateHttpsTest, TheManifestIsTakenOnlyForAnHttpsFileOnTheServersOwnHostAndPort) {
  const std::string file = bytes(1000);
  // Worked out here from the same bytes, as lowercase hex, because the manifest's digest is
  // compared as text.
  const std::string digest =
      QCryptographicHash::hash(QByteArray::fromStdString(file), QCryptographicHash::Sha256)
          .toHex()
          .toStdString();
  server_->serve("ok", file, "0.189.0", {"Faster start", "Fixed the mic"});
  const auto m = fetch(server_->url());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->version, "0.189.0");
  EXPECT_EQ(m->sha256, digest);
  EXPECT_EQ(m->size, 1000);
  EXPECT_EQ(m->notes, (std::vector<std::string>{"Faster start", "Fixed the mic"}));
  EXPECT_EQ(m->url, QUrl(server_->url().toString() + "/dl/app/orvel-0.189.0.zip"));

  // A relative file address has to be resolved against the server, so the expected result is the
  // same absolute URL as before.
  server_->serve("relative_url", file);
  const auto relative = fetch(server_->url());
  ASSERT_TRUE(relative);
  EXPECT_EQ(relative->url, QUrl(server_->url().toString() + "/dl/app/orvel-0.189.0.zip"));

  // All four modes must end in an empty optional; an exception from any of them would end the
  // test. The 500 below is the opposite case and must throw.
  for (const std::string mode : {"manifest_302", "manifest_404", "foreign_port", "http_url"}) {
    server_->serve(mode, file);
    EXPECT_EQ(fetch(server_->url()), std::nullopt) << mode;
  }
  server_->serve("manifest_500", file);
  try {
    fetch(server_->url());
    ADD_FAILURE() << "a 500 was taken";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "manifest status 500");
  }

  // A body far past any manifest is not read to its end.
  {
    // Made before the fetch so that it is in place when the warning is written. The limit is 1024
    // * 1024 = 1048576 bytes, which a 2 MB body passes.
    orvel::testing::LogTap log;
    server_->serve("huge_manifest", file);
    try {
      fetch(server_->url());
      ADD_FAILURE() << "a 2 MB manifest was taken";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), "manifest too large");
    }
    EXPECT_TRUE(log.has("WARNING update: update manifest over 1048576 bytes: not read"));
  }

  // Only the test's own access object trusts the throwaway certificate.
  QNetworkAccessManager untrusting;
  EXPECT_THROW(finish(fetchManifest(untrusting, clock_, server_->url())), std::runtime_error);

  // A server that is not https is never asked.
  server_->serve("ok", file);
  // Only the scheme changes, so host and port still match the server and cannot be the reason for
  // the refusal.
  QUrl plain = server_->url();
  plain.setScheme("http");
  EXPECT_EQ(fetch(plain), std::nullopt);
  // Earlier fetches in this test did reach the server, so the empty list counts on serve having
  // started the list anew.
  EXPECT_TRUE(server_->requests().empty());
}

// Takes one controller through four results in turn. The install operation is an empty coroutine,
// as no step here calls update().
TEST_F(UpdateHttpsTest, ExplicitChecksShowNoneAndFailed) {
  UpdateController controller(
      "0.188.0",
      [this]() { return fetchManifest(server_->access(), clock_, server_->url()); },
      [](AppManifest, UpdateController::Progress) -> QCoro::Task<> { co_return; }, clock_);
  server_->serve("manifest_302", "x");
  finish(controller.checkNow());
  EXPECT_EQ(controller.state(), UpdateCheck::none);
  server_->serve("manifest_500", "x");
  finish(controller.checkNow());
  EXPECT_EQ(controller.state(), UpdateCheck::failed);
  // The offered version equals the running one, and equal is not newer, so this gives upToDate.
  server_->serve("ok", "x", "0.188.0");
  finish(controller.checkNow());
  EXPECT_EQ(controller.state(), UpdateCheck::upToDate);
  // The trailing blank is deliberate: the version must come out as "0.188.1" and still compare as
  // newer than 0.188.0.
  server_->serve("ok", "x", "0.188.1 ");
  finish(controller.checkNow());
  EXPECT_EQ(controller.state(), UpdateCheck::available);
  EXPECT_EQ(controller.manifest()->version, "0.188.1");
}

TEST_F(UpdateHttpsTest, DownloadCases) {
  QTemporaryDir dir;
  const fs::path install(dir.path().toStdString());
  Updater updater(server_->access(), clock_, install, "Orvel", nullptr, 1);
  const std::string file = bytes(300000);
  struct Case {
    std::string mode;
    std::optional<std::string> failure;
  };
  // An empty failure means the file must arrive whole; otherwise the text is the exact message the
  // exception must carry.
  const std::vector<Case> cases{
      {"ok", std::nullopt},
      {"upper_hash", std::nullopt},
      {"slow", std::nullopt},
      {"too_long", "The download was damaged. Try again later."},
      {"too_short", "The download was damaged. Try again later."},
      {"wrong_hash", "The download was damaged. Try again later."},
      {"file_404", "The download failed (404)."},
      {"file_302", "The download failed (302)."},
  };
  for (const auto& c : cases) {
    server_->serve(c.mode, file);
    // Fetched again for each case, so that the manifest belongs to the mode and body just served.
    const auto manifest = finish(fetchManifest(server_->access(), clock_, server_->url()));
    ASSERT_TRUE(manifest) << c.mode;
    std::vector<double> progress;
    const fs::path target = install / ".update" / "0.189.0.zip";
    try {
      const fs::path got = finish(
          updater.download(*manifest, install / ".update", [&](double f) { progress.push_back(f); }),
          30000);
      // Reached only when the download did not throw, so a case that names a failure fails here.
      EXPECT_FALSE(c.failure) << c.mode;
      EXPECT_EQ(got, target);
      EXPECT_EQ(QByteArray::fromStdString(file), [&] {
        QFile f(QString::fromStdString(got.string()));
        f.open(QIODevice::ReadOnly);
        return f.readAll();
      }()) << c.mode;
      ASSERT_FALSE(progress.empty());
      // The last report must be exactly 1.0 and no report may be lower than the one before it;
      // equal neighbours are allowed.
      EXPECT_EQ(progress.back(), 1.0);
      EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
      if (c.mode == "slow") {
        EXPECT_GT(progress.size(), 5u);
      }
    } catch (const UpdateException& e) {
      // If a case that should succeed throws, its message is compared with "(none)" and the test
      // fails instead of passing unnoticed.
      EXPECT_EQ(e.message(), c.failure.value_or("(none)")) << c.mode;
      EXPECT_FALSE(fs::exists(target)) << c.mode;
    }
    // All cases share one target path. Without this, the file left by "slow" would still be there
    // when "too_long" checks that none exists.
    fs::remove_all(install / ".update");
  }
}

// Checks the limit from both sides: still running after 29999 ms, over at 29999 + 1 = 30000 ms.
// The fake clock stands still between the advance calls, so the test does not wait for real
// seconds.
TEST_F(UpdateHttpsTest, AStalledBodyStopsAfterThirtySecondsAndLeavesNoFile) {
  QTemporaryDir dir;
  const fs::path install(dir.path().toStdString());
  Updater updater(server_->access(), clock_, install, "Orvel", nullptr, 1);
  server_->serve("stall", bytes(200000));
  const auto manifest = finish(fetchManifest(server_->access(), clock_, server_->url()));
  ASSERT_TRUE(manifest);
  double seen = 0;
  auto downloading = updater.download(*manifest, install / ".update", [&](double f) { seen = f; });
  // Time may move only once half the body is reported. Advancing earlier could test a wait for the
  // response instead of a stall within the body.
  ASSERT_TRUE(waitUntil([&] { return seen >= 0.5; }));
  clock_.advance(platform::Millis(29999));
  EXPECT_FALSE(downloading.isReady());
  clock_.advance(platform::Millis(1));
  try {
    // The task gives up its exception when it is finished, so the expected failure surfaces here
    // and not at the advance above.
    finish(std::move(downloading));
    ADD_FAILURE() << "a stalled download finished";
  } catch (const UpdateException& e) {
    EXPECT_EQ(e.message(), "The download stopped. Try again later.");
  }
  EXPECT_FALSE(fs::exists(install / ".update" / "0.189.0.zip"));
}

// A staging folder that is a link out of the install: nothing is fetched, nothing written there.
TEST_F(UpdateHttpsTest, AStagingFolderThatLeadsOutOfTheInstallIsNeverUsed) {
  QTemporaryDir dir;
  const fs::path install = fs::path(dir.path().toStdString()) / "orvel";
  // A sibling of the install folder inside the same temporary folder, so it lies outside the
  // install yet is removed with it.
  const fs::path elsewhere = fs::path(dir.path().toStdString()) / "elsewhere";
  fs::create_directories(install);
  fs::create_directories(elsewhere);
  fs::create_symlink(elsewhere, install / ".update");
  Updater updater(server_->access(), clock_, install, "Orvel", nullptr, 1);
  server_->serve("ok", bytes(1000));
  // The manifest itself is good, which leaves the linked staging folder as the reason for install
  // to throw.
  const auto manifest = finish(fetchManifest(server_->access(), clock_, server_->url()));
  ASSERT_TRUE(manifest);
  // The manifest fetch above was itself a request. Serving again is what lets the list below be
  // expected empty, so that it shows only what install asked for.
  server_->serve("ok", bytes(1000));
  EXPECT_THROW(finish(updater.install(*manifest, nullptr), 30000), std::runtime_error);
  EXPECT_EQ(server_->requests(), std::vector<std::string>{});
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

}  // namespace
}  // namespace orvel::update
