#pragma once

// A private X server for a test: Xvfb with RandR on a display number it picks itself, ended
// when the object goes.

#include <memory>
#include <string>
#include <vector>

#include "media/x11/testing/child_process.hpp"

namespace orvel::media::x11::testing {

class XvfbServer {
 public:
  // Throws std::runtime_error when the server does not come up within a few seconds.
  // `extraArguments` go to the server as they are ("-extension", "Composite" turns one off).
  explicit XvfbServer(int width = 1920, int height = 1080,
                      std::vector<std::string> extraArguments = {});
  ~XvfbServer();

  // ":N", for DISPLAY.
  const std::string& display() const { return display_; }

 private:
  std::unique_ptr<ChildProcess> process_;
  std::string display_;
};

}  // namespace orvel::media::x11::testing
