/*
 * Checks where the app keeps its data, which folder modes it sets, and how data folders are
 * compared and hashed. Most cases hand in a made-up environment, so the results do not depend on
 * the real HOME. The cases that touch the disk work below a temporary root that the fixture makes
 * and removes around each test.
 */
#include "app/platform/app_paths.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace orvel::platform {
namespace {

namespace fs = std::filesystem;

Environment env(std::map<std::string, std::string> vars) {
  return Environment(std::move(vars));
}

TEST(AppPaths, DefaultDataFolderFromTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::string expected;
  };
  // APPDATA replaces both HOME and its .config step: with the two set, the result is
  // /data/roaming/orvel-app. With neither, the path is relative to the working folder.
  const Case cases[] = {
      {{{"HOME", "/home/ann"}}, "/home/ann/.config/orvel-app"},
      {{{"HOME", "/home/ann"}, {"APPDATA", "/data/roaming"}}, "/data/roaming/orvel-app"},
      {{{"HOME", "/home/ann"}, {"APPDATA", ""}}, "/home/ann/.config/orvel-app"},
      {{{"HOME", ""}}, "./.config/orvel-app"},
      {{}, "./.config/orvel-app"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(defaultAppDataPath(Environment(c.vars)), fs::path(c.expected));
  }
}

TEST(AppPaths, OlderClientConfig) {
  EXPECT_EQ(oldClientConfig(env({{"HOME", "/home/ann"}})),
            fs::path("/home/ann/.config/orvel/config.json"));
  EXPECT_EQ(oldClientConfig(env({{"HOME", "/h"}, {"APPDATA", "/r"}})),
            fs::path("/r/orvel/config.json"));
  EXPECT_EQ(oldClientConfig(Environment()), fs::path("./.config/orvel/config.json"));
}

class DataFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X characters, so the pattern has to be a
    // writable array and not a pointer to a literal.
    char pattern[] = "/tmp/orvel-paths-XXXXXX";
    root_ = mkdtemp(pattern);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(DataFolder, AppDataFromTheVariableIsCreatedWithItsParents) {
  const auto wanted = root_ / "a" / "b";
  const auto dir =
      openAppDataDir(Capabilities::current(), env({{"ORVEL_APP_DATA", wanted.string()}}));
  EXPECT_EQ(dir, wanted);
  EXPECT_TRUE(fs::is_directory(wanted));
}

TEST_F(DataFolder, EmptyVariableMeansTheDefaultFolder) {
  const auto dir = appDataDir(env({{"ORVEL_APP_DATA", ""}, {"HOME", root_.string()}}));
  EXPECT_EQ(dir, root_ / ".config" / "orvel-app");
  EXPECT_TRUE(fs::is_directory(dir));
}

// The data folder holds chat text and server names.
TEST_F(DataFolder, NewFoldersAreTheOwnersOnly) {
  const auto modeOf = [](const fs::path& path) {
    return static_cast<int>(fs::status(path).permissions() & fs::perms::mask);
  };
  // Neither level exists yet, so the mode of the parent "a" is checked as well as that of the
  // folder asked for.
  const auto chosen = root_ / "a" / "b";
  appDataDir(env({{"ORVEL_APP_DATA", chosen.string()}}));
  EXPECT_EQ(modeOf(root_ / "a"), 0700);
  EXPECT_EQ(modeOf(chosen), 0700);

  // A default folder an earlier run left open is closed; a folder the user named is theirs.
  const auto home = root_ / "home";
  fs::create_directories(home / ".config" / "orvel-app");
  // Sets the mode explicitly, because what create_directories leaves depends on the umask of the
  // run.
  fs::permissions(home / ".config" / "orvel-app", fs::perms(0755));
  fs::create_directories(root_ / "mine");
  fs::permissions(root_ / "mine", fs::perms(0755));
  appDataDir(env({{"HOME", home.string()}}));
  appDataDir(env({{"ORVEL_APP_DATA", (root_ / "mine").string()}}));
  EXPECT_EQ(modeOf(home / ".config" / "orvel-app"), 0700);
  EXPECT_EQ(modeOf(root_ / "mine"), 0755);

  // The temporary stream closes at the end of the statement, leaving a plain file. It must be
  // refused both as the folder itself and as a parent of one.
  std::ofstream(root_ / "file") << "x";
  EXPECT_THROW(createPrivateDirectories(root_ / "file"), fs::filesystem_error);
  EXPECT_THROW(createPrivateDirectories(root_ / "file" / "below"), fs::filesystem_error);
}

TEST(AppPaths, FoldersCompareAsTheyAreWithoutTrailingSlashes) {
  EXPECT_TRUE(sameDataDir("/home/ann/.config/orvel-app/", "/home/ann/.config/orvel-app"));
  EXPECT_TRUE(sameDataDir("/srv/data///", "/srv/data"));
  // Case matters on these file systems.
  EXPECT_FALSE(sameDataDir("/Srv/Data", "/srv/data"));
  EXPECT_EQ(dataDirHash("/srv/data/"), dataDirHash("/srv/data"));
  EXPECT_NE(dataDirHash("/Srv/Data"), dataDirHash("/srv/data"));
}

TEST(AppPaths, HashIsSixtyFourBitFnv1aInLowerCaseHex) {
  // The standard's test vectors: the empty text and "a".
  EXPECT_EQ(dataDirHash(""), "cbf29ce484222325");
  EXPECT_EQ(dataDirHash("a"), "af63dc4c8601ec8c");
  // Trailing slashes go before hashing, so a lone slash hashes as the empty text.
  EXPECT_EQ(dataDirHash("/"), dataDirHash(""));
  EXPECT_EQ(dataDirHash("/srv/data").size(), 16u);
}

}  // namespace
}  // namespace orvel::platform
