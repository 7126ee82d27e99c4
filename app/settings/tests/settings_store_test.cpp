/*
 * Runs a SettingsStore against real files in a scratch folder and checks both what it returns and
 * what it leaves on disk. A test first plants files, such as current settings, an older config or
 * an obstacle where a file or folder should go, then makes a store, loads or saves, and reads the
 * bytes back. Loading covers the first run, the import from the old config and unusable files;
 * saving covers file modes, the merging of saves that arrive together, and failed writes. The
 * number of writes started tells apart results that look the same on disk.
 */
#include "app/settings/settings_store.hpp"

#include <gtest/gtest.h>
#include <qcoro/qcorofuture.h>

#include "app/log/logging.hpp"
#include "app/settings/tests/test_support.hpp"

namespace orvel::settings {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::run;
using testing::writeFile;

// Gives each test its own folder. Nothing exists below it at first, not even the data folder, so a
// test that plants no files sees a first run.
class Store : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testing::makeTempDir("orvel-settings"); }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path settingsFile() const { return dir_ / "data" / "settings.json"; }
  fs::path badFile() const { return dir_ / "data" / "settings.json.bad"; }
  fs::path oldConfig() const { return dir_ / "home" / ".config" / "orvel" / "config.json"; }
  SettingsStore makeStore() const { return SettingsStore(dir_ / "data", oldConfig()); }

  // Waits for a save's completion on the event loop.
  static void wait(QFuture<void> done) {
    // The future goes in as a parameter, which the coroutine keeps in its own frame; a capture
    // would live only as long as the lambda object. An error held by the future is thrown again by
    // co_await and so comes out of wait.
    run([](QFuture<void> future) -> QCoro::Task<> { co_await future; }(std::move(done)));
  }

  fs::path dir_;
};

TEST_F(Store, FirstRunWithoutOldConfigWritesTheDefaults) {
  auto store = makeStore();
  const auto settings = run(store.load());
  // activityDefaults becomes 1 even without an old config: the marker says that the import was
  // dealt with, not that something was found.
  EXPECT_EQ(settings, AppSettings{}.copyWith({.activityDefaults = 1}));
  const auto text = readFile(settingsFile());
  EXPECT_EQ(text, settingsFileText(settings));
  // These 14 characters fix the layout: a line break after the brace, two spaces of indent and
  // server as the first key. The check below them rules out a line break at the end of the file.
  EXPECT_EQ(text.substr(0, 14), "{\n  \"server\": ");
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(AppSettings::fromJson(Json::parse(text)), settings);
}

TEST_F(Store, FirstRunTakesServerScaleAndActivityFromTheOldConfig) {
  writeFile(oldConfig(),
            R"({"server": "https://old.example", "ui_scale": 1.23, "share_activity": false,
                             "show_activity": "no", "ptt_release_ms": 5})");
  auto store = makeStore();
  const auto settings = run(store.load());
  // The scale 1.23 arrives as 1.25. The text "no" is not a boolean, so showActivity keeps its
  // default, and ptt_release_ms has no effect on the result.
  EXPECT_EQ(settings, AppSettings{}.copyWith({.server = "https://old.example",
                                              .uiScale = 1.25,
                                              .shareActivity = false,
                                              .activityDefaults = 1}));
  EXPECT_EQ(AppSettings::fromJson(Json::parse(readFile(settingsFile()))), settings);
}

TEST_F(Store, OldConfigThatDoesNotFitIsIgnored) {
  for (const char* old : {R"({"server": 5, "ui_scale": "big"})", "[1]", "{not json", "\xff\xfe"}) {
    SCOPED_TRACE(old);
    // Without this, the second round would load the settings.json written by the first and not
    // look at the old config as a first run does.
    fs::remove_all(dir_ / "data");
    writeFile(oldConfig(), old);
    auto store = makeStore();
    EXPECT_EQ(run(store.load()), AppSettings{}.copyWith({.activityDefaults = 1}));
  }
}

TEST_F(Store, UnusableFilesAreKeptAsideAndTheDefaultsUsed) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Each case fails in another way: valid JSON that is not an object, a cut-off text, bytes that
  // are not UTF-8 inside and outside of a string, and 80,000 nested lists, which could exhaust the
  // stack of a reader that calls itself for each level.
  const Case cases[] = {
      {"an array", "[1, 2]"},
      {"cut off in a key", "{\n  \"server\": \"https://a\",\n  \"ui_sc"},
      {"a text", "\"settings\""},
      {"invalid UTF-8 in a text", "{\"server\": \"https://a\xff\"}"},
      {"invalid UTF-8 outside texts", "{\"server\": \"https://a\"}\xc3"},
      {"an overlong encoding", "{\"input_device\": \"\xc0\xaf\"}"},
      {"nested deeper than any reader takes", "{\"server\": [123456789012345678901234567890, " +
                                                  std::string(80000, '[') +
                                                  std::string(80000, ']') + "]}"},
  };
  // A copy kept earlier must not block the move: the first round replaces this one, and each later
  // round replaces the copy of the round before.
  writeFile(badFile(), "from an earlier run");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(settingsFile(), c.bytes);
    auto store = makeStore();
    // Plain defaults, without the activityDefaults marker that a first run sets: a broken file
    // does not count as a missing one, so nothing is imported or written.
    EXPECT_EQ(run(store.load()), AppSettings{});
    EXPECT_EQ(readFile(badFile()), c.bytes);
    EXPECT_FALSE(fs::exists(settingsFile()));
    EXPECT_EQ(store.writesStarted(), 0);
  }
  // The next save writes a fresh file and leaves the kept copy alone.
  auto store = makeStore();
  wait(store.save(AppSettings{}.copyWith({.uiScale = 1.1})));
  EXPECT_EQ(AppSettings::fromJson(Json::parse(readFile(settingsFile()))).uiScale, 1.1);
  EXPECT_EQ(readFile(badFile()), cases[std::size(cases) - 1].bytes);
}

// The settings name servers and people: other users of the machine do not read them.
TEST_F(Store, TheFileIsTheOwnersOnly) {
  // A file that already exists keeps its mode when it is opened for writing, so reusing this
  // leftover as it is would carry 0644 over to settings.json.
  writeFile(dir_ / "data" / "settings.json.tmp", "left by a crash");
  fs::permissions(dir_ / "data" / "settings.json.tmp", fs::perms(0644));
  auto store = makeStore();
  wait(store.save(AppSettings{}));
  const auto modeOf = [](const fs::path& path) {
    return static_cast<int>(fs::status(path).permissions() & fs::perms::mask);
  };
  EXPECT_EQ(modeOf(settingsFile()), 0600);
  // writeFile made the first data folder with the usual modes. Only after its removal does the
  // store have to create the folder itself, which is what the check for 0700 needs.
  fs::remove_all(dir_ / "data");
  wait(store.save(AppSettings{}));
  EXPECT_EQ(modeOf(dir_ / "data"), 0700);
  EXPECT_EQ(modeOf(settingsFile()), 0600);
}

TEST_F(Store, FileThatCannotBeReadIsKeptAsideBeforeAnythingReplacesIt) {
  // A folder where the file should be: it cannot be read as a file.
  fs::create_directories(settingsFile());
  writeFile(settingsFile() / "inside", "kept");
  auto store = makeStore();
  EXPECT_EQ(run(store.load()), AppSettings{});
  // The file inside shows that the folder was moved as a whole, not emptied or replaced.
  EXPECT_EQ(readFile(badFile() / "inside"), "kept");
  wait(store.save(AppSettings{}));
  EXPECT_TRUE(fs::is_regular_file(settingsFile()));
  EXPECT_EQ(readFile(badFile() / "inside"), "kept");
}

// With activity_defaults at 1 the old config no longer counts: its show_activity of false is
// passed over and the default true stays.
TEST_F(Store, CompleteFileIsReturnedWithoutAWrite) {
  writeFile(settingsFile(),
            R"({"activity_defaults": 1, "share_activity": false, "ui_scale": 1.3})");
  writeFile(oldConfig(), R"({"show_activity": false})");
  auto store = makeStore();
  const auto settings = run(store.load());
  EXPECT_FALSE(settings.shareActivity);
  EXPECT_TRUE(settings.showActivity);
  EXPECT_EQ(settings.uiScale, 1.3);
  EXPECT_EQ(store.writesStarted(), 0);
}

// A settings file without the marker takes only the activity switches from the old config. The old
// server is ignored here, although a first run would take it. The one write stores the marker, so
// the next load does not import again.
TEST_F(Store, ActivitySwitchesAreTakenOverOnce) {
  writeFile(settingsFile(), "{}");
  writeFile(oldConfig(), R"({"server": "https://old.example", "show_activity": false})");
  auto store = makeStore();
  const auto settings = run(store.load());
  EXPECT_EQ(settings, AppSettings{}.copyWith({.showActivity = false, .activityDefaults = 1}));
  EXPECT_EQ(store.writesStarted(), 1);
  const auto written = Json::parse(readFile(settingsFile()));
  EXPECT_EQ(written["activity_defaults"], 1);
  EXPECT_EQ(written["server"], std::string(kDefaultServer));
}

TEST_F(Store, ActivityImportThatCannotBeSavedIsUsedAndTriedAgainNextTime) {
  writeFile(settingsFile(), R"({"ui_scale": 1.4})");
  writeFile(oldConfig(), R"({"share_activity": false})");
  // A folder where the temporary file goes makes every write fail.
  fs::create_directories(dir_ / "data" / "settings.json.tmp");
  std::vector<std::string> warnings;
  // The callback holds a reference to the local list, so it is unsubscribed right after the load,
  // before the list can go out of scope.
  const int subscription = log::subscribeRecords([&](const log::LogRecord& record) {
    if (record.logger == "settings")
      warnings.push_back(std::string(log::levelName(record.level)) + " " + record.message);
  });
  auto store = makeStore();
  const auto settings = run(store.load());
  log::unsubscribeRecords(subscription);
  EXPECT_EQ(settings.uiScale, 1.4);
  EXPECT_FALSE(settings.shareActivity);
  EXPECT_EQ(settings.activityDefaults, 1);
  // The warning names the kind of error only, without the path or the system's message.
  EXPECT_EQ(warnings,
            std::vector<std::string>{"WARNING activity defaults not saved: filesystem_error"});
  // The file is unchanged to the byte and still lacks the marker, which is why the next start
  // tries the import again.
  EXPECT_EQ(readFile(settingsFile()), R"({"ui_scale": 1.4})");
}

TEST_F(Store, SavesArrivingDuringAWriteAreServedByOneWriteOfTheNewest) {
  auto store = makeStore();
  const auto a = AppSettings{}.copyWith({.skippedUpdate = "A"});
  const auto b = AppSettings{}.copyWith({.skippedUpdate = "B"});
  const auto c = AppSettings{}.copyWith({.skippedUpdate = "C"});
  // None of the three saves is waited for here. The first write takes A; B and C arrive meanwhile,
  // C takes the place of B, and the second write serves both.
  auto doneA = store.save(a);
  auto doneB = store.save(b);
  auto doneC = store.save(c);
  wait(doneA);
  wait(doneC);
  // B counts as done although its own content was never written: the newer C on disk covers it.
  EXPECT_TRUE(doneB.isFinished());
  EXPECT_EQ(store.writesStarted(), 2);
  EXPECT_EQ(readFile(settingsFile()), settingsFileText(c));
}

TEST_F(Store, ABurstOfAThousandChangesCostsAtMostTwoWrites) {
  auto store = makeStore();
  std::vector<QFuture<void>> completions;
  AppSettings settings;
  for (int i = 0; i < 1000; ++i) {
    // Both values change from one step to the next, so no save repeats the one before. The last
    // step, 999, gives a release time of 499 and a volume of 0.999, and this is what the file must
    // hold.
    settings = settings.copyWith({.pttReleaseMs = i % 500, .soundsVolume = i / 1000.0});
    completions.push_back(store.save(settings));
  }
  wait(completions.back());
  for (const auto& done : completions) EXPECT_TRUE(done.isFinished());
  EXPECT_LE(store.writesStarted(), 2);
  EXPECT_EQ(readFile(settingsFile()), settingsFileText(settings));
}

TEST_F(Store, FailedWriteFailsItsBatchAndTheNextSaveWritesAgain) {
  // The data folder cannot be made: a file stands in its way.
  writeFile(dir_ / "data", "in the way");
  auto store = makeStore();
  auto failed = store.save(AppSettings{});
  EXPECT_THROW(wait(failed), fs::filesystem_error);
  // The same store is used again once the obstacle is gone, to show that a failure does not leave
  // it stuck in a write that never ends.
  fs::remove(dir_ / "data");
  const auto next = AppSettings{}.copyWith({.statusDnd = true});
  wait(store.save(next));
  EXPECT_EQ(readFile(settingsFile()), settingsFileText(next));
}

// Unlike the activity import, which only warns when its write fails, a first run passes the error
// on to the caller of load.
TEST_F(Store, FirstRunFailsWhenItsResultCannotBeWritten) {
  writeFile(dir_ / "data", "in the way");
  auto store = makeStore();
  EXPECT_THROW(run(store.load()), fs::filesystem_error);
}

}  // namespace
}  // namespace orvel::settings
