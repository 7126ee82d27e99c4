// The update controller over check and install operations of the test's own, on the fake clock.

#include "app/update/update_controller.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include "app/platform/fake_clock.hpp"
#include "app/testing/run_task.hpp"
#include "app/update/update_exception.hpp"
#include "proto/json_text.hpp"

namespace orvel::update {
namespace {

AppManifest manifest(std::string version) {
  return AppManifest{version, QUrl("https://orvel.example/dl/app/x.zip"), "ab", 10, "2026-12-17", {}};
}

// Handles what is ready without waiting for more. Several passes let a resumed coroutine post
// further events and have them handled too, while work that sleeps on the fake clock stays
// suspended for the test to look at.
void spin() {
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

// The controller gets answer() as its check and install() as its installer. Both read the fields
// below at the time they run, so a test changes them between steps to script the next result, and
// time passes only when it advances clock_.
class ControllerTest : public ::testing::Test {
 protected:
  ControllerTest() {
    testing::app();
    controller_ = std::make_unique<UpdateController>(
        "0.188.0",
        [this]() -> QCoro::Task<std::optional<AppManifest>> { return answer(); },
        [this](AppManifest m, UpdateController::Progress progress) -> QCoro::Task<> {
          return install(std::move(m), std::move(progress));
        },
        clock_);
  }

  // Counts the call before it can wait or fail, so checks_ includes failed checks. With no delay
  // it finishes without suspending; an empty offer_ means that there is no update to report.
  QCoro::Task<std::optional<AppManifest>> answer() {
    ++checks_;
    if (checkDelay_ > platform::Millis::zero()) co_await clock_.sleep(checkDelay_);
    if (checkFails_) throw std::runtime_error("offline");
    std::optional<AppManifest> copy = offer_;  // this compiler moves from a member named in co_return
    co_return copy;
  }

  // Reports half way and then sleeps, which gives tests a stretch in which the install is visibly
  // running. The outcome is chosen only after the second has passed, and installError_ wins over
  // installCrash_ when both are set.
  QCoro::Task<> install(AppManifest, UpdateController::Progress progress) {
    progress(0.5);
    co_await clock_.sleep(platform::Millis(1000));
    if (installError_) throw UpdateException(*installError_);
    if (installCrash_) throw std::runtime_error("boom");
  }

  platform::FakeClock clock_;
  std::unique_ptr<UpdateController> controller_;
  std::optional<AppManifest> offer_;
  bool checkFails_ = false;
  platform::Millis checkDelay_{0};
  int checks_ = 0;
  std::optional<std::string> installError_;
  bool installCrash_ = false;
};

TEST(UpdateManifest, ReaderTable) {
  // The good manifest shows what the reader tolerates: space and a newline around the version,
  // capitals in the hash, a relative url, an empty date, missing notes and an unknown key.
  const auto good = proto::parseJson(
      R"({"version":" 1.2.3\n","url":"orvel-1.2.3.zip","sha256":"ABCdef","size":12,"date":"","extra":1})");
  const auto m = readManifest(good);
  EXPECT_EQ(m.version, "1.2.3");  // the checked text, also for file names
  EXPECT_EQ(m.sha256, "abcdef");
  EXPECT_EQ(m.size, 12);
  EXPECT_TRUE(m.notes.empty());
  // Several rows break more than one rule, so they also pin the order of the checks. The row with
  // only a url lacks the hash, size and date as well, yet the version is named; the row with text
  // for notes lacks a version, yet the notes are named. A size must be a whole JSON number:
  // neither "12" nor 1.5 passes.
  const std::vector<std::pair<std::string, std::string>> bad{
      {R"([1])", "manifest is not an object"},
      {R"({"notes":[1],"version":"1.2.3"})", "manifest note"},
      {R"({"notes":"x"})", "manifest field \"notes\""},
      {R"({"url":"a"})", "manifest field \"version\""},
      {R"({"version":"1","url":"a","sha256":"b","size":"12","date":""})", "manifest field \"size\""},
      {R"({"version":"1","url":"a","sha256":"b","size":1.5,"date":""})", "manifest field \"size\""},
      {R"({"version":"1","url":"a","sha256":"b","size":1})", "manifest field \"date\""},
      {R"({"version":"1","url":"http://[x","sha256":"b","size":1,"date":""})", "manifest field \"url\""},
  };
  for (const auto& [text, message] : bad) {
    try {
      readManifest(proto::parseJson(text));
      ADD_FAILURE() << text;
    } catch (const ManifestFormatError& e) {
      EXPECT_EQ(std::string(e.what()), message) << text;
    }
  }
}

TEST(UpdateManifest, VersionsCompareByNumbers) {
  // Parts compare as numbers: 0.99.999 is older than 0.188.0 because 99 is less than 188, though
  // as text it would sort after it. Anything but three plain numbers is not newer, and neither is
  // a number too large for an integer type.
  const std::vector<std::tuple<std::string, bool>> cases{
      {"0.188.1", true}, {"0.189.0", true}, {"1.0.0", true}, {" 0.200.0 ", true},
      {"0.188.0", false}, {"0.99.999", false}, {"0.188.1-beta", false}, {"0.188", false},
      {"v0.189.0", false}, {"99999999999999999999999.0.0", false}};
  for (const auto& [version, newer] : cases) EXPECT_EQ(isNewer(version, "0.188.0"), newer) << version;
}

TEST_F(ControllerTest, ChecksOfferNewerVersionsAndOnlyCheckNowMovesTheState) {
  controller_->start();
  // start() checks at once, without waiting for the first interval. It found nothing, and the
  // state stays idle because nobody asked for this check.
  spin();
  EXPECT_EQ(checks_, 1);
  EXPECT_EQ(controller_->state(), UpdateCheck::idle);
  EXPECT_FALSE(controller_->offered());

  offer_ = manifest("0.188.0");
  testing::run(controller_->checkNow());
  EXPECT_EQ(controller_->state(), UpdateCheck::upToDate);
  checkFails_ = true;
  testing::run(controller_->checkNow());
  EXPECT_EQ(controller_->state(), UpdateCheck::failed);
  checkFails_ = false;

  offer_ = manifest("0.189.0");
  clock_.advance(UpdateController::kInterval);  // the periodic check
  spin();
  // One check from start(), two from checkNow() and one from the timer.
  EXPECT_EQ(checks_, 4);
  EXPECT_TRUE(controller_->offered());
  // The offer appears, but the state still tells how the last explicit check ended.
  EXPECT_EQ(controller_->state(), UpdateCheck::failed);

  // "Later" hides it from periodic checks; an explicit check offers it again.
  EXPECT_EQ(controller_->later(), "0.189.0");
  EXPECT_FALSE(controller_->offered());
  clock_.advance(UpdateController::kInterval);
  spin();
  EXPECT_FALSE(controller_->offered());
  testing::run(controller_->checkNow());
  EXPECT_EQ(controller_->state(), UpdateCheck::available);
  EXPECT_TRUE(controller_->offered());
  // Skips 0.189.0 again, so the next offer can only come from its higher version.
  controller_->later();
  // A newer one than the skipped version comes at once.
  offer_ = manifest("0.190.0");
  testing::run(controller_->check());
  EXPECT_TRUE(controller_->offered());
  // No manifest at all gives none, unlike a manifest with the running version, which gave upToDate
  // above.
  offer_.reset();
  testing::run(controller_->checkNow());
  EXPECT_EQ(controller_->state(), UpdateCheck::none);
}

TEST_F(ControllerTest, TheStoredSkippedVersionIsTakenOnce) {
  EXPECT_EQ(controller_->restoreSkipped("0.189.0"), "0.189.0");
  // The first restored value stays: the second call returns 0.189.0 and does not replace it with
  // 0.170.0. The check below then finds exactly the skipped version and offers nothing.
  EXPECT_EQ(controller_->restoreSkipped("0.170.0"), "0.189.0");
  offer_ = manifest("0.189.0");
  testing::run(controller_->check());
  EXPECT_FALSE(controller_->offered());
}

TEST_F(ControllerTest, CheckNowWhileOneRunsDoesNothing) {
  // The delay keeps the first check suspended on the fake clock, so the second call really meets
  // one in progress. It comes back already finished and without asking again.
  checkDelay_ = platform::Millis(500);
  offer_ = manifest("0.189.0");
  auto first = controller_->checkNow();
  auto second = controller_->checkNow();
  EXPECT_TRUE(second.isReady());
  EXPECT_EQ(checks_, 1);
  clock_.advance(platform::Millis(500));
  spin();
  EXPECT_EQ(controller_->state(), UpdateCheck::available);
}

TEST_F(ControllerTest, InstallShowsProgressErrorsAndRetriesWhileChecksStandStill) {
  offer_ = manifest("0.189.0");
  // Puts the offer in place that update() installs.
  testing::run(controller_->check());
  installError_ = "The download was damaged. Try again later.";
  auto installing = controller_->update();
  spin();
  EXPECT_TRUE(controller_->busy());
  EXPECT_EQ(controller_->progress(), 0.5);
  // While it runs: checks answer available without asking, Later and Update are ignored.
  const int asked = checks_;
  testing::run(controller_->checkNow());
  EXPECT_EQ(checks_, asked);
  EXPECT_EQ(controller_->state(), UpdateCheck::available);
  EXPECT_EQ(controller_->later(), std::nullopt);
  // Ends the fake install's sleep, so it throws now. The text of an UpdateException is shown as it
  // is, and the offer stays so that the user can retry.
  clock_.advance(platform::Millis(1000));
  spin();
  EXPECT_FALSE(controller_->busy());
  EXPECT_EQ(controller_->progress(), std::nullopt);
  EXPECT_EQ(controller_->error(), "The download was damaged. Try again later.");
  EXPECT_TRUE(controller_->offered());

  // Must be cleared, or install() would throw it before it gets to the crash.
  installError_.reset();
  installCrash_ = true;
  auto retry = controller_->update();
  spin();
  EXPECT_EQ(controller_->error(), std::nullopt);  // a new install clears it
  clock_.advance(platform::Millis(1000));
  spin();
  // Another exception's own text, here "boom", is not shown; a general message takes its place.
  EXPECT_EQ(controller_->error(), "The update failed. Try again later.");
}

}  // namespace
}  // namespace orvel::update
