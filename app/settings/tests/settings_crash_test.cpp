// A process killed at any moment while it saves leaves a whole settings.json behind.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <random>
#include <set>
#include <thread>

#include "app/settings/tests/save_child_records.hpp"
#include "app/settings/settings_store.hpp"
#include "app/settings/tests/test_support.hpp"

extern char** environ;

namespace orvel::settings {
namespace {

namespace fs = std::filesystem;
using testing::readFile;

// The child saves 1,000 versions; killed at any moment, it leaves a whole file: the one before or
// the one after a write, never a torn one.
TEST(SettingsCrash, KilledAtRandomMomentsItAlwaysLeavesAReadableFile) {
  const fs::path dir_ = testing::makeTempDir("orvel-crash");
  const fs::path oldConfig = dir_ / "no-old-config.json";
  const fs::path data = dir_ / "data";
  fs::create_directories(data);
  const auto initial = AppSettings{}.copyWith({.skippedUpdate = "initial"});
  SettingsStore(data, oldConfig).write(initial);

  std::mt19937 random(20261217);
  std::uniform_int_distribution<int> delayMs(0, 400);
  int completedRuns = 0;
  std::set<std::string> seen;
  for (int round = 0; round < 30; ++round) {
    const std::string child = SETTINGS_SAVE_CHILD;
    const std::string folder = data.string();
    char* argv[] = {const_cast<char*>(child.c_str()), const_cast<char*>(folder.c_str()), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, child.c_str(), nullptr, nullptr, argv, environ), 0);
    // The moment of the kill is what varies; nothing is timed.
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs(random)));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) ++completedRuns;

    const auto text = readFile(data / "settings.json");
    const auto json = Json::parse(text, nullptr, false);
    ASSERT_TRUE(json.is_object()) << "round " << round << ": torn file of " << text.size()
                                  << " bytes";
    const auto version = json.value("skipped_update", std::string());
    seen.insert(version);
    if (version == "initial") {
      EXPECT_EQ(text, settingsFileText(initial));
    } else {
      ASSERT_EQ(version.front(), 'v');
      const int index = std::stoi(version.substr(1));
      EXPECT_EQ(text, settingsFileText(testing::childRecord(index))) << "round " << round;
    }
  }
  // Most rounds end inside the saves, at many different versions.
  EXPECT_LT(completedRuns, 30);
  EXPECT_GT(seen.size(), 5u);
  RecordProperty("completed_runs", completedRuns);
  RecordProperty("distinct_versions", static_cast<int>(seen.size()));
  fs::remove_all(dir_);
}

}  // namespace
}  // namespace orvel::settings
