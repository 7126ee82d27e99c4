/*
 * Runs one test window as a child process and talks to it over pipes. The options become
 * command-line arguments, the child answers with "ready" and its window id, and from then on
 * command() and paints() each write one line and read one back. Requests and answers are matched
 * by order alone, so one exchange has to finish before the next starts.
 */
#include "media/x11/testing/test_window.hpp"

#include <stdexcept>

namespace orvel::media::x11::testing {

std::string testWindowProgram() {
  return ORVEL_TESTWIN_PATH;
}

TestWindow::TestWindow(const std::string& display, Options o) {
  ChildProcess::Options options;
  options.argv = {o.program.empty() ? testWindowProgram() : o.program,
                  "--title",
                  o.title,
                  "--x",
                  std::to_string(o.x),
                  "--y",
                  std::to_string(o.y),
                  "--width",
                  std::to_string(o.width),
                  "--height",
                  std::to_string(o.height)};
  // The optional is tested, not its number, so a pid of 0 still reaches the program.
  if (o.pid) options.argv.insert(options.argv.end(), {"--pid", std::to_string(*o.pid)});
  if (!o.colours.empty()) options.argv.insert(options.argv.end(), {"--colours", o.colours});
  if (!o.type.empty()) options.argv.insert(options.argv.end(), {"--type", o.type});
  if (o.overrideRedirect) options.argv.push_back("--override-redirect");
  if (o.paintHz > 0) options.argv.insert(options.argv.end(), {"--paint-hz", std::to_string(o.paintHz)});
  if (!o.scene.empty()) {
    options.argv.insert(options.argv.end(), {"--scene", o.scene, "--seed", std::to_string(o.seed)});
  }
  if (!o.paintLog.empty()) options.argv.insert(options.argv.end(), {"--paint-log", o.paintLog});
  options.env["DISPLAY"] = display;
  process_ = std::make_unique<ChildProcess>(std::move(options));
  const auto line = process_->readLine(std::chrono::seconds(10));
  if (!line || line->rfind("ready ", 0) != 0) {
    throw std::runtime_error("test window did not come up");
  }
  // 6 is the length of "ready "; the rest is a decimal id, so "ready 2097153" gives 2097153.
  id_ = static_cast<xcb_window_t>(std::stoul(line->substr(6)));
}

bool TestWindow::command(const std::string& line) {
  if (!process_->writeLine(line)) return false;
  const auto answer = process_->readLine(std::chrono::seconds(10));
  return answer && *answer == "ok";
}

std::optional<long> TestWindow::paints() {
  if (!process_->writeLine("paints")) return std::nullopt;
  const auto answer = process_->readLine(std::chrono::seconds(10));
  if (!answer || answer->rfind("paints ", 0) != 0) return std::nullopt;
  return std::stol(answer->substr(7));
}

void TestWindow::close() {
  process_->writeLine("exit");
  // End of input follows the request; a program still running after 5 s is left to the
  // ChildProcess destructor.
  process_->closeStdin();
  process_->wait(std::chrono::seconds(5));
}

}  // namespace orvel::media::x11::testing
