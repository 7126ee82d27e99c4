/*
 * Starts detached threads whose failure to start ends the process, and holds the one exit path
 * that flushes by hand.
 */
#include "helper/shell/named_thread.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "base/thread_name.hpp"
#include "helper/shell/helper_log.hpp"

namespace orvel::helper::shell {
void spawnNamedThread(std::string name, std::function<void()> body, std::string_view fatalText) {
  try {
    // `name` is copied rather than moved, because the handler below still needs it for the log
    // entry.
    std::thread thread([name, body = std::move(body)]() mutable {
      base::nameThisThread(name);
      body();
    });
    thread.detach();
  } catch (const std::system_error& error) {
    base::logEvent(base::LogLevel::error, "orvel_stream", "a thread could not be started",
              {{"thread", name}, {"error", error.what()}});
    std::fprintf(stderr, "Error: %.*s: %s\n", static_cast<int>(fatalText.size()), fatalText.data(),
                 error.what());
    exitProcess(1);
  }
}

void exitProcess(int status) {
  // std::_Exit runs no destructors or exit handlers and need not flush stdio, so the log and both
  // streams are flushed here first.
  shell::flushLog();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace orvel::helper::shell
