#pragma once

// Keys and mouse buttons pressed through XTest on a test's X server, by the codes the settings
// hold; every press is synced with the server before it returns.

#include <xcb/xcb.h>

#include <cstdint>
#include <memory>
#include <string>

#include "native/ptt_keys.hpp"

namespace orvel::native::testing {

class FakeInput {
 public:
  // Throws std::runtime_error when the display does not answer.
  explicit FakeInput(const std::string& display);
  ~FakeInput();

  void key(std::uint16_t vk, bool down);
  void tap(std::uint16_t vk);
  void button(std::uint8_t number, bool down);
  // Gives the window the input focus.
  void focus(xcb_window_t window);
  // Marks the window active as a window manager would (_NET_ACTIVE_WINDOW).
  void activate(xcb_window_t window);

  xcb_connection_t* connection() const { return conn_; }
  const KeyLayout& layout() const { return *layout_; }

 private:
  void sync();

  xcb_connection_t* conn_ = nullptr;
  xcb_window_t root_ = 0;
  std::shared_ptr<const KeyLayout> layout_;
};

}  // namespace orvel::native::testing
