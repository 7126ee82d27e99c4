#pragma once

// One window of the test-window program, on a given display.

#include <xcb/xcb.h>

#include <memory>
#include <optional>
#include <string>

#include "media/x11/testing/child_process.hpp"

namespace orvel::media::x11::testing {

// The test-window program built with the tests.
std::string testWindowProgram();

class TestWindow {
 public:
  struct Options {
    std::string title = "Test window";
    int x = 0;
    int y = 0;
    int width = 640;
    int height = 480;
    std::optional<long> pid;  // for _NET_WM_PID; 0 leaves it out; none: the window's own
    std::string colours;      // "RRGGBB,..." stripes; empty: eight default stripes
    std::string type;         // _NET_WM_WINDOW_TYPE suffix, e.g. "UTILITY"
    bool overrideRedirect = false;
    std::string program;  // another copy of the program (e.g. in a game folder)
    int paintHz = 0;      // paints itself this often; 0: only when exposed
    std::string scene;    // "game" or "flash" instead of the stripes
    std::uint32_t seed = 1;
    std::string paintLog;  // where the scene notes when each frame or flash was on the server
  };

  // Throws std::runtime_error when the window is not on the screen within a few seconds.
  TestWindow(const std::string& display, Options options);

  xcb_window_t id() const { return id_; }
  pid_t pid() const { return process_->pid(); }

  // "iconify", "restore", "resize W H", "title TEXT"; true once the window has done it.
  bool command(const std::string& line);
  // How often the window has painted itself so far (with paintHz); none when it did not say.
  std::optional<long> paints();
  // Ends the program and waits for it.
  void close();

 private:
  std::unique_ptr<ChildProcess> process_;
  xcb_window_t id_ = 0;
};

}  // namespace orvel::media::x11::testing
