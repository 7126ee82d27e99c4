/*
 * Opens the viewer's SDL window with an OpenGL context and Dear ImGui on it, then runs the loop
 * that drives the viewer until it closes. Each round gathers window events, the inbox's messages
 * and a regular tick into one list, hands them one by one to viewerUpdate and carries out the
 * window tasks it answers with. One frame then follows for the whole batch, the picture first and
 * the controls over it. What the controls send and what tasks report back waits for the next
 * round.
 */
#include "helper/watch/viewer_window.hpp"

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xlib.h>
#include <imgui.h>
#include <backends/imgui_impl_opengl3.h>
#include <backends/imgui_impl_sdl.h>

#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>

#include <cmath>

#include "base/log.hpp"
#include "helper/watch/picture_renderer.hpp"
#include "helper/watch/sdl_init.hpp"
#include "helper/watch/viewer_view.hpp"

namespace orvel::helper::watch {
namespace {

// Paces the Tick messages and with them the slowest redraw, about ten frames a second.
constexpr auto kTick = std::chrono::milliseconds(100);

// The 64 × 64 window icon: the product mark, a light play triangle on the accent's round.
SDL_Surface* makeIcon() {
  // RGBA32 puts the bytes in the order red, green, blue, alpha on every machine, so p[0] to p[3]
  // can be set directly. Rows lie `pitch` bytes apart. The caller frees the surface.
  SDL_Surface* icon = SDL_CreateRGBSurfaceWithFormat(0, 64, 64, 32, SDL_PIXELFORMAT_RGBA32);
  if (!icon) return nullptr;
  auto* px = static_cast<Uint8*>(icon->pixels);
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 64; ++x) {
      Uint8* p = px + y * icon->pitch + x * 4;
      const float dx = static_cast<float>(x) - 31.5f;
      const float dy = static_cast<float>(y) - 31.5f;
      const bool inCircle = dx * dx + dy * dy <= 31.0f * 31.0f;
      // The triangle points right: its half height falls from (46 - 24) × 0.6 = 13.2 at column 24
      // to 0 at column 46.
      const bool inTriangle = x >= 24 && x <= 46 && std::abs(dy) <= (46.0f - static_cast<float>(x)) * 0.6f;
      p[0] = inTriangle ? 240 : 124;
      p[1] = inTriangle ? 240 : 92;
      p[2] = inTriangle ? 245 : 246;
      p[3] = inCircle ? 255 : 0;
    }
  }
  return icon;
}

// The picture's area: its aspect ratio, as large as fits, centred (logical units).
struct Area {
  float x, y, w, h;
};
Area pictureArea(const ViewerState& state, float width, float height) {
  // 16:9 serves until there is a picture; a width or height of 0 counts as 1, so the divisions
  // below hold.
  float pw = 16;
  float ph = 9;
  if (state.picture) {
    pw = static_cast<float>(std::max<std::uint32_t>(state.picture->width, 1));
    ph = static_cast<float>(std::max<std::uint32_t>(state.picture->height, 1));
  }
  // The smaller scale fits both ways: 1920 × 1080 in 1120 × 700 takes 0.583 over 0.648, which
  // gives 1120 × 630 with 35 free above and below.
  float scale = width / pw;
  const float second = height / ph;
  if (!std::isnan(second)) scale = std::min(scale, second);
  const float w = scale * pw;
  const float h = scale * ph;
  return {(width - w) * 0.5f, (height - h) * 0.5f, w, h};
}

class SdlWindow {
 public:
  // Undoes open() in reverse. Each step asks whether its part came up, so this also serves an
  // open() that stopped halfway. The ImGui backends go before the ImGui context, and the renderer
  // goes before the GL context.
  ~SdlWindow() {
    if (imguiGl_) ImGui_ImplOpenGL3_Shutdown();
    if (imguiSdl_) ImGui_ImplSDL2_Shutdown();
    if (ImGui::GetCurrentContext()) ImGui::DestroyContext();
    renderer_.reset();
    if (context_) SDL_GL_DeleteContext(context_);
    if (window_) SDL_DestroyWindow(window_);
    if (videoUp_) quitSdlSubsystems(SDL_INIT_VIDEO);
  }

  // Gives the error's words, or none on success. After an error the object is good only for
  // destruction, which takes down whatever had been built.
  std::optional<std::string> open(const ViewerState& state) {
    std::string error;
    if (!initSdlSubsystems(SDL_INIT_VIDEO | SDL_INIT_EVENTS, error)) return "no window system: " + error;
    videoUp_ = true;
    // These attributes choose the window's pixel format and the context's version, so they have to
    // be set before the window is created.
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    SDL_GL_SetAttribute(SDL_GL_FRAMEBUFFER_SRGB_CAPABLE, 1);
    window_ = SDL_CreateWindow(viewerTitle(state).c_str(), SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, 1120, 700,
                               SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI);
    if (!window_) {
      // Some servers have no sRGB-capable configuration; a plain one serves as well.
      SDL_GL_SetAttribute(SDL_GL_FRAMEBUFFER_SRGB_CAPABLE, 0);
      window_ = SDL_CreateWindow(viewerTitle(state).c_str(), SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, 1120,
                                 700, SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI);
    }
    if (!window_) return std::string("no window: ") + SDL_GetError();
    SDL_SetWindowMinimumSize(window_, 480, 300);
    // A missing icon is no error. SDL keeps its own copy, so the surface can be freed at once.
    if (SDL_Surface* icon = makeIcon()) {
      SDL_SetWindowIcon(window_, icon);
      SDL_FreeSurface(icon);
    }
    context_ = SDL_GL_CreateContext(window_);
    if (!context_) return std::string("no graphics context: ") + SDL_GetError();
    SDL_GL_MakeCurrent(window_, context_);
    // A swap that waited for the display would hold the newest picture back by up to a frame.
    SDL_GL_SetSwapInterval(0);
    // Asks what the context really got, as the sRGB request may have been dropped above.
    int srgb = 0;
    SDL_GL_GetAttribute(SDL_GL_FRAMEBUFFER_SRGB_CAPABLE, &srgb);
    renderer_ = std::make_unique<PictureRenderer>(srgb == 1);
    if (!renderer_->error().empty()) return "the picture shader did not build: " + renderer_->error();
    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    // Keeps ImGui from writing an imgui.ini into the working directory.
    ImGui::GetIO().IniFilename = nullptr;
    // Needs the ImGui context, and has to add its fonts before the first frame uses the atlas.
    setUpViewerLook();
    imguiSdl_ = ImGui_ImplSDL2_InitForOpenGL(window_, context_);
    imguiGl_ = ImGui_ImplOpenGL3_Init("#version 330 core");
    if (!imguiSdl_ || !imguiGl_) return std::string("the controls did not start");
    return std::nullopt;
  }

  SDL_Window* window() const { return window_; }
  PictureRenderer& renderer() { return *renderer_; }

  std::uint64_t windowId() const { return SDL_GetWindowID(window_); }

  // Drawable pixels per window unit: 2240 pixels across a window 1120 wide give 2. A width of 0
  // gives 1 instead of a division by zero.
  float scale() const {
    int w = 0;
    int dw = 0;
    int h = 0;
    int dh = 0;
    SDL_GetWindowSize(window_, &w, &h);
    SDL_GL_GetDrawableSize(window_, &dw, &dh);
    return w > 0 ? static_cast<float>(dw) / static_cast<float>(w) : 1.0f;
  }

  // One frame: the picture, the controls, the swap.
  void render(const ViewerState& state, std::vector<ViewerMessage>& out) {
    int w = 0;
    int h = 0;
    SDL_GetWindowSize(window_, &w, &h);
    int dw = 0;
    int dh = 0;
    SDL_GL_GetDrawableSize(window_, &dw, &dh);
    const float s = w > 0 ? static_cast<float>(dw) / static_cast<float>(w) : 1.0f;
    renderer_->upload(state.picture);
    glViewport(0, 0, dw, dh);
    glClearColor(0.04f, 0.045f, 0.055f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    const auto area = pictureArea(state, static_cast<float>(w), static_cast<float>(h));
    // The area counts window units from the top, OpenGL pixels from the bottom, hence the turned y
    // and the factor `s`. In a window 700 high, an area at 35 and 630 high gives 700 - 35 - 630 =
    // 35, or 70 pixels at a scale of 2.
    renderer_->draw(static_cast<int>(std::lround(area.x * s)),
                    static_cast<int>(std::lround((static_cast<float>(h) - area.y - area.h) * s)),
                    static_cast<int>(std::lround(area.w * s)), static_cast<int>(std::lround(area.h * s)));
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplSDL2_NewFrame();
    ImGui::NewFrame();
    viewerView(state, out, static_cast<float>(w), static_cast<float>(h), itemHovered_);
    ImGui::Render();
    glViewport(0, 0, dw, dh);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    SDL_GL_SwapWindow(window_);
  }

  // As of the last frame drawn; false before the first.
  bool itemHovered() const { return itemHovered_; }

 private:
  SDL_Window* window_ = nullptr;
  SDL_GLContext context_ = nullptr;
  std::unique_ptr<PictureRenderer> renderer_;
  bool videoUp_ = false;
  bool imguiSdl_ = false;
  bool imguiGl_ = false;
  bool itemHovered_ = false;
};

// The window's place and size as SDL last heard them.
WindowGeometry toolkitGeometry(SDL_Window* window) {
  int x = 0;
  int y = 0;
  int w = 0;
  int h = 0;
  SDL_GetWindowPosition(window, &x, &y);
  SDL_GetWindowSize(window, &w, &h);
  return WindowGeometry{LogicalPoint{static_cast<float>(x), static_cast<float>(y)},
                        LogicalSize{static_cast<float>(w), static_cast<float>(h)}};
}

// The window's inner area as the X server has it now; SDL's own figures follow the window
// manager's notices, which can lag behind or name the frame's first place.
std::optional<WindowGeometry> realGeometry(SDL_Window* window) {
  SDL_SysWMinfo info;
  // SDL checks this version before it fills the record, so it has to be set first.
  SDL_VERSION(&info.version);
  if (SDL_GetWindowWMInfo(window, &info) == SDL_TRUE && info.subsystem == SDL_SYSWM_X11) {
    Display* display = info.info.x11.display;
    XWindowAttributes attributes{};
    // When the X server gives no answer, the result is none rather than SDL's figures, which may
    // be out of date.
    if (XGetWindowAttributes(display, info.info.x11.window, &attributes) == 0) return std::nullopt;
    int x = 0;
    int y = 0;
    ::Window child = 0;
    // Turns the inner window's own (0, 0) into root coordinates. The attributes' x and y count
    // from the parent, often the window manager's frame: an inner window at (5, 30) in a frame at
    // (100, 200) really stands at (105, 230).
    if (!XTranslateCoordinates(display, info.info.x11.window, attributes.root, 0, 0, &x, &y, &child)) {
      return std::nullopt;
    }
    return WindowGeometry{LogicalPoint{static_cast<float>(x), static_cast<float>(y)},
                          LogicalSize{static_cast<float>(attributes.width), static_cast<float>(attributes.height)}};
  }
  return toolkitGeometry(window);
}

}  // namespace

bool pointOnDisplay(std::int32_t x, std::int32_t y) {
  // Needs SDL's video subsystem. On failure the count is negative, the loop does not run and the
  // point counts as on no display.
  const int displays = SDL_GetNumVideoDisplays();
  for (int i = 0; i < displays; ++i) {
    SDL_Rect bounds{};
    if (SDL_GetDisplayBounds(i, &bounds) != 0) continue;
    const SDL_Point point{x, y};
    // The left and top edges belong to a display, the right and bottom do not: on one 1920 wide
    // from 0, x = 1919 is inside and 1920 is not.
    if (SDL_PointInRect(&point, &bounds)) return true;
  }
  return false;
}

std::optional<std::string> launchViewer(ViewerState& state, ViewerInbox& inbox) {
  SdlWindow window;
  if (auto error = window.open(state)) {
    inbox.close();
    return error;
  }
  // Holds the bare window pointer, so it is cleared at the end, before `window` is destroyed; the
  // state outlives both.
  state.links.geometry = [w = window.window()] { return realGeometry(w); };
  const Uint32 wakeType = SDL_RegisterEvents(1);
  // The event carries nothing and matches no case in the loop; it only ends the wait, so that the
  // inbox is drained. SDL_PushEvent may be called from other threads.
  inbox.setWake([wakeType] {
    SDL_Event e{};
    e.type = wakeType;
    SDL_PushEvent(&e);
  });

  std::vector<ViewerMessage> pending;
  // The window's id and first geometry go ahead of every other message. As the list is not empty,
  // the first round does not wait.
  pending.push_back(viewer_message::WindowKnown{window.windowId()});
  {
    const auto opened = toolkitGeometry(window.window());
    pending.push_back(viewer_message::Window{window_event::Opened{opened.position, opened.size}});
  }

  bool open = true;
  auto nextTick = Clock::now() + kTick;
  auto apply = [&](const std::vector<WindowTask>& tasks) {
    for (const auto& task : tasks) {
      if (const auto* move = std::get_if<window_task::Move>(&task)) {
        SDL_SetWindowPosition(window.window(), static_cast<int>(std::lround(move->x)),
                              static_cast<int>(std::lround(move->y)));
      } else if (const auto* resize = std::get_if<window_task::Resize>(&task)) {
        SDL_SetWindowSize(window.window(), static_cast<int>(std::lround(resize->width)),
                          static_cast<int>(std::lround(resize->height)));
      } else if (const auto* mode = std::get_if<window_task::SetMode>(&task)) {
        // This kind of fullscreen covers the desktop without changing the display's mode; 0 goes
        // back to a window.
        SDL_SetWindowFullscreen(window.window(), mode->fullscreen ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0);
      } else if (std::holds_alternative<window_task::Close>(task)) {
        // Later tasks of the same list are still carried out; the loop ends after them.
        open = false;
      } else if (std::holds_alternative<window_task::Raise>(task)) {
        // Restored first, as raising alone need not bring back a minimised window. The answer
        // tells whether the window is shown, not whether it has the focus.
        SDL_RestoreWindow(window.window());
        SDL_RaiseWindow(window.window());
        const auto flags = SDL_GetWindowFlags(window.window());
        pending.push_back(viewer_message::Raised{(flags & SDL_WINDOW_SHOWN) != 0 && (flags & SDL_WINDOW_HIDDEN) == 0});
      } else if (std::holds_alternative<window_task::AskScale>(task)) {
        pending.push_back(viewer_message::ScaleFactor{window.scale()});
      }
    }
  };

  while (open) {
    const auto now = Clock::now();
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextTick - now).count();
    SDL_Event event;
    // Sleeps no longer than until the next tick: 37 ms if it is due in 37, 0 if it is overdue.
    // With messages already pending it only polls.
    bool got = pending.empty() && SDL_WaitEventTimeout(&event, static_cast<int>(std::clamp<long long>(wait, 0, 100)));
    if (!got) got = SDL_PollEvent(&event);
    while (got) {
      ImGui_ImplSDL2_ProcessEvent(&event);
      switch (event.type) {
        case SDL_QUIT:
          pending.push_back(viewer_message::Window{window_event::CloseRequested{}});
          break;
        case SDL_WINDOWEVENT:
          switch (event.window.event) {
            // SDL also sends SDL_QUIT when its last window is closed, so one click can give two
            // CloseRequested messages.
            case SDL_WINDOWEVENT_CLOSE:
              pending.push_back(viewer_message::Window{window_event::CloseRequested{}});
              break;
            case SDL_WINDOWEVENT_MOVED:
              pending.push_back(viewer_message::Window{window_event::Moved{
                  LogicalPoint{static_cast<float>(event.window.data1), static_cast<float>(event.window.data2)}}});
              break;
            // SIZE_CHANGED also follows the loop's own SDL_SetWindowSize, whereas RESIZED reports
            // only changes from outside.
            case SDL_WINDOWEVENT_SIZE_CHANGED:
              pending.push_back(viewer_message::Window{window_event::Resized{
                  LogicalSize{static_cast<float>(event.window.data1), static_cast<float>(event.window.data2)}}});
              break;
            case SDL_WINDOWEVENT_DISPLAY_CHANGED:
              pending.push_back(viewer_message::Window{window_event::Rescaled{window.scale()}});
              break;
            default:
              // Window events without a message of their own still fill the list, so an uncovered
              // window gets a new frame.
              pending.push_back(viewer_message::Window{window_event::Other{}});
              break;
          }
          break;
        case SDL_KEYDOWN:
          if (event.key.keysym.sym == SDLK_ESCAPE) pending.push_back(viewer_message::Escape{});
          break;
        case SDL_MOUSEBUTTONDOWN:
          // Goes by the last frame, as this round's controls are not built yet. A press on a
          // control is left to ImGui, which has already had the event.
          if (!window.itemHovered()) pending.push_back(viewer_message::Pressed{});
          break;
        default:
          break;
      }
      got = SDL_PollEvent(&event);
    }
    for (auto& message : inbox.drain()) pending.push_back(std::move(message));
    if (Clock::now() >= nextTick) {
      pending.push_back(viewer_message::Tick{});
      // Counted from now and not from the time that was due, so a round held up for 300 ms gives
      // one tick, not three.
      nextTick = Clock::now() + kTick;
    }
    // No message, no frame: a mere mouse move shows on the controls with the next frame, at the
    // latest after the next tick.
    if (pending.empty()) continue;
    // Moved out first because apply() adds to `pending` while this batch is being walked.
    auto messages = std::exchange(pending, {});
    // The hand-over of the newest picture in this batch, for the time to its swap.
    std::optional<Instant> handed;
    for (const auto& message : messages) {
      if (const auto* decoded = std::get_if<viewer_message::Decoder>(&message)) {
        if (decoded->event.kind == DecoderEvent::Kind::picture) handed = decoded->event.at;
      }
      apply(viewerUpdate(state, message));
      // After a close the rest of the batch is dropped and no further frame is drawn.
      if (!open) break;
    }
    if (!open) break;
    std::vector<ViewerMessage> fromControls;
    window.render(state, fromControls);
    if (handed && base::logEnabled(base::LogLevel::debug, kWindowTarget)) {
      base::logEvent(base::LogLevel::debug, kWindowTarget, "watch: picture swapped",
                     {{"serial", state.picture ? state.picture->generation : 0},
                      {"handed_to_swap_us",
                       static_cast<long long>(
                           std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - *handed).count())}});
    }
    // These keep the next round from waiting, so a press on a control takes effect without a tick
    // in between.
    for (auto& message : fromControls) pending.push_back(std::move(message));
  }
  // Closed while SDL is still up, since the inbox's wake pushes an SDL event.
  inbox.close();
  state.links.geometry = nullptr;
  // Takes the window off the screen at once; the destructor frees it on return.
  SDL_HideWindow(window.window());
  return std::nullopt;
}

}  // namespace orvel::helper::watch
