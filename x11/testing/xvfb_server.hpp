#pragma once

// A private X server for a test: Xvfb with RandR on a display number it picks itself, ended
// when the object goes.

#include <memory>
#include <string>

#include "x11/testing/child_process.hpp"

namespace orvel::x11::testing {

class XvfbServer {
 public:
  // Throws std::runtime_error when the server does not come up within a few seconds.
  explicit XvfbServer(int width = 1920, int height = 1080);
  ~XvfbServer();

  // ":N", for DISPLAY.
  const std::string& display() const { return display_; }

 private:
  std::unique_ptr<ChildProcess> process_;
  std::string display_;
};

}  // namespace orvel::x11::testing
