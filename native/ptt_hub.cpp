/*
 * Serves a push-to-talk watch and one-shot key captures from one background thread that reads raw
 * X input. Callers store their sinks in the subscriptions under the hub's mutex and start or wake
 * the thread. The thread opens its own X connection, selects the events and announces readiness,
 * then turns presses and releases into keys for the subscriptions to hand out. An eventfd
 * interrupts its poll for new requests and for shutdown. When the connection fails, the thread
 * fails the waiting streams and ends, and the next request starts another.
 */
#include "native/ptt_hub.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xinput.h>
// The XKB header names a field `explicit`, which C++ reserves.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include <cstdlib>
#include <set>

#include "base/thread_name.hpp"

namespace orvel::native {

namespace {

// The genericVk test catches the left and right forms, since 0xA2 folds to 0x11. The generic codes
// and the two Super keys fold to themselves, so they are listed.
bool isModifier(std::uint16_t code) {
  return genericVk(code) != code || code == vk::shift || code == vk::control || code == vk::menu ||
         code == 0x5B || code == 0x5C;
}

// The argument order matters: a setting of 0x11 accepts a pressed 0xA2, but not the reverse.
// Without two key codes, both must be the same mouse button.
bool keyMatches(const PttKey& setting, const PttKey& pressed) {
  const auto* a = std::get_if<PttKeyCode>(&setting);
  const auto* b = std::get_if<PttKeyCode>(&pressed);
  if (a && b) return vkMatches(a->code, b->code);
  return !a && !b && setting.index() == pressed.index();
}

// X numbers the left and right buttons 1 and 3 and the wheel 4 to 7; they give no key, so ordinary
// clicks and scrolling trigger nothing.
std::optional<PttKey> buttonKey(std::uint32_t button) {
  switch (button) {
    case 2:
      return PttKey{PttMiddle{}};
    case 8:
      return PttKey{PttX1{}};
    case 9:
      return PttKey{PttX2{}};
    default:
      return std::nullopt;
  }
}

template <class T>
void failAll(std::vector<StreamSink<T>>& sinks, const std::string& message) {
  for (auto& sink : sinks) sink.fail(message);
  sinks.clear();
}

// Modifier keys held now, by their specific codes.
struct Modifiers {
  // A multiset, since two physical keys can share a code: with Alt_L and Meta_L both on 0xA4,
  // releasing one must leave the other counted.
  std::multiset<std::uint16_t> held;
  bool has(std::uint16_t generic) const {
    for (std::uint16_t code : held)
      if (genericVk(code) == generic) return true;
    return false;
  }
};

}  // namespace

struct KeyHub::Subscriptions {
  struct Watch {
    std::optional<PttKey> key;
    std::vector<PttBinding> bindings;
    StreamSink<PttEvent> sink;
    bool readySent = false;
    bool held = false;
  };
  std::optional<Watch> watch;
  std::vector<StreamSink<PttKey>> captures;
  std::vector<StreamSink<PttShortcut>> shortcutCaptures;
  bool ready = false;  // the events are selected on the current connection

  bool empty() const { return !watch && captures.empty() && shortcutCaptures.empty(); }

  // The watch gets the failure as an item and then a normal end, while captures get a stream
  // failure.
  void failEverything(const std::string& message) {
    if (watch) {
      watch->sink.item(PttFailed{message});
      watch->sink.end();
      watch.reset();
    }
    failAll(captures, message);
    failAll(shortcutCaptures, message);
  }

  // Called both when the connection becomes ready and when the thread wakes for a new watch;
  // whichever comes last sends the event, once per watch. A key already down by then is not
  // reported: its release finds held false and is dropped.
  void sendReady() {
    if (!ready || !watch || watch->readySent) return;
    watch->readySent = true;
    watch->held = false;
    watch->sink.item(PttReady{});
  }

  // Runs on the hub's thread with the lock held. The watch sees presses and releases, captures
  // only presses. A modifier being pressed is already in mods.
  void dispatch(const PttKey& key, bool modifier, bool down, const Modifiers& mods) {
    if (watch && !watch->sink.open()) watch.reset();
    if (watch) {
      if (watch->key && keyMatches(*watch->key, key) && watch->held != down) {
        watch->held = down;
        watch->sink.item(PttHeld{down});
      }
      if (down) {
        for (const PttBinding& b : watch->bindings) {
          if (!keyMatches(b.shortcut.key, key)) continue;
          // The three modifiers must match exactly: with Ctrl and Shift held, K does not trigger a
          // Ctrl+K binding. Super is not compared.
          if (b.shortcut.ctrl != mods.has(vk::control) || b.shortcut.shift != mods.has(vk::shift) ||
              b.shortcut.alt != mods.has(vk::menu))
            continue;
          watch->sink.item(PttShortcutPressed{b.action});
        }
      }
    }
    if (!down) return;
    // The same press answers all waiting captures, and a modifier alone is enough.
    for (auto& sink : captures) {
      sink.item(key);
      sink.end();
    }
    captures.clear();
    // Pressing Ctrl leaves the shortcut captures waiting; K after it yields K with ctrl set.
    if (modifier) return;
    for (auto& sink : shortcutCaptures) {
      sink.item(PttShortcut{key, mods.has(vk::control), mods.has(vk::shift), mods.has(vk::menu)});
      sink.end();
    }
    shortcutCaptures.clear();
  }
};

KeyHub& KeyHub::instance() {
  static KeyHub hub;
  return hub;
}

KeyHub::KeyHub() : subs_(std::make_unique<Subscriptions>()) {
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

KeyHub::~KeyHub() {
  shutdown();
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

// Writes add up in the eventfd's counter, so a wake sent before the thread reaches poll() still
// ends that poll.
void KeyHub::wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto n = ::write(wakeFd_, &one, sizeof one);
}

void KeyHub::ensureThread() {
  // With the lock held.
  if (running_) {
    wake();
    return;
  }
  // The join does not wait on the held lock, because the thread clears running_ in its last locked
  // section. It is needed: assigning to a joinable std::thread terminates the program.
  if (thread_.joinable()) thread_.join();  // a thread that ended on its own
  stopping_ = false;
  running_ = true;
  thread_ = std::thread([this] { run(); });
}

void KeyHub::watch(std::optional<PttKey> key, std::vector<PttBinding> bindings,
                   StreamSink<PttEvent> sink) {
  std::lock_guard lock(mutex_);
  if (subs_->watch) subs_->watch->sink.end();
  subs_->watch = Subscriptions::Watch{std::move(key), std::move(bindings), sink};
  ensureThread();
}

// The thread keeps running, so a later watch finds the events already selected.
void KeyHub::stopWatch() {
  std::lock_guard lock(mutex_);
  if (!subs_->watch) return;
  subs_->watch->sink.end();
  subs_->watch.reset();
}

void KeyHub::capture(StreamSink<PttKey> sink) {
  std::lock_guard lock(mutex_);
  subs_->captures.push_back(sink);
  ensureThread();
}

void KeyHub::captureShortcut(StreamSink<PttShortcut> sink) {
  std::lock_guard lock(mutex_);
  subs_->shortcutCaptures.push_back(sink);
  ensureThread();
}

std::string KeyHub::label(const PttKey& key) const {
  std::shared_ptr<const KeyLayout> layout;
  {
    // Only the pointer is copied under the lock; shared ownership keeps this layout alive if
    // setLayout() replaces it meanwhile.
    std::lock_guard lock(mutex_);
    layout = layout_;
  }
  return layout ? layout->label(key) : fallbackLabel(key);
}

void KeyHub::setLayout(std::shared_ptr<const KeyLayout> layout) {
  std::lock_guard lock(mutex_);
  layout_ = std::move(layout);
}

void KeyHub::loadLayout() {
  {
    std::lock_guard lock(mutex_);
    if (layout_) return;
  }
  // xcb_connect() returns an object even on failure, and that must be disconnected too.
  xcb_connection_t* conn = xcb_connect(nullptr, nullptr);
  if (!xcb_connection_has_error(conn)) {
    if (auto layout = KeyLayout::read(conn)) setLayout(std::move(layout));
  }
  xcb_disconnect(conn);
}

// The join happens outside the lock, which the thread needs in order to see stopping_ and finish.
// Calling this on the hub's own thread would make it join itself. Streams are failed after the
// join, when no dispatch can run.
void KeyHub::shutdown() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    wake();
  }
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mutex_);
  running_ = false;
  subs_->failEverything("the key watch was shut down");
}

void KeyHub::run() {
  base::nameThisThread("orvel-ptt");
  // The exit for failures. During a shutdown it leaves the streams alone, so that they get the
  // message of shutdown().
  auto finish = [this](const std::string& message) {
    std::lock_guard lock(mutex_);
    subs_->ready = false;
    if (!stopping_) subs_->failEverything(message);
    running_ = false;
  };

  int screenIndex = 0;
  xcb_connection_t* conn = xcb_connect(nullptr, &screenIndex);
  if (xcb_connection_has_error(conn)) {
    xcb_disconnect(conn);
    const char* display = std::getenv("DISPLAY");
    finish(std::string("the X display could not be opened (DISPLAY=") + (display ? display : "") + ")");
    return;
  }
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(conn));
  for (int i = 0; i < screenIndex && screens.rem; ++i) xcb_screen_next(&screens);
  const xcb_window_t root = screens.data->root;

  // This reply belongs to the connection: it is not freed, and it must not be read after
  // xcb_disconnect().
  const xcb_query_extension_reply_t* xi = xcb_get_extension_data(conn, &xcb_input_id);
  if (!xi || !xi->present) {
    xcb_disconnect(conn);
    finish("the X server has no XInput extension");
    return;
  }
  auto* version =
      xcb_input_xi_query_version_reply(conn, xcb_input_xi_query_version(conn, 2, 2), nullptr);
  const bool versionOk = version && version->major_version >= 2;
  std::free(version);
  if (!versionOk) {
    xcb_disconnect(conn);
    finish("the X server has no XInput 2");
    return;
  }
  // The request sends the mask word straight after the header, so the two must stay adjacent; the
  // 1 is the mask's length in 32-bit words.
  struct {
    xcb_input_event_mask_t head;
    std::uint32_t mask;
  } selection{{XCB_INPUT_DEVICE_ALL_MASTER, 1},
              XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_KEY_RELEASE |
                  XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS |
                  XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_RELEASE};
  if (auto* error = xcb_request_check(
          conn, xcb_input_xi_select_events_checked(conn, root, 1, &selection.head))) {
    std::free(error);
    xcb_disconnect(conn);
    finish("raw key events could not be selected");
    return;
  }

  // The layout, and its changes: a new keyboard, a new map, another group.
  std::shared_ptr<const KeyLayout> layout = KeyLayout::read(conn);
  // The layout may be null: keys then get code 0 and are ignored, while mouse buttons still work.
  setLayout(layout);
  const xcb_query_extension_reply_t* xkb = xcb_get_extension_data(conn, &xcb_xkb_id);
  if (xkb && xkb->present) {
    xcb_xkb_select_events_details_t details{};
    details.affectNewKeyboard = XCB_XKB_NKN_DETAIL_KEYCODES;
    details.newKeyboardDetails = XCB_XKB_NKN_DETAIL_KEYCODES;
    details.affectState = XCB_XKB_STATE_PART_GROUP_STATE;
    details.stateDetails = XCB_XKB_STATE_PART_GROUP_STATE;
    const std::uint16_t events = XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY |
                                 XCB_XKB_EVENT_TYPE_MAP_NOTIFY | XCB_XKB_EVENT_TYPE_STATE_NOTIFY;
    const std::uint16_t parts = XCB_XKB_MAP_PART_KEY_TYPES | XCB_XKB_MAP_PART_KEY_SYMS |
                                XCB_XKB_MAP_PART_MODIFIER_MAP;
    xcb_xkb_select_events_aux(conn, XCB_XKB_ID_USE_CORE_KBD, events, 0, 0, parts, parts, &details);
  }
  // poll() does not send buffered requests, so the XKB selection is flushed first.
  xcb_flush(conn);

  {
    std::lock_guard lock(mutex_);
    subs_->ready = true;
    subs_->sendReady();
  }

  const int xfd = xcb_get_file_descriptor(conn);
  std::set<std::uint32_t> pressedKeys;
  std::set<std::uint32_t> pressedButtons;
  Modifiers mods;
  for (;;) {
    pollfd fds[2] = {{xfd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    // Events already read off the socket are not seen by poll.
    xcb_generic_event_t* event = xcb_poll_for_event(conn);
    if (!event) {
      ::poll(fds, 2, -1);
      if (fds[1].revents & POLLIN) {
        std::uint64_t count;
        [[maybe_unused]] const auto n = ::read(wakeFd_, &count, sizeof count);
      }
      {
        std::lock_guard lock(mutex_);
        if (stopping_) break;
        subs_->sendReady();
      }
      event = xcb_poll_for_event(conn);
    }
    bool relayout = false;
    for (; event; event = xcb_poll_for_event(conn)) {
      const std::uint8_t type = event->response_type & 0x7f;
      if (type == XCB_GE_GENERIC) {
        const auto* ge = reinterpret_cast<const xcb_ge_generic_event_t*>(event);
        const auto* raw = reinterpret_cast<const xcb_input_raw_key_press_event_t*>(event);
        if (ge->extension == xi->major_opcode) {
          const bool press = ge->event_type == XCB_INPUT_RAW_KEY_PRESS ||
                             ge->event_type == XCB_INPUT_RAW_BUTTON_PRESS;
          const bool key = ge->event_type == XCB_INPUT_RAW_KEY_PRESS ||
                           ge->event_type == XCB_INPUT_RAW_KEY_RELEASE;
          const std::uint32_t detail = raw->detail;
          std::optional<PttKey> pressed;
          bool modifier = false;
          // A press of what is already down is the keyboard's repeat.
          auto& downSet = key ? pressedKeys : pressedButtons;
          // Keys and buttons have separate sets because their numbers overlap. A repeated press
          // finds its number present, a release without a press finds it missing; both leave
          // changed false and are not dispatched.
          const bool changed = press ? downSet.insert(detail).second : downSet.erase(detail) > 0;
          if (key) {
            const std::uint16_t code = layout ? layout->vkOf(detail) : 0;
            modifier = isModifier(code);
            if (modifier && changed) {
              if (press) {
                mods.held.insert(code);
              } else if (auto it = mods.held.find(code); it != mods.held.end()) {
                // Erases one entry; erasing by value would drop all keys with this code.
                mods.held.erase(it);
              }
            }
            if (code) pressed = PttKey{PttKeyCode{code}};
          } else {
            pressed = buttonKey(detail);
          }
          if (pressed && changed) {
            std::lock_guard lock(mutex_);
            subs_->dispatch(*pressed, modifier, press, mods);
          }
        }
      } else if (xkb && xkb->present && type == xkb->first_event) {
        // Only noted here, so a burst of layout events costs one read once the queue is empty.
        relayout = true;
      }
      std::free(event);
    }
    if (relayout) {
      // A failed read keeps the old layout.
      if (auto fresh = KeyLayout::read(conn)) {
        layout = fresh;
        setLayout(layout);
      }
    }
    if (xcb_connection_has_error(conn)) {
      xcb_disconnect(conn);
      finish("the X connection broke");
      return;
    }
    // Checked here too, because a steady run of events skips the poll branch above.
    std::lock_guard lock(mutex_);
    if (stopping_) break;
  }
  xcb_disconnect(conn);
  std::lock_guard lock(mutex_);
  subs_->ready = false;
  running_ = false;
}

}  // namespace orvel::native
