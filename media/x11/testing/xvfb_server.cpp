/*
 * Starts Xvfb as a child process and learns its display number through a pipe whose write end the
 * child inherits. The constructor returns only after the number has arrived, so display() is
 * usable from then on.
 */
#include "media/x11/testing/xvfb_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <stdexcept>

namespace orvel::media::x11::testing {

XvfbServer::XvfbServer(int width, int height, std::vector<std::string> extraArguments) {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  ChildProcess::Options options;
  options.argv = {
      "/usr/bin/Xvfb", "-displayfd", std::to_string(ready[1]),
      "-screen",       "0",          std::to_string(width) + "x" + std::to_string(height) + "x24",
      "+extension",    "RANDR",      "-nolisten",
      "tcp",           "-noreset"};
  for (auto& argument : extraArguments) options.argv.push_back(std::move(argument));
  options.pipeStdin = false;
  options.captureStderr = true;
  // The pipe is close-on-exec, so the write end has to be passed on expressly.
  options.keepFd = ready[1];
  process_ = std::make_unique<ChildProcess>(std::move(options));
  ::close(ready[1]);

  // The server writes its display number once it takes connections.
  std::string number;
  for (;;) {
    pollfd fd{ready[0], POLLIN, 0};
    // The 10 s limit starts anew for each byte.
    if (poll(&fd, 1, 10000) <= 0) break;
    char c = 0;
    if (::read(ready[0], &c, 1) != 1 || c == '\n') break;
    number += c;
  }
  ::close(ready[0]);
  if (number.empty()) {
    // Stopped first, as the error text is complete only once the child has ended.
    process_->stop();
    throw std::runtime_error("Xvfb did not start: " + process_->stderrText());
  }
  display_ = ":" + number;
}

XvfbServer::~XvfbServer() {
  process_->stop();
}

}  // namespace orvel::media::x11::testing
