#pragma once

// The helper's command line, its identity and the start-up banner.

#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <variant>

namespace CLI {
class App;
}

namespace orvel::helper::shell {

inline constexpr const char* kProgramName = "orvel-stream";
inline constexpr const char* kProgramVersion = "0.188.0";
inline constexpr const char* kProgramDescription = "Orvel's game stream helper";

namespace cli {
struct Probe {
  friend bool operator==(const Probe&, const Probe&) = default;
};
struct Sources {
  std::uint32_t appPid = 0;
  friend bool operator==(const Sources&, const Sources&) = default;
};
struct Live {
  std::uint32_t appPid = 0;
  friend bool operator==(const Live&, const Live&) = default;
};
struct Watch {
  std::uint32_t appPid = 0;
  friend bool operator==(const Watch&, const Watch&) = default;
};
}  // namespace cli

// The parsed command line: one of the four commands. app pid 0: no app process is known.
using Cli = std::variant<cli::Probe, cli::Sources, cli::Live, cli::Watch>;

// The command-line definition with the text the parsed `--app-pid` values land in.
struct CliCommand {
  std::unique_ptr<CLI::App> app;
  std::shared_ptr<std::string> sourcesPid;
  std::shared_ptr<std::string> livePid;
  std::shared_ptr<std::string> watchPid;
  CliCommand();
  CliCommand(CliCommand&&) noexcept;
  CliCommand& operator=(CliCommand&&) noexcept;
  ~CliCommand();
};
CliCommand cliCommand();

// A command, or the exit status when the parser already answered: 0 after help or version
// (written to standard output), 2 after an error (message and usage on standard error).
std::variant<Cli, int> parseCommandLine(int argc, const char* const* argv);

// INFO "orvel-stream 0.188.0" with the linked Opus library's version.
void logBanner();

std::string captureEventsThreadError(const std::system_error& error);
std::string pumpThreadError(const std::system_error& error);

}  // namespace orvel::helper::shell
