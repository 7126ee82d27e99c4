#include "helper_main.hpp"

#include <csignal>
#include <cstdio>
#include <thread>

#include "app_pid.hpp"
#include "ipc.hpp"
#include "live/live_session.hpp"
#include "log.hpp"
#include "log/helper_log_bridge.hpp"
#include "named_thread.hpp"
#include "probe/helper_probe.hpp"
#include "sources/source_list.hpp"
#include "startup.hpp"
#include "watch/watch_session.hpp"

namespace orvel::stream {
namespace {

void runLive(std::uint32_t appPid) {
  log_banner();
  auto [inputs, receiver] = makeChannel<LiveInput>();
  spawn_named_thread(
      "live-stdin", [queue = inputs]() mutable { live_stdin_reader(std::move(queue)); },
      "stdin thread");
  watch_app_pid(appPid, [queue = inputs]() mutable {
    queue.send(AppGone{});
    std::this_thread::sleep_for(kAppGoneGrace);
    // Still running: the main thread did not end the process in time.
    log_event(Level::warn, "orvel_stream::live",
              "live: the orderly end took too long after the app left");
    finish_and_exit();
  });
  const LiveEnd end = run_live_session(std::move(receiver), std::move(inputs), appPid);
  report_live_ended(end.reason);
}

}  // namespace

int helper_main(int argc, const char* const* argv) {
  install_log_sink(LogFilter::fromEnvironment());
  // The media library logs through the same sink, filter and format in every mode.
  orvel::client::install_helper_log_bridge();
  // A closed standard output must be a failed write, not the end of the process.
  std::signal(SIGPIPE, SIG_IGN);

  auto parsed = parse_command_line(argc, argv);
  if (auto* status = std::get_if<int>(&parsed)) return *status;
  const Cli& cli = std::get<Cli>(parsed);
  // Display scaling needs no process-wide switch under X11; nothing to set here.

  if (std::holds_alternative<cli::Probe>(cli)) {
    print_probe(orvel::client::probe_for_helper());
  } else if (const auto* sources = std::get_if<cli::Sources>(&cli)) {
    print_source_list(proto::SourceList{build_source_list(sources->appPid)});
  } else if (const auto* live = std::get_if<cli::Live>(&cli)) {
    runLive(live->appPid);
  } else {
    run_watch(std::get<cli::Watch>(cli).appPid);
  }

  if (flush_ipc_output(kFinalFlushLimit)) return 0;
  std::fputs("Error: stdout did not take the last line\n", stderr);
  return 1;
}

}  // namespace orvel::stream
