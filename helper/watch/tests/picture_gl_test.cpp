// The picture's way through the GPU under a private Xvfb with Mesa's software GL: NV12 converted
// by the shader into plain and sRGB framebuffers and read back, one upload per new picture, and
// sizes that divide by nothing.

#include <SDL.h>
#include <gtest/gtest.h>

#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>

#include <cstdlib>

#include "helper/watch/picture_renderer.hpp"
#include "media/x11/testing/xvfb_server.hpp"

// Mesa's software GL allocates from code it unloads before the process ends, so its blocks reach
// the leak check with no module to name them by; the sanitizers still check this test's memory use.
// The runtime looks the hook up by name, so it stays visible although our code is hidden.
extern "C" __attribute__((visibility("default"))) const char* __asan_default_options() {
  return "detect_leaks=0";
}

namespace orvel::helper::watch {
namespace {

class PictureGl : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    xvfb_ = new media::x11::testing::XvfbServer(640, 480);
    ::setenv("DISPLAY", xvfb_->display().c_str(), 1);
    ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
    window_ = SDL_CreateWindow("gl", 0, 0, 64, 64, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
    ASSERT_NE(window_, nullptr) << SDL_GetError();
    context_ = SDL_GL_CreateContext(window_);
    ASSERT_NE(context_, nullptr) << SDL_GetError();
  }
  static void TearDownTestSuite() {
    SDL_GL_DeleteContext(context_);
    SDL_DestroyWindow(window_);
    SDL_Quit();
    delete xvfb_;
  }

  // An NV12 picture of one luma value with neutral chroma.
  static std::shared_ptr<const media::DecodedFrame> flat(std::uint32_t w, std::uint32_t h, std::uint8_t y,
                                                         std::uint64_t serial = 1) {
    auto f = std::make_shared<media::DecodedFrame>();
    f->width = w;
    f->height = h;
    f->generation = serial;
    f->pixels = media::Nv12Pixels{std::make_shared<const media::Bytes>(std::size_t{w} * h, y),
                                  std::make_shared<const media::Bytes>(2 * ((w + 1) / 2) * ((h + 1) / 2), 128)};
    return f;
  }

  // Draws the picture into an 8 × 8 framebuffer of `format` and reads the middle pixel's red.
  static int drawAndRead(const std::shared_ptr<const media::DecodedFrame>& picture, bool srgb) {
    GLuint texture = 0;
    GLuint fbo = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexImage2D(GL_TEXTURE_2D, 0, srgb ? GL_SRGB8_ALPHA8 : GL_RGBA8, 8, 8, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glGenFramebuffers(1, &fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
    EXPECT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
    PictureRenderer renderer(srgb);
    EXPECT_EQ(renderer.error(), "");
    renderer.upload(picture);
    renderer.draw(0, 0, 8, 8);
    std::uint8_t pixel[4] = {};
    glReadPixels(4, 4, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, pixel);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &fbo);
    glDeleteTextures(1, &texture);
    return pixel[0];
  }

  static inline media::x11::testing::XvfbServer* xvfb_ = nullptr;
  static inline SDL_Window* window_ = nullptr;
  static inline SDL_GLContext context_ = nullptr;
};

TEST_F(PictureGl, LimitedRangeLumaReadsBackTheSameInPlainAndSrgbFramebuffers) {
  for (const bool srgb : {false, true}) {
    SCOPED_TRACE(srgb ? "sRGB" : "plain");
    EXPECT_EQ(drawAndRead(flat(16, 16, 235), srgb), 255);
    EXPECT_EQ(drawAndRead(flat(16, 16, 16), srgb), 0);
    EXPECT_EQ(drawAndRead(flat(16, 16, 0), srgb), 0);  // below the range clamps
  }
  const int plain = drawAndRead(flat(16, 16, 126), false);
  const int srgb = drawAndRead(flat(16, 16, 126), true);
  EXPECT_NEAR(plain, 128, 1);  // (126 - 16) × 255 / 219
  EXPECT_NEAR(srgb, plain, 1);
}

TEST_F(PictureGl, OneUploadPerNewPictureAndOddSizes) {
  PictureRenderer renderer(false);
  auto odd = flat(1921, 1081, 100, 1);
  for (int redraw = 0; redraw < 10; ++redraw) {
    renderer.upload(odd);
    renderer.draw(0, 0, 64, 64);
  }
  EXPECT_EQ(renderer.uploads(), 1u);
  EXPECT_EQ(renderer.chromaSize(), (std::pair<int, int>{961, 541}));
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
  renderer.upload(flat(1921, 1081, 100, 2));
  EXPECT_EQ(renderer.uploads(), 2u);
  // RGBA of the same size makes a new texture set; NV12 afterwards another.
  auto rgba = std::make_shared<media::DecodedFrame>();
  rgba->width = 1921;
  rgba->height = 1081;
  rgba->generation = 3;
  rgba->pixels = media::RgbaPixels{std::make_shared<const media::Bytes>(1921u * 1081u * 4u, 200)};
  renderer.upload(rgba);
  EXPECT_EQ(renderer.chromaSize(), (std::pair<int, int>{0, 0}));
  renderer.upload(nullptr);
  EXPECT_EQ(renderer.uploads(), 3u);
}

}  // namespace
}  // namespace orvel::helper::watch
