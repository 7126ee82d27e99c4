// The package updater of phone builds against the HTTPS stand-in, with the installer layer of
// this desktop: the phone manifest, the verified download handed over, each answer's sentence,
// the package kept until the installer has read it, and the clean-up at start.

#include "app/update/apk_updater.hpp"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "app/net/tests/stand_in.hpp"
#include "app/platform/fake_clock.hpp"
#include "app/update/tests/https_stand_in.hpp"
#include "app/update/tests/update_fixtures.hpp"

namespace orvel::update {
namespace {

using net::testing::finish;
using net::testing::waitUntil;
namespace fs = std::filesystem;

// The pattern starts 11, 48, 85 and repeats after 253 bytes, so a piece of a common buffer size,
// such as 4096 bytes, that is lost or repeated shows up in the comparison.
std::string package(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 37 + 11) % 253);
  return out;
}

// A missing folder reads as empty, so callers need not know whether it was ever created. Sorting
// is needed because directory_iterator gives no fixed order; subfolders are listed by name, not
// entered.
std::vector<std::string> filesIn(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code error;
  if (!fs::exists(folder, error)) return out;
  for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// The suite shares one server, while each test gets its own clock and temporary folder. Members
// declared after dir_ are destroyed before it, so the fixture lets go of the installer and updater
// before the folder is removed.
class ApkUpdaterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new testing::HttpsStandIn(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // The phone build's updates with the folder installer, allowed or not.
  std::shared_ptr<UpdateController> updates(std::function<bool()> allowed, fs::path inbox = {}) {
    // Each call replaces installer_ and updater_, so a test that calls this again sees only the
    // latest pair through them.
    installer_ = std::make_shared<platform::FolderPackageInstaller>(
        inbox.empty() ? fs::path(dir_.path().toStdString()) / "inbox" : inbox, std::move(allowed));
    updater_ = std::make_shared<ApkUpdater>(server_->access(), clock_, installer_, downloads());
    return makeApkUpdates(updater_, server_->access(), clock_, "0.188.0",
                          [] { return std::optional<QUrl>(server_->url()); });
  }
  fs::path downloads() const { return fs::path(dir_.path().toStdString()) / "update"; }

  static testing::HttpsStandIn* server_;
  platform::FakeClock clock_;
  QTemporaryDir dir_;
  std::shared_ptr<platform::FolderPackageInstaller> installer_;
  std::shared_ptr<ApkUpdater> updater_;
};

testing::HttpsStandIn* ApkUpdaterTest::server_ = nullptr;

TEST_F(ApkUpdaterTest, ThePhoneManifestsPackageIsDownloadedAndTakenByTheInstaller) {
  const std::string bytes = package(300000);
  // Offered because 0.189.0 is above the 0.188.0 that updates() passes as the client's version.
  server_->serve("ok", bytes, "0.189.0");
  auto controller = updates([] { return true; });
  finish(controller->check());
  ASSERT_TRUE(controller->offered());
  EXPECT_EQ(controller->manifest()->url.path(), "/dl/app/orvel-0.189.0.apk");

  finish(controller->update());
  EXPECT_EQ(controller->error(), std::nullopt);
  EXPECT_EQ(server_->requests(), (std::vector<std::string>{"GET /dl/app/android.json",
                                                           "GET /dl/app/orvel-0.189.0.apk"}));
  // The installer read the whole package before it went: the copy it took is whole.
  const fs::path taken = installer_->inbox() / "orvel-0.189.0.apk";
  // The package goes only after the installer reports that it has read the file, which may come
  // later than the end of update(), so the test waits instead of looking once.
  ASSERT_TRUE(waitUntil([&] { return filesIn(downloads()).empty(); }, 10000))
      << "the package goes once the installer has read it";
  EXPECT_EQ(testing::readFile(taken), bytes);
  EXPECT_EQ(filesIn(installer_->inbox()), std::vector<std::string>{"orvel-0.189.0.apk"});
}

TEST_F(ApkUpdaterTest, EachAnswerOfTheInstallerHasItsSentenceAndLeavesNoPackage) {
  server_->serve("ok", package(5000), "0.189.0");
  struct Case {
    const char* name;
    std::function<bool()> allowed;
    // A plain file in the inbox's place keeps the installer from storing the package there.
    bool inboxIsAFile;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"started", [] { return true; }, false, std::nullopt},
      {"allow first", [] { return false; }, false,
       "Allow Orvel to install apps in the screen that opened, then press Retry."},
      {"failed", [] { return true; }, true, "The update could not be installed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The inbox is new for each case but downloads() is shared, so the wait at the end of a case
    // also gives the next one an empty folder.
    QTemporaryDir own;
    fs::path inbox = fs::path(own.path().toStdString()) / "inbox";
    if (c.inboxIsAFile) testing::writeFile(inbox, "not a folder");
    auto controller = updates(c.allowed, inbox);
    finish(controller->check());
    finish(controller->update());
    EXPECT_EQ(controller->error(), c.error);
    EXPECT_TRUE(waitUntil([&] { return filesIn(downloads()).empty(); }, 10000));
  }
  // After "allow" the user allows it and presses Retry: the package is downloaded again.
  bool allowed = false;
  // `allowed` is captured by reference: setting it later changes the answer of the same installer,
  // and the second update() works without another check().
  auto controller = updates([&] { return allowed; });
  finish(controller->check());
  finish(controller->update());
  ASSERT_TRUE(controller->error());
  allowed = true;
  finish(controller->update());
  EXPECT_EQ(controller->error(), std::nullopt);
}

TEST_F(ApkUpdaterTest, TheCleanUpAtStartTakesOnlyLeftoverPackages) {
  testing::writeFile(downloads() / "orvel-0.187.0.apk", "old");
  testing::writeFile(downloads() / "notes.txt", "keep");
  testing::writeFile(downloads() / "orvel-0.187.0.zip", "keep");
  // A folder with the package ending: the name alone must not be enough for removal.
  fs::create_directories(downloads() / "sub.apk");
  // The result is dropped and nothing is awaited, so the clean-up has to be finished when
  // updates() returns.
  updates([] { return true; });
  EXPECT_EQ(filesIn(downloads()),
            (std::vector<std::string>{"notes.txt", "orvel-0.187.0.zip", "sub.apk"}));
  EXPECT_EQ(toString(ApkInstall::allowFirst), std::string("allowFirst"));
}

}  // namespace
}  // namespace orvel::update
