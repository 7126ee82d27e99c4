// Autostart through the built library's registry operations, which keep the XDG autostart entry.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/native/autostart.hpp"
#include "app/native/native_bridge.hpp"
#include "app/native/ptt_hook.hpp"
#include "app/testing/run_task.hpp"

namespace orvel::native {
namespace {

namespace fs = std::filesystem;
using orvel::testing::run;

// A file that cannot be opened gives an empty string, so the searches on it fail instead of
// throwing.
std::string entryText(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Gives each test a config home of its own, named after the process id so that parallel runs do
// not share an entry. XDG_CONFIG_HOME is set before the library is opened, so whatever the library
// reads from it points into this folder.
class AutostartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    orvel::testing::app();
    home_ = fs::temp_directory_path() / ("orvel-autostart-app-" + std::to_string(::getpid()));
    fs::remove_all(home_);
    ::setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
    // Drops a hook left by an earlier test, since openPttHook would return that one without
    // loading again.
    forgetPttHookForTests();
    ASSERT_TRUE(run(openPttHook(platform::Capabilities::current(),
                                fs::path(ORVEL_NATIVE_LIBRARY).parent_path()))
                    ->available());
    // An executable path with a blank and a "%", which the entry must quote.
    exe_ = home_ / "My Apps" / "100%" / "Orvel";
    fs::create_directories(exe_.parent_path());
    std::ofstream(exe_) << "";
  }
  void TearDown() override {
    forgetPttHookForTests();
    ::unsetenv("XDG_CONFIG_HOME");
    fs::remove_all(home_);
  }
  fs::path entry() const { return home_ / "config" / "autostart" / "Orvel.desktop"; }

  fs::path home_;
  fs::path exe_;
};

TEST_F(AutostartTest, SwitchesRoundTripThroughTheEntry) {
  NativeAutostart autostart(exe_);
  EXPECT_FALSE(run(autostart.enabled()));
  run(autostart.set(true, false));
  EXPECT_EQ(run(autostart.command()), "\"" + exe_.string() + "\"");
  EXPECT_TRUE(run(autostart.enabled()));
  // The desktop entry format gives "%" a special meaning in Exec, so the folder "100%" is stored
  // as "100%%". The command read back above has the single "%" again.
  EXPECT_NE(entryText(entry()).find("Exec=\"" + (home_ / "My Apps" / "100%%" / "Orvel").string() + "\"\n"),
            std::string::npos)
      << entryText(entry());

  run(autostart.set(true, true));
  EXPECT_EQ(run(autostart.command()), "\"" + exe_.string() + "\" --tray");
  EXPECT_NE(entryText(entry()).find("\" --tray\n"), std::string::npos);

  // Switched off in the desktop's own startup settings: not enabled; switching on heals it.
  run(registryWriteBytes(std::string(kApprovalKeyPath), std::string(kValueName),
                         std::optional<Bytes>(Bytes{3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})));
  // The entry itself still holds the command written above, so the answer can change only because
  // of the approval value.
  EXPECT_FALSE(run(autostart.enabled()));
  run(autostart.set(true, true));
  EXPECT_TRUE(run(autostart.enabled()));

  run(autostart.set(false, true));
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_FALSE(run(autostart.enabled()));
}

TEST_F(AutostartTest, HealRewritesAnEntryForAnExecutableThatIsGone) {
  NativeAutostart autostart(exe_);
  const auto write = [&](const std::string& command) {
    run(registryWriteString(std::string(kRunKeyPath), std::string(kValueName), std::optional<std::string>(command)));
  };
  // heal answers whether it wrote the entry: true for the missing one, then false once the entry
  // already matches.
  EXPECT_TRUE(run(autostart.heal(true))) << "no entry yet";
  EXPECT_FALSE(run(autostart.heal(true))) << "already right";

  // The stale command has --tray but the healed one does not: the switch follows the argument of
  // heal, not the old entry.
  write("\"/nowhere/old/Orvel\" --tray");
  EXPECT_TRUE(run(autostart.heal(false)));
  EXPECT_EQ(run(autostart.command()), "\"" + exe_.string() + "\"");

  // Another copy that is still there keeps its entry...
  const fs::path other = home_ / "other" / "Orvel";
  fs::create_directories(other.parent_path());
  // The file has to exist, because heal takes over an entry only when its executable is gone.
  std::ofstream(other) << "";
  write("\"" + other.string() + "\"");
  EXPECT_FALSE(run(autostart.heal(false)));
  EXPECT_EQ(run(autostart.command()), "\"" + other.string() + "\"");
  // ...and one that differs only in letter case is another file here, and gone.
  std::string upper = exe_.string();
  // Turns "Orvel" into "OrveL", a name that no file has on a case-sensitive file system.
  upper.back() = 'L';
  write("\"" + upper + "\"");
  EXPECT_TRUE(run(autostart.heal(false)));
  EXPECT_EQ(run(autostart.command()), "\"" + exe_.string() + "\"");
}

}  // namespace
}  // namespace orvel::native
