// A first start in a fresh home: the data folder from ORVEL_APP_DATA, the day's log file, and
// settings taken over from the older client's config.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/log/logging.hpp"
#include "app/platform/app_paths.hpp"
#include "app/settings/session_store.hpp"
#include "app/settings/settings_store.hpp"
#include "app/settings/tests/test_support.hpp"

namespace orvel::settings {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::run;
using testing::writeFile;

TEST(FirstRun, ImportsTheOlderConfigAndStartsTheDailyLog) {
  const fs::path home = testing::makeTempDir("orvel-home");
  // Nothing has made the nested folder yet, so the start itself has to create it.
  const fs::path data = testing::makeTempDir("orvel-data") / "nested";
  // The variables must be set before the paths are asked for. They belong to the whole process and
  // stay changed after this test.
  setenv("HOME", home.c_str(), 1);
  setenv("ORVEL_APP_DATA", data.c_str(), 1);
  unsetenv("APPDATA");
  writeFile(home / ".config" / "orvel" / "config.json",
            R"({"server": "https://old.example", "ui_scale": 1.23, "share_activity": false})");

  const fs::path dataDir = platform::openAppDataDir(platform::Capabilities::current());
  EXPECT_EQ(dataDir, data);
  log::initLogging(dataDir);
  log::Logger("main").info("Orvel starting");
  SettingsStore store(dataDir, platform::oldClientConfig());
  const auto settings = run(store.load());
  // The flush is waited for before closing, so that the line is in the file when it is read below.
  run(log::flushLogging());
  log::closeLogging();

  const auto written = Json::parse(readFile(data / "settings.json"));
  EXPECT_EQ(written["server"], "https://old.example");
  // Imported values pass the same rules as stored ones: 1.23 becomes the nearest step, 1.25.
  EXPECT_EQ(written["ui_scale"], 1.25);
  // The old config's explicit false survives, although the import also marks the activity defaults
  // as done.
  EXPECT_EQ(written["share_activity"], false);
  EXPECT_EQ(written["show_activity"], true);
  EXPECT_EQ(written["activity_defaults"], 1);
  EXPECT_EQ(AppSettings::fromJson(written), settings);

  std::vector<fs::path> logs;
  for (const auto& entry : fs::directory_iterator(data / "logs")) logs.push_back(entry.path());
  ASSERT_EQ(logs.size(), 1u);
  const auto today = std::chrono::year_month_day(
      std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()));
  EXPECT_EQ(logs[0].filename(), log::dailyLogName(today));
  EXPECT_THAT(logs[0].filename().string(),
              ::testing::MatchesRegex(R"(^orvel-app-[0-9]{4}-[0-9]{2}-[0-9]{2}\.log$)"));
  const auto logText = readFile(logs[0]);
  // Calling back() on an empty string is undefined, so the test must stop here.
  ASSERT_FALSE(logText.empty());
  EXPECT_EQ(logText.back(), '\n');
  // The newline is cut off first, and the pattern spans the whole rest, so the log holds exactly
  // this one entry.
  EXPECT_THAT(logText.substr(0, logText.size() - 1),
              ::testing::MatchesRegex(
                  R"(^[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3} INFO main: Orvel starting$)"));

  // The session key of this folder is its own.
  EXPECT_NE(SessionStore::keyFor(dataDir), "orvel.session");
  // The temporary folder is the parent of data, so that is what gets removed.
  fs::remove_all(home);
  fs::remove_all(data.parent_path());
}

}  // namespace
}  // namespace orvel::settings
