#pragma once

// The decoded picture on the GPU: NV12 planes as two textures converted by a fragment shader
// (BT.709, limited range), RGBA as one texture; one upload per new picture however often the
// window redraws. Needs a current OpenGL 3.3 core context.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "media/decode_thread.hpp"

namespace orvel::helper::watch {

class PictureRenderer {
 public:
  // `srgbSurface`: the target framebuffer stores sRGB; the shader then linearises, so that the
  // stored values are the same on both kinds of surface.
  explicit PictureRenderer(bool srgbSurface);
  ~PictureRenderer();
  PictureRenderer(const PictureRenderer&) = delete;
  PictureRenderer& operator=(const PictureRenderer&) = delete;

  // Makes sure the GPU holds `picture` (nothing when none or already there).
  void upload(const std::shared_ptr<const media::DecodedFrame>& picture);
  // Draws the held picture over the viewport (x, y, width, height in framebuffer pixels, y from
  // the bottom); nothing without one.
  void draw(int x, int y, int width, int height);

  bool srgbSurface() const { return srgb_; }
  std::uint64_t uploads() const { return uploads_; }
  // The chroma texture's size of the current NV12 set; 0 × 0 without one.
  std::pair<int, int> chromaSize() const;
  // Empty when the programs built; else the compiler's text.
  const std::string& error() const { return error_; }

 private:
  struct Gl;
  std::unique_ptr<Gl> gl_;
  bool srgb_;
  std::uint64_t uploads_ = 0;
  std::chrono::steady_clock::duration worstUpload_{};
  std::string error_;
};

}  // namespace orvel::helper::watch
