/*
 * Checks that autostart settings addressed by registry key and value name end up in an XDG desktop
 * entry and come back unchanged. The first test covers only the string conversion between a
 * command line and an Exec value. The fixture tests point XDG_CONFIG_HOME at a directory of their
 * own, write through the registry functions or AutostartFile, then compare both the value read
 * back and the raw file text.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "native/autostart_file.hpp"
#include "native/native_runtime.hpp"

namespace orvel::native {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class AutostartFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("orvel-autostart-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A directory left by an earlier process with the same id would break the checks that expect
    // no entry. It is not created again here, so the first registry write has to make the missing
    // directories itself.
    fs::remove_all(dir_);
    ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("XDG_CONFIG_HOME");
    fs::remove_all(dir_);
  }
  fs::path file() const { return dir_ / "autostart" / "Orvel.desktop"; }

  fs::path dir_;
};

TEST(AutostartExec, CommandsSurviveTheDesktopEntryQuoting) {
  // Each pair is a command and its Exec form. Quoting and string escaping each add backslashes: a
  // single backslash in the command is doubled twice and becomes four, while "$" gets one that is
  // doubled to two.
  const std::pair<const char*, const char*> cases[] = {
      {"\"/opt/orvel/Orvel\"", "/opt/orvel/Orvel"},
      {"\"/home/u/My Apps/Orvel\" --tray", "\"/home/u/My Apps/Orvel\" --tray"},
      {"\"/home/u/100%/Orvel\" --tray", "/home/u/100%%/Orvel --tray"},
      {"\"/home/u/a b%/Or$vel\"", "\"/home/u/a b%%/Or\\\\$vel\""},
      {"\"/home/u/back\\slash/Orvel\"", "\"/home/u/back\\\\\\\\slash/Orvel\""},
  };
  for (const auto& [command, exec] : cases) {
    SCOPED_TRACE(command);
    EXPECT_EQ(execOfCommand(command), exec);
    // The way back quotes the program path even where Exec needed no quotes.
    EXPECT_EQ(commandOfExec(exec), command);
  }
  // Field codes of a hand-made entry are not part of the command; "%%" is one "%".
  EXPECT_EQ(commandOfExec("/usr/bin/orvel %U --tray"), "\"/usr/bin/orvel\" --tray");
  // The entry holds \s, the escape for a space, which must be decoded before the arguments are
  // split.
  EXPECT_EQ(commandOfExec("\"/usr/bin/or vel\"\\s--tray"), "\"/usr/bin/or vel\" --tray");
}

TEST_F(AutostartFileTest, RegistryValuesRoundTripThroughTheFile) {
  const std::string run(kRunKey), approval(kApprovalKey), name(kAutostartValue);
  EXPECT_EQ(registryReadString(run, name), std::nullopt);
  EXPECT_EQ(registryReadBytes(approval, name), std::nullopt);

  const std::string command = "\"/tmp/with space/100%/Orvel\" --tray";
  registryWriteString(run, name, command);
  EXPECT_EQ(registryReadString(run, name), command);
  EXPECT_EQ(registryReadBytes(approval, name), std::nullopt);
  const std::string text = readFile(file());
  EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos);
  EXPECT_NE(text.find("Type=Application\n"), std::string::npos);
  EXPECT_NE(text.find("Exec=\"/tmp/with space/100%%/Orvel\" --tray\n"), std::string::npos);

  // The lowest bit of the first byte decides: 3 and 1 mean off, 2 and 0 mean on.
  Bytes disabled(12, 0);
  disabled[0] = 3;
  registryWriteBytes(approval, name, disabled);
  EXPECT_EQ(registryReadBytes(approval, name), disabled);
  EXPECT_NE(readFile(file()).find("Hidden=true\n"), std::string::npos);
  Bytes enabled(12, 0);
  enabled[0] = 2;
  registryWriteBytes(approval, name, enabled);
  EXPECT_EQ(registryReadBytes(approval, name), enabled);
  // Switching on drops the Hidden key altogether instead of writing it as false.
  EXPECT_EQ(readFile(file()).find("Hidden"), std::string::npos);
  // A one-byte odd mark is "off" too.
  registryWriteBytes(approval, name, Bytes{1});
  // Only on or off survives in the file, so the single byte 1 reads back as the twelve-byte form
  // starting with 3.
  EXPECT_EQ(registryReadBytes(approval, name), disabled);

  // Rewriting the command keeps the mark; removing it removes the entry.
  registryWriteString(run, name, std::string("\"/opt/Orvel\""));
  EXPECT_EQ(registryReadBytes(approval, name), disabled);
  registryWriteString(run, name, std::nullopt);
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(registryReadString(run, name), std::nullopt);
  // No entry: a mark has nothing to sit on.
  registryWriteBytes(approval, name, enabled);
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(AutostartFileTest, OtherKeysAndValueNamesFail) {
  EXPECT_THROW(registryReadString("Software\\Other", "Orvel"), Failure);
  EXPECT_THROW(registryReadString(std::string(kRunKey), "Other"), Failure);
  EXPECT_THROW(registryReadBytes(std::string(kRunKey), "Orvel"), Failure);  // not binary
  EXPECT_THROW(registryWriteString(std::string(kApprovalKey), "Orvel", std::string("x")), Failure);
}

TEST_F(AutostartFileTest, KeysOfOthersInTheEntryAreKept) {
  fs::create_directories(file().parent_path());
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // entry is read.
  std::ofstream(file()) << "[Desktop Entry]\nName=Orvel chat\nExec=/old/Orvel\nComment=mine\n\n"
                           "[Desktop Action x]\nExec=other\n";
  AutostartFile entry(file());
  EXPECT_EQ(entry.readRun(), "\"/old/Orvel\"");
  entry.writeRun(std::string("\"/new/Orvel\" --tray"));
  entry.writeApproval(Bytes(12, 0));
  const std::string text = readFile(file());
  EXPECT_NE(text.find("Name=Orvel chat\n"), std::string::npos);
  EXPECT_NE(text.find("Comment=mine\n"), std::string::npos);
  EXPECT_NE(text.find("Exec=/new/Orvel --tray\n"), std::string::npos);
  // The new key joins the end of the first group, before the blank line, and the Exec of the
  // second group stays as it was.
  EXPECT_NE(text.find("X-GNOME-Autostart-enabled=true\n\n[Desktop Action x]\nExec=other\n"),
            std::string::npos)
      << text;
  // Nothing is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(file().parent_path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace orvel::native
