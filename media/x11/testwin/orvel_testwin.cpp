// A plain X11 window for tests: a title, a process id, a size and colour stripes, driven by
// lines on standard input ("iconify", "restore", "resize W H", "title TEXT", "exit"). Prints
// "ready <window id>" once the window is on the screen and "ok" after each command is done.
// With --paint-hz N it paints itself N times a second, as a game would; "paints" answers
// "paints <count>". With --scene game it stands in for a game instead of the stripes: a detailed
// landscape that pans under moving balls at 60 frames a second (the frame's number stamped in,
// the picture fixed by --seed); with --scene flash it is still and turns white for 100 ms once a
// second, as a paused game or a menu does. --paint-log FILE notes when each frame ("paint N US")
// or flash ("flash N US") was on the X server, on the monotonic clock in microseconds.

#include <poll.h>
#include <sys/shm.h>
#include <unistd.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "media/x11/testwin/game_scene.hpp"

namespace {

using orvel::media::x11::testwin::GameScene;
using Clock = std::chrono::steady_clock;

enum class Scene { stripes, game, flash };

struct Options {
  std::string title = "Test window";
  int x = 0;
  int y = 0;
  int width = 640;
  int height = 480;
  long pid = -1;  // -1: our own; 0: no _NET_WM_PID at all
  std::vector<std::uint32_t> colours{0xC0C0C0, 0xC0C000, 0x00C0C0, 0x00C000,
                                     0xC000C0, 0xC00000, 0x0000C0, 0x34D399};
  std::string type;  // _NET_WM_WINDOW_TYPE suffix, e.g. "UTILITY"
  bool overrideRedirect = false;
  int paintHz = 0;  // 0: only when exposed
  Scene scene = Scene::stripes;
  std::uint32_t seed = 1;
  std::string paintLog;
};

[[noreturn]] void usage() {
  std::cerr << "usage: orvel_testwin [--title T] [--x N] [--y N] [--width N] [--height N]"
               " [--pid N] [--colours RRGGBB,...] [--type NAME] [--override-redirect] [--paint-hz N]"
               " [--scene stripes|game|flash] [--seed N] [--paint-log FILE]\n";
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (arg == "--title") {
      o.title = value();
    } else if (arg == "--x") {
      o.x = std::stoi(value());
    } else if (arg == "--y") {
      o.y = std::stoi(value());
    } else if (arg == "--width") {
      o.width = std::stoi(value());
    } else if (arg == "--height") {
      o.height = std::stoi(value());
    } else if (arg == "--pid") {
      o.pid = std::stol(value());
    } else if (arg == "--colours") {
      o.colours.clear();
      std::stringstream list(value());
      for (std::string item; std::getline(list, item, ',');) {
        o.colours.push_back(static_cast<std::uint32_t>(std::stoul(item, nullptr, 16)));
      }
      if (o.colours.empty()) usage();
    } else if (arg == "--type") {
      o.type = value();
    } else if (arg == "--paint-hz") {
      o.paintHz = std::stoi(value());
    } else if (arg == "--scene") {
      const std::string scene = value();
      if (scene == "stripes") {
        o.scene = Scene::stripes;
      } else if (scene == "game") {
        o.scene = Scene::game;
      } else if (scene == "flash") {
        o.scene = Scene::flash;
      } else {
        usage();
      }
    } else if (arg == "--seed") {
      o.seed = static_cast<std::uint32_t>(std::stoul(value()));
    } else if (arg == "--paint-log") {
      o.paintLog = value();
    } else if (arg == "--override-redirect") {
      o.overrideRedirect = true;
    } else {
      usage();
    }
  }
  // A game paints at 60 Hz unless told otherwise; the flash needs its 100 ms to be seen.
  if (o.scene == Scene::game && o.paintHz <= 0) o.paintHz = 60;
  if (o.scene == Scene::flash && o.paintHz <= 0) o.paintHz = 100;
  return o;
}

std::int64_t monotonicUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

// Whole pictures into the window: through a shared-memory segment where the server offers one,
// else in pieces that fit its request size.
class PicturePainter {
 public:
  PicturePainter(xcb_connection_t* c, xcb_window_t window, xcb_gcontext_t gc, std::uint8_t depth)
      : c_(c), window_(window), gc_(gc), depth_(depth) {
    const auto* ext = xcb_get_extension_data(c_, &xcb_shm_id);
    shmPossible_ = ext && ext->present;
  }
  ~PicturePainter() { detach(); }

  std::span<std::uint32_t> buffer(int width, int height) {
    const auto n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    if (width != width_ || height != height_) {
      detach();
      width_ = width;
      height_ = height;
      if (shmPossible_) attach(n);
      if (!shm_) own_.assign(n, 0);
    }
    return shm_ ? std::span<std::uint32_t>(shm_, n) : std::span<std::uint32_t>(own_);
  }

  void put() {
    if (width_ <= 0 || height_ <= 0) return;
    if (shm_) {
      xcb_shm_put_image(c_, window_, gc_, static_cast<std::uint16_t>(width_), static_cast<std::uint16_t>(height_), 0,
                        0, static_cast<std::uint16_t>(width_), static_cast<std::uint16_t>(height_), 0, 0, depth_,
                        XCB_IMAGE_FORMAT_Z_PIXMAP, 0, segment_, 0);
      return;
    }
    const std::size_t maxBytes = std::size_t{xcb_get_maximum_request_length(c_)} * 4 - 64;
    const int rows = static_cast<int>(std::max<std::size_t>(maxBytes / (static_cast<std::size_t>(width_) * 4), 1));
    for (int top = 0; top < height_; top += rows) {
      const int n = std::min(rows, height_ - top);
      xcb_put_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, window_, gc_, static_cast<std::uint16_t>(width_),
                    static_cast<std::uint16_t>(n), 0, static_cast<std::int16_t>(top), 0, depth_,
                    static_cast<std::uint32_t>(static_cast<std::size_t>(width_) * n * 4),
                    reinterpret_cast<const std::uint8_t*>(own_.data() + static_cast<std::size_t>(top) * width_));
    }
  }

 private:
  void attach(std::size_t pixels) {
    const int id = shmget(IPC_PRIVATE, pixels * 4, IPC_CREAT | 0600);
    if (id < 0) return;
    void* addr = shmat(id, nullptr, 0);
    // Marked for removal at once: it goes when both sides have let go.
    shmctl(id, IPC_RMID, nullptr);
    if (addr == reinterpret_cast<void*>(-1)) return;
    segment_ = xcb_generate_id(c_);
    auto* error = xcb_request_check(c_, xcb_shm_attach_checked(c_, segment_, static_cast<std::uint32_t>(id), 0));
    if (error) {
      std::free(error);
      shmdt(addr);
      return;
    }
    shm_ = static_cast<std::uint32_t*>(addr);
  }
  void detach() {
    if (!shm_) return;
    xcb_shm_detach(c_, segment_);
    xcb_flush(c_);
    shmdt(shm_);
    shm_ = nullptr;
  }

  xcb_connection_t* c_;
  xcb_window_t window_;
  xcb_gcontext_t gc_;
  std::uint8_t depth_;
  bool shmPossible_ = false;
  int width_ = 0;
  int height_ = 0;
  xcb_shm_seg_t segment_ = 0;
  std::uint32_t* shm_ = nullptr;
  std::vector<std::uint32_t> own_;
};

class TestWindow {
 public:
  explicit TestWindow(const Options& o) : o_(o), width_(o.width), height_(o.height) {
    c_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c_)) {
      std::cerr << "orvel_testwin: no X server\n";
      std::exit(1);
    }
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    window_ = xcb_generate_id(c_);
    const std::uint32_t mask = XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK;
    const std::uint32_t values[] = {screen_->black_pixel, o.overrideRedirect ? 1u : 0u,
                                    XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen_->root,
                      static_cast<std::int16_t>(o.x), static_cast<std::int16_t>(o.y),
                      static_cast<std::uint16_t>(o.width), static_cast<std::uint16_t>(o.height), 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual, mask, values);
    gc_ = xcb_generate_id(c_);
    xcb_create_gc(c_, gc_, window_, 0, nullptr);
    if (o.scene != Scene::stripes) {
      scene_ = std::make_unique<GameScene>(o.seed);
      painter_ = std::make_unique<PicturePainter>(c_, window_, gc_, screen_->root_depth);
    }
    if (!o.paintLog.empty()) paintLog_ = std::fopen(o.paintLog.c_str(), "w");

    setTitle(o.title);
    if (o.pid != 0) {
      const std::uint32_t pid = static_cast<std::uint32_t>(o.pid < 0 ? getpid() : o.pid);
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, atom("_NET_WM_PID"),
                          XCB_ATOM_CARDINAL, 32, 1, &pid);
    }
    if (!o.type.empty()) {
      const xcb_atom_t type = atom("_NET_WM_WINDOW_TYPE_" + o.type);
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, atom("_NET_WM_WINDOW_TYPE"),
                          XCB_ATOM_ATOM, 32, 1, &type);
    }
    // Window managers honour the asked place only when the hints say the user chose it.
    std::uint32_t hints[18] = {};
    hints[0] = 1 | 2;  // USPosition | USSize
    hints[1] = static_cast<std::uint32_t>(o.x);
    hints[2] = static_cast<std::uint32_t>(o.y);
    hints[3] = static_cast<std::uint32_t>(o.width);
    hints[4] = static_cast<std::uint32_t>(o.height);
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_NORMAL_HINTS,
                        XCB_ATOM_WM_SIZE_HINTS, 32, 18, hints);
    setWmState(1);
    xcb_map_window(c_, window_);
    xcb_flush(c_);
  }

  ~TestWindow() {
    if (paintLog_) std::fclose(paintLog_);
    painter_.reset();
    xcb_disconnect(c_);
  }

  int run() {
    // Ready once the first picture is drawn.
    while (!drawn_) {
      if (!handleEvent(xcb_wait_for_event(c_))) return 1;
    }
    sync();
    std::cout << "ready " << window_ << std::endl;

    std::string pending;
    const auto period = o_.paintHz > 0 ? std::chrono::nanoseconds(1'000'000'000 / o_.paintHz)
                                       : std::chrono::nanoseconds(0);
    auto nextPaint = Clock::now() + period;
    for (;;) {
      pollfd fds[2] = {{xcb_get_file_descriptor(c_), POLLIN, 0}, {0, POLLIN, 0}};
      while (xcb_generic_event_t* event = xcb_poll_for_event(c_)) {
        if (!handleEvent(event)) return 1;
      }
      int timeout = -1;
      if (o_.paintHz > 0) {
        const auto now = Clock::now();
        if (now >= nextPaint) {
          draw();
          ++paints_;
          // A late paint does not make the next ones come in a burst.
          nextPaint = std::max(nextPaint + period, now);
        }
        timeout = static_cast<int>(
            std::chrono::ceil<std::chrono::milliseconds>(nextPaint - Clock::now()).count());
        timeout = std::max(timeout, 0);
      }
      if (poll(fds, 2, timeout) < 0) continue;
      if (xcb_connection_has_error(c_)) return 1;
      if (fds[1].revents & (POLLIN | POLLHUP)) {
        char buffer[512];
        const ssize_t n = read(0, buffer, sizeof buffer);
        if (n <= 0) return 0;  // the test is gone
        pending.append(buffer, static_cast<std::size_t>(n));
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
          const std::string line = pending.substr(0, end);
          pending.erase(0, end + 1);
          if (!command(line)) return 0;
        }
      }
    }
  }

 private:
  xcb_atom_t atom(const std::string& name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr);
    const xcb_atom_t a = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return a;
  }

  void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

  void setTitle(const std::string& title) {
    const auto size = static_cast<std::uint32_t>(title.size());
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, atom("_NET_WM_NAME"),
                        atom("UTF8_STRING"), 8, size, title.data());
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        size, title.data());
  }

  // What a window manager would keep for us: 1 normal, 3 iconic.
  void setWmState(std::uint32_t state) {
    const std::uint32_t value[2] = {state, XCB_WINDOW_NONE};
    const xcb_atom_t wmState = atom("WM_STATE");
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, wmState, wmState, 32, 2, value);
    const xcb_atom_t netState = atom("_NET_WM_STATE");
    if (state == 3) {
      const xcb_atom_t hidden = atom("_NET_WM_STATE_HIDDEN");
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, netState, XCB_ATOM_ATOM, 32, 1,
                          &hidden);
    } else {
      xcb_delete_property(c_, window_, netState);
    }
  }

  void draw() {
    if (scene_) {
      drawScene();
      return;
    }
    const std::size_t n = o_.colours.size();
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t colour = o_.colours[i];
      xcb_change_gc(c_, gc_, XCB_GC_FOREGROUND, &colour);
      const int x0 = static_cast<int>(i * static_cast<std::size_t>(width_) / n);
      const int x1 = static_cast<int>((i + 1) * static_cast<std::size_t>(width_) / n);
      const xcb_rectangle_t r{static_cast<std::int16_t>(x0), 0, static_cast<std::uint16_t>(x1 - x0),
                              static_cast<std::uint16_t>(height_)};
      xcb_poly_fill_rectangle(c_, window_, gc_, 1, &r);
    }
    xcb_flush(c_);
    drawn_ = true;
  }

  // The frame that is due now: game frames count from the first paint at the paint rate (a late
  // paint skips frames, as a game's clock does); the flash is on for the first 100 ms of every
  // second after the first.
  void drawScene() {
    const auto now = Clock::now();
    if (!sceneStart_) sceneStart_ = now;
    const auto since = now - *sceneStart_;
    auto pixels = painter_->buffer(width_, height_);
    if (o_.scene == Scene::game) {
      const auto frame = static_cast<std::uint32_t>(since / std::chrono::nanoseconds(1'000'000'000 / o_.paintHz));
      if (drawn_ && frame == lastFrame_ && !exposed_) return;
      scene_->paint(frame, width_, height_, pixels);
      lastFrame_ = frame;
      putScene("paint", frame);
      return;
    }
    const auto second = static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
    const bool white = second > 0 && since - std::chrono::seconds(second) < std::chrono::milliseconds(100);
    if (drawn_ && white == white_ && !exposed_) return;
    if (white) {
      std::fill(pixels.begin(), pixels.end(), 0x00FFFFFFu);
    } else {
      scene_->paintStill(width_, height_, pixels);
    }
    const bool onset = white && !white_;
    white_ = white;
    putScene(onset ? "flash" : "", second);
  }

  void putScene(const char* what, std::uint32_t number) {
    painter_->put();
    sync();
    exposed_ = false;
    drawn_ = true;
    if (paintLog_ && *what) {
      std::fprintf(paintLog_, "%s %u %lld\n", what, number, static_cast<long long>(monotonicUs()));
      std::fflush(paintLog_);
    }
  }

  bool handleEvent(xcb_generic_event_t* event) {
    if (!event) return false;
    switch (event->response_type & 0x7F) {
      case XCB_EXPOSE:
        exposed_ = true;
        draw();
        break;
      case XCB_CONFIGURE_NOTIFY: {
        const auto* e = reinterpret_cast<xcb_configure_notify_event_t*>(event);
        width_ = e->width;
        height_ = e->height;
        break;
      }
      default:
        break;
    }
    std::free(event);
    return true;
  }

  bool command(const std::string& line) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    if (verb == "exit") return false;
    if (verb == "paints") {
      std::cout << "paints " << paints_ << std::endl;
      return true;
    }
    if (verb == "iconify") {
      // Without a window manager nobody answers WM_CHANGE_STATE, so do its part as well.
      xcb_client_message_event_t message{};
      message.response_type = XCB_CLIENT_MESSAGE;
      message.format = 32;
      message.window = window_;
      message.type = atom("WM_CHANGE_STATE");
      message.data.data32[0] = 3;
      xcb_send_event(c_, 0, screen_->root,
                     XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                     reinterpret_cast<const char*>(&message));
      xcb_unmap_window(c_, window_);
      setWmState(3);
    } else if (verb == "restore") {
      setWmState(1);
      xcb_map_window(c_, window_);
    } else if (verb == "resize") {
      std::uint32_t size[2] = {};
      in >> size[0] >> size[1];
      xcb_configure_window(c_, window_, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
    } else if (verb == "title") {
      std::string rest;
      std::getline(in, rest);
      setTitle(rest.empty() ? rest : rest.substr(1));
    } else {
      std::cout << "unknown " << verb << std::endl;
      return true;
    }
    sync();
    // Let a redraw that the command caused land before the test looks.
    while (xcb_generic_event_t* event = xcb_poll_for_event(c_)) handleEvent(event);
    sync();
    std::cout << "ok" << std::endl;
    return true;
  }

  Options o_;
  xcb_connection_t* c_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
  xcb_window_t window_ = 0;
  xcb_gcontext_t gc_ = 0;
  int width_;
  int height_;
  bool drawn_ = false;
  long paints_ = 0;
  std::unique_ptr<GameScene> scene_;
  std::unique_ptr<PicturePainter> painter_;
  std::optional<Clock::time_point> sceneStart_;
  std::uint32_t lastFrame_ = 0;
  bool white_ = false;
  bool exposed_ = false;
  std::FILE* paintLog_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  TestWindow window(options);
  return window.run();
}
