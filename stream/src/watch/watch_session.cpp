/*
 * Runs the watch command: it waits for a hello on standard input, then follows commands until one
 * ends the watch. A reader thread delivers the first message and the later commands over two
 * channels. The app's process is watched as well and reports its end through the command channel.
 */
#include "watch_session.hpp"

#include <thread>

#include "app_pid.hpp"
#include "ipc.hpp"
#include "log.hpp"
#include "named_thread.hpp"
#include "startup.hpp"

namespace orvel::stream {
namespace {

constexpr const char* kTarget = "orvel_stream::watch";

void writeClosed(std::string reason) {
  send_from_watch(proto::FromWatch{proto::FromWatchClosed{std::move(reason)}});
}

}  // namespace

void run_watch(std::uint32_t appPid) {
  log_banner();
  auto [commands, commandQueue] = makeChannel<WatchCommand>();
  // The sender is copied here, before the reader thread takes the original. AppGone lets the loop
  // below return by itself; the exit after the grace period also covers a main thread still
  // waiting for the first message, where commandQueue is not read.
  watch_app_pid(appPid, [queue = commands]() mutable {
    queue.send(AppGone{});
    std::this_thread::sleep_for(kAppGoneGrace);
    finish_and_exit();
  });

  auto [firstTx, firstRx] = makeChannel<FirstWatchMessage>();
  spawn_named_thread(
      "watch-stdin",
      [firstTx = std::move(firstTx), commands = std::move(commands)]() mutable {
        watch_stdin_reader(std::move(firstTx), std::move(commands));
      },
      "stdin thread");

  // If the channel ends without a message, that counts as "eof".
  auto first = firstRx.recv().value_or(FirstWatchMessage{std::string("eof")});
  firstRx.close();
  // The first message is either a hello or a string saying why none came.
  if (auto* reason = std::get_if<std::string>(&first)) {
    log_event(Level::info, kTarget, "watch: closed before hello", {{"reason", *reason}});
    writeClosed(*reason);
    return;
  }
  const auto& hello = std::get<proto::ToWatchHello>(first);
  log_event(Level::info, kTarget, "watch: hello",
            {{"has_window", hello.window.has_value()},
             {"fullscreen", hello.fullscreen},
             {"show_stats", hello.showStats},
             {"decoder", hello.decoder == proto::StreamDecoder::cpu ? "cpu" : "auto"}});

  // No viewer yet: the app's lines are followed until one of them closes the watch.
  while (auto command = commandQueue.recv()) {
    if (std::holds_alternative<watch_command::Stop>(*command)) {
      writeClosed("stop");
      return;
    }
    if (std::holds_alternative<watch_command::Eof>(*command)) {
      writeClosed("eof");
      return;
    }
    // Returns without a closed message, unlike the two cases above.
    if (std::holds_alternative<AppGone>(*command)) return;
  }
}

}  // namespace orvel::stream
