/*
 * Plays the user on an X server for tests. The constructor connects and reads the root window and
 * the keyboard layout, which key() then uses to turn a settings code into a keycode. Input, focus
 * and property requests each end in sync(), so the server has handled them when the method
 * returns.
 */
#include "native/tests/fake_input.hpp"

#include <xcb/xtest.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace orvel::native::testing {

FakeInput::FakeInput(const std::string& display) {
  conn_ = xcb_connect(display.c_str(), nullptr);
  // xcb_connect returns an object even on failure, and it still has to be disconnected.
  if (xcb_connection_has_error(conn_)) {
    xcb_disconnect(conn_);
    throw std::runtime_error("no X server at " + display);
  }
  root_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
  layout_ = KeyLayout::read(conn_);
  if (!layout_) throw std::runtime_error("no keyboard layout on " + display);
}

FakeInput::~FakeInput() {
  xcb_disconnect(conn_);
}

void FakeInput::sync() {
  // The focus itself is of no interest: the server answers requests in order, so this reply proves
  // the earlier ones were handled.
  std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
}

void FakeInput::key(std::uint16_t vk, bool down) {
  const auto keycode = layout_->keycodeOf(vk);
  if (!keycode) throw std::runtime_error("no key for code " + std::to_string(vk));
  xcb_test_fake_input(conn_, down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, static_cast<std::uint8_t>(*keycode),
                      XCB_CURRENT_TIME, root_, 0, 0, 0);
  sync();
}

void FakeInput::tap(std::uint16_t vk) {
  key(vk, true);
  key(vk, false);
}

void FakeInput::button(std::uint8_t number, bool down) {
  xcb_test_fake_input(conn_, down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, number, XCB_CURRENT_TIME, root_,
                      0, 0, 0);
  sync();
}

void FakeInput::focus(xcb_window_t window) {
  xcb_set_input_focus(conn_, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
  sync();
}

void FakeInput::activate(xcb_window_t window) {
  constexpr const char* name = "_NET_ACTIVE_WINDOW";
  // The 0 lets the server create the atom when no window manager has done so.
  auto* reply = xcb_intern_atom_reply(conn_, xcb_intern_atom(conn_, 0, std::strlen(name), name), nullptr);
  if (!reply) throw std::runtime_error("no atom");
  xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, root_, reply->atom, XCB_ATOM_WINDOW, 32, 1, &window);
  std::free(reply);
  sync();
}

}  // namespace orvel::native::testing
