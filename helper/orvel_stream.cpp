#include <csignal>
#include <cstdio>

#include "helper/shell/app_pid.hpp"
#include "helper/shell/ipc.hpp"
#include "helper/live/live_session.hpp"
#include "helper/shell/helper_log.hpp"
#include "helper/shell/named_thread.hpp"
#include "media/helper_probe.hpp"
#include "media/keep_awake.hpp"
#include "helper/sources/source_list.hpp"
#include "helper/shell/startup.hpp"
#include "helper/watch/watch_entry.hpp"

namespace orvel::helper {
namespace {

using namespace shell;

}  // namespace

// The program: logging, command line, the chosen mode, the final flush; the exit status.
int helperMain(int argc, const char* const* argv) {
  shell::installLogSink(LogFilter::fromEnvironment());
  // A closed standard output must be a failed write, not the end of the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Before any thread: the libraries that reach the desktop's bus find it, and start none.
  media::pinSessionBusAddress();

  auto parsed = parseCommandLine(argc, argv);
  if (auto* status = std::get_if<int>(&parsed)) return *status;
  const Cli& cli = std::get<Cli>(parsed);
  // Display scaling needs no process-wide switch under X11; nothing to set here.

  if (std::holds_alternative<cli::Probe>(cli)) {
    printProbe(orvel::media::probeForHelper());
  } else if (const auto* sources = std::get_if<cli::Sources>(&cli)) {
    printSourceList(proto::SourceList{sources::buildSourceList(sources->appPid)});
  } else if (const auto* live = std::get_if<cli::Live>(&cli)) {
    live::runLive(live->appPid);
  } else {
    watch::runWatch(std::get<cli::Watch>(cli).appPid);
  }

  if (flushIpcOutput(kFinalFlushLimit)) return 0;
  std::fputs("Error: stdout did not take the last line\n", stderr);
  return 1;
}

}  // namespace orvel::helper

int main(int argc, char** argv) {
  // Helper threads may still be inside a read or a wait: end without tearing anything down.
  orvel::helper::shell::exitProcess(orvel::helper::helperMain(argc, argv));
}
