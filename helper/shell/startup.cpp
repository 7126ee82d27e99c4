/*
 * Turns the command line into either the chosen command with its process id or an exit status for
 * the caller. The parser is built first, with each process id bound to a string; parsing then
 * fills those strings, and help, version and errors are printed here rather than by the parser.
 * Only after a clean parse are the strings converted to numbers. The rest makes the version banner
 * and the error texts for threads that sessions start.
 */
#include "helper/shell/startup.hpp"

#include <opus/opus.h>

#include <CLI/CLI.hpp>
#include <charconv>
#include <iostream>

#include "helper/shell/helper_log.hpp"

namespace orvel::helper::shell {
namespace {

std::string versionText() {
  return std::string(kProgramName) + " " + kProgramVersion;
}

// Plain decimal digits only: no sign, no hexadecimal or octal forms, no white space.
std::optional<std::uint32_t> parsePid(const std::string& text) {
  // Ten digits is the length of 4294967295, the largest 32-bit value. Anything longer is refused,
  // even "00000000001", whose value would fit.
  if (text.empty() || text.size() > 10) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Ten digits can still be too large: 4294967296 passes the digit check and is refused here,
  // because from_chars reports it as out of range.
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// CLI11 takes an empty string from a validator as acceptance and any other text as the error
// message.
CLI::Validator pidValidator() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        if (parsePid(text)) return {};
        return "'" + text + "' is not an unsigned 32-bit decimal number";
      },
      "", "APP_PID");
}

// The option keeps a reference to `target`, so that string has to stay in place until parsing is
// over.
CLI::App* addPidCommand(CLI::App& app, const char* name, const char* about, const char* pidHelp,
                        std::string& target) {
  auto* command = app.add_subcommand(name, about);
  command->add_option("--app-pid", target, pidHelp)
      ->required()
      ->type_name("<APP_PID>")
      ->check(pidValidator());
  return command;
}

// The help of `command`, its usage naming the program in front of a subcommand
// ("Usage: orvel-stream live [OPTIONS]"), as the parser's own help request shows it.
std::string helpOf(const CLI::App& app, const CLI::App& command) {
  return &command == &app ? app.help() : command.help(app.get_name());
}

void printUsageOnError(const CLI::App& app, const CLI::ParseError& error) {
  // Without arguments get_subcommands() lists those met while parsing, so an error inside `live`
  // shows the help of `live`, and one before any subcommand shows the program's own.
  const CLI::App* failed = &app;
  for (const auto* sub : app.get_subcommands()) failed = sub;
  std::cerr << "error: " << error.what() << "\n\n" << helpOf(app, *failed);
  std::cerr.flush();
}

}  // namespace

CliCommand::CliCommand() = default;
CliCommand::CliCommand(CliCommand&&) noexcept = default;
CliCommand& CliCommand::operator=(CliCommand&&) noexcept = default;
CliCommand::~CliCommand() = default;

CliCommand cliCommand() {
  CliCommand command;
  command.app = std::make_unique<CLI::App>(kProgramDescription, kProgramName);
  // The strings live on the heap because the options refer to them: moving the CliCommand moves
  // the pointers and leaves the strings where they are.
  command.sourcesPid = std::make_shared<std::string>();
  command.livePid = std::make_shared<std::string>();
  command.watchPid = std::make_shared<std::string>();
  auto& app = *command.app;
  app.set_version_flag("-V,--version", versionText(), "Print version");
  app.set_help_flag("-h,--help", "Print help");
  // Exactly one subcommand is needed; parseCommandLine relies on this when it picks the result.
  app.require_subcommand(1);
  app.add_subcommand("probe", "Print one `Probe` line: the codecs this PC encodes and decodes");
  addPidCommand(app, "sources", "Print one `SourceList` line: what can be captured",
                "The app's process: its own windows are left out", *command.sourcesPid);
  addPidCommand(app, "live", "Send a stream, driven by `ToLive` lines on stdin",
                "The app's process: the helper exits when it is gone", *command.livePid);
  addPidCommand(app, "watch", "Show a stream, driven by `ToWatch` lines on stdin",
                "The app's process: the helper exits when it is gone", *command.watchPid);
  auto* help =
      app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  // Lets `help live` through: "live" is kept as a leftover word for parseCommandLine to look up
  // instead of being an error.
  help->allow_extras();
  return command;
}

std::variant<Cli, int> parseCommandLine(int argc, const char* const* argv) {
  auto command = cliCommand();
  auto& app = *command.app;
  // A bare call gets the full help on standard error and status 2, without the parser's message
  // about a missing subcommand.
  if (argc <= 1) {
    std::cerr << app.help();
    std::cerr.flush();
    return 2;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    std::cout.flush();
    return 0;
  } catch (const CLI::CallForVersion&) {
    std::cout << versionText() << '\n';
    std::cout.flush();
    return 0;
  } catch (const CLI::Success&) {
    return 0;
  } catch (const CLI::ParseError& error) {
    // Only help (above) ends well; the parser's own exit codes do not reach the caller.
    printUsageOnError(app, error);
    return 2;
  }
  if (auto* help = app.get_subcommand("help"); help->parsed()) {
    const auto extras = help->remaining();
    const CLI::App* shown = &app;
    if (!extras.empty()) {
      try {
        // Only the first leftover word is looked up, so `help live x` shows the help of `live`. An
        // unknown name throws, which gives status 2.
        shown = app.get_subcommand(extras.front());
      } catch (const CLI::OptionNotFound&) {
        std::cerr << "error: unknown subcommand '" << extras.front() << "'\n\n" << app.help();
        return 2;
      }
    }
    std::cout << helpOf(app, *shown);
    std::cout.flush();
    return 0;
  }
  if (app.get_subcommand("probe")->parsed()) return Cli{cli::Probe{}};
  if (app.get_subcommand("sources")->parsed()) {
    // The optional holds a value here: the option is required, and its validator has already run
    // parsePid on the same text.
    return Cli{cli::Sources{*parsePid(*command.sourcesPid)}};
  }
  if (app.get_subcommand("live")->parsed()) return Cli{cli::Live{*parsePid(*command.livePid)}};
  // What remains is `watch`, since one subcommand is required and the others were tested above. A
  // new subcommand needs its own test before this line.
  return Cli{cli::Watch{*parsePid(*command.watchPid)}};
}

void logBanner() {
  base::logEvent(base::LogLevel::info, "orvel_stream", versionText(), {{"libopus", opus_get_version_string()}});
}

// The prefix tells which thread the error belongs to, which what() alone would not.
std::string captureEventsThreadError(const std::system_error& error) {
  return std::string("capture events thread: ") + error.what();
}

std::string pumpThreadError(const std::system_error& error) {
  return std::string("pump thread: ") + error.what();
}

}  // namespace orvel::helper::shell
