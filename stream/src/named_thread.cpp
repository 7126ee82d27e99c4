/*
 * Starts detached threads under a name and ends the process without unwinding; a failed start uses
 * that same exit.
 */
#include "named_thread.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "log.hpp"

namespace orvel::stream {
namespace {

// One string per thread, set before the body runs.
thread_local std::string tFullName;

}  // namespace

std::string kernel_thread_name(std::string_view name) {
  // A shorter name stays whole; "helper-audio-output" becomes "helper-audio-ou". With its
  // terminator the result fits the 16 bytes pthread_setname_np accepts.
  return std::string(name.substr(0, 15));
}

const std::string& current_thread_name() {
  return tFullName;
}

void spawn_named_thread(std::string name, std::function<void()> body, std::string_view fatalText) {
  try {
    // `name` is copied, not moved, because the catch block still needs it.
    std::thread thread([name, body = std::move(body)]() mutable {
      tFullName = name;
      pthread_setname_np(pthread_self(), kernel_thread_name(name).c_str());
      body();
    });
    thread.detach();
  } catch (const std::system_error& error) {
    log_event(Level::error, "orvel_stream", "a thread could not be started",
              {{"thread", name}, {"error", error.what()}});
    std::fprintf(stderr, "Error: %.*s: %s\n", static_cast<int>(fatalText.size()), fatalText.data(),
                 error.what());
    exit_process(1);
  }
}

void exit_process(int status) {
  flush_log();
  std::fflush(stdout);
  std::fflush(stderr);
  // Runs no destructors or exit handlers and need not flush stdio, hence the flushes above.
  std::_Exit(status);
}

}  // namespace orvel::stream
