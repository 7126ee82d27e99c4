/*
 * Keeps the latest decoded picture in textures and draws it with one triangle. The constructor
 * links one program per pixel format and ties their samplers to texture units; upload() picks the
 * texture layout and records the format, from which draw() chooses the program. The OpenGL context
 * must be current for each of these steps and in the destructor. draw() clears its bindings
 * afterwards, but leaves the viewport set and blending and scissoring off.
 */
#include "helper/watch/picture_renderer.hpp"

// Must stand before glext.h, which declares the newer functions' prototypes only when this is
// defined.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>

#include "base/log.hpp"
#include "helper/watch/watch_types.hpp"

namespace orvel::helper::watch {
namespace {

// Builds the corners (-1,-3), (-1,1) and (3,1) from the vertex number, so no vertex buffer is
// needed. This one triangle covers the whole -1..1 square, and the rest is clipped. The top edge
// gets texture row 0, so pictures stored top row first stand upright.
constexpr const char* kVertex = R"(#version 330 core
out vec2 uv;
void main() {
  vec2 p = vec2(gl_VertexID == 2 ? 3.0 : -1.0, gl_VertexID == 0 ? -3.0 : 1.0);
  uv = vec2((p.x + 1.0) * 0.5, (1.0 - p.y) * 0.5);
  gl_Position = vec4(p, 0.0, 1.0);
}
)";

constexpr const char* kRgba = R"(#version 330 core
in vec2 uv;
out vec4 colour;
uniform sampler2D frame;
void main() { colour = texture(frame, uv); }
)";

// Has no #version line, since the constructor puts it in front together with LINEARIZE, and GLSL
// wants the version first. Luma 16 maps to 0 and 235 to (235 - 16) / 219 = 1; chroma 128 is the
// neutral centre. The clamp comes before linear(), so that pow() gets no out-of-range colour.
constexpr const char* kNv12Body = R"(
in vec2 uv;
out vec4 colour;
uniform sampler2D luma;
uniform sampler2D chroma;
float linear(float c) { return c <= 0.04045 ? c / 12.92 : pow((c + 0.055) / 1.055, 2.4); }
void main() {
  float Y = texture(luma, uv).r;
  vec2 UV = texture(chroma, uv).rg;
  float y = (Y - 16.0 / 255.0) * 255.0 / 219.0;
  float u = (UV.r - 128.0 / 255.0) * 255.0 / 224.0;
  float v = (UV.g - 128.0 / 255.0) * 255.0 / 224.0;
  vec3 rgb = clamp(vec3(y + 1.5748 * v, y - 0.1873 * u - 0.4681 * v, y + 1.8556 * u), 0.0, 1.0);
  if (LINEARIZE) rgb = vec3(linear(rgb.r), linear(rgb.g), linear(rgb.b));
  colour = vec4(rgb, 1.0);
}
)";

// A failed shader is still returned and its log appended to `error`, so link() can run through and
// gather the messages of both stages.
GLuint compile(GLenum kind, const std::string& text, std::string& error) {
  const GLuint shader = glCreateShader(kind);
  const char* source = text.c_str();
  glShaderSource(shader, 1, &source, nullptr);
  glCompileShader(shader);
  GLint ok = 0;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  if (!ok) {
    char log[1024] = {};
    glGetShaderInfoLog(shader, sizeof log, nullptr, log);
    error += log;
  }
  return shader;
}

GLuint link(const std::string& fragment, std::string& error) {
  const GLuint vs = compile(GL_VERTEX_SHADER, kVertex, error);
  const GLuint fs = compile(GL_FRAGMENT_SHADER, fragment, error);
  const GLuint program = glCreateProgram();
  glAttachShader(program, vs);
  glAttachShader(program, fs);
  glLinkProgram(program);
  // Attached shaders are only marked here; OpenGL frees them together with the program.
  glDeleteShader(vs);
  glDeleteShader(fs);
  GLint ok = 0;
  glGetProgramiv(program, GL_LINK_STATUS, &ok);
  if (!ok) {
    char log[1024] = {};
    glGetProgramInfoLog(program, sizeof log, nullptr, log);
    error += log;
  }
  return program;
}

// Reserves storage without pixels, which upload() fills later. There is one level only, hence
// filters without mipmaps, and clamping keeps the opposite edge from bleeding in at the border.
GLuint makeTexture(GLint format, GLenum layout, int width, int height) {
  GLuint texture = 0;
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
  glTexImage2D(GL_TEXTURE_2D, 0, format, width, height, 0, layout, GL_UNSIGNED_BYTE, nullptr);
  return texture;
}

}  // namespace

// textures[0] holds the luma plane or the whole RGBA picture, textures[1] the chroma plane or 0. A
// zero textures[0] means that there is nothing to draw. lastSerial is the generation of the
// picture last uploaded.
struct PictureRenderer::Gl {
  GLuint vao = 0;
  GLuint rgbaProgram = 0;
  GLuint nv12Program = 0;
  bool nv12 = false;
  GLuint textures[2] = {0, 0};
  int width = 0;
  int height = 0;
  std::uint64_t lastSerial = 0;

  void dropTextures() {
    // OpenGL ignores zero names here, so an empty or RGBA set can be dropped as well.
    glDeleteTextures(2, textures);
    textures[0] = textures[1] = 0;
    width = height = 0;
  }
};

PictureRenderer::PictureRenderer(bool srgbSurface) : gl_(std::make_unique<Gl>()), srgb_(srgbSurface) {
  // A core profile refuses to draw without a bound vertex array, even though the shader reads no
  // attributes.
  glGenVertexArrays(1, &gl_->vao);
  gl_->rgbaProgram = link(kRgba, error_);
  gl_->nv12Program =
      link(std::string("#version 330 core\nconst bool LINEARIZE = ") + (srgb_ ? "true" : "false") + ";\n" + kNv12Body,
           error_);
  // glUniform1i acts on the program in use, hence the switching. Units 0 and 1 must match the ones
  // draw() binds; set once, they stay with the program.
  glUseProgram(gl_->nv12Program);
  glUniform1i(glGetUniformLocation(gl_->nv12Program, "luma"), 0);
  glUniform1i(glGetUniformLocation(gl_->nv12Program, "chroma"), 1);
  glUseProgram(gl_->rgbaProgram);
  glUniform1i(glGetUniformLocation(gl_->rgbaProgram, "frame"), 0);
  glUseProgram(0);
}

PictureRenderer::~PictureRenderer() {
  gl_->dropTextures();
  glDeleteProgram(gl_->rgbaProgram);
  glDeleteProgram(gl_->nv12Program);
  glDeleteVertexArrays(1, &gl_->vao);
}

std::pair<int, int> PictureRenderer::chromaSize() const {
  if (!gl_->nv12 || gl_->textures[1] == 0) return {0, 0};
  // Rounded up, so that odd sizes keep their last column and row: 1919 × 1079 gives 960 × 540.
  return {(gl_->width + 1) / 2, (gl_->height + 1) / 2};
}

void PictureRenderer::upload(const std::shared_ptr<const media::DecodedFrame>& picture) {
  if (!picture) return;
  const bool nv12 = std::holds_alternative<media::Nv12Pixels>(picture->pixels);
  const int w = static_cast<int>(picture->width);
  const int h = static_cast<int>(picture->height);
  const int cw = (w + 1) / 2;
  const int ch = (h + 1) / 2;
  // Textures are reused while format and size stay the same, so a steady stream allocates once.
  const bool fits = gl_->textures[0] != 0 && gl_->nv12 == nv12 && gl_->width == w && gl_->height == h;
  if (fits && picture->generation == gl_->lastSerial) return;
  if (!fits) {
    gl_->dropTextures();
    gl_->nv12 = nv12;
    gl_->width = w;
    gl_->height = h;
    if (nv12) {
      gl_->textures[0] = makeTexture(GL_R8, GL_RED, w, h);
      gl_->textures[1] = makeTexture(GL_RG8, GL_RG, cw, ch);
    } else {
      // Sampling an sRGB texture yields linear values, which does for RGBA what LINEARIZE does in
      // the NV12 shader.
      gl_->textures[0] = makeTexture(srgb_ ? GL_SRGB8_ALPHA8 : GL_RGBA8, GL_RGBA, w, h);
    }
    gl_->lastSerial = 0;
  }
  const auto began = std::chrono::steady_clock::now();
  // Rows are tightly packed. With the default alignment of 4, a luma row of 1918 bytes would be
  // read as 1920 and the picture would slant.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  if (nv12) {
    const auto& planes = std::get<media::Nv12Pixels>(picture->pixels);
    // OpenGL reads through a bare pointer and cannot see the buffer's end, so the lengths are
    // checked first. 1920 × 1080 needs 2073600 luma and 1036800 chroma bytes.
    if (!planes.y || !planes.uv || planes.y->size() < static_cast<std::size_t>(w) * h ||
        planes.uv->size() < static_cast<std::size_t>(2 * cw) * ch) {
      return;
    }
    glBindTexture(GL_TEXTURE_2D, gl_->textures[0]);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, GL_RED, GL_UNSIGNED_BYTE, planes.y->data());
    glBindTexture(GL_TEXTURE_2D, gl_->textures[1]);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, cw, ch, GL_RG, GL_UNSIGNED_BYTE, planes.uv->data());
  } else {
    const auto& rgba = std::get<media::RgbaPixels>(picture->pixels).rgba;
    if (!rgba || rgba->size() < static_cast<std::size_t>(w) * h * 4) return;
    glBindTexture(GL_TEXTURE_2D, gl_->textures[0]);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, rgba->data());
  }
  glBindTexture(GL_TEXTURE_2D, 0);
  gl_->lastSerial = picture->generation;
  ++uploads_;
  const auto took = std::chrono::steady_clock::now() - began;
  // Logs only a new worst time above 20 ms, so uploads of 25, 22 and 30 ms give two lines.
  if (took > std::chrono::milliseconds(20) && took > worstUpload_) {
    worstUpload_ = took;
    base::logEvent(base::LogLevel::warn, kWindowTarget, "watch: slow frame upload",
                   {{"ms", static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count())},
                    {"nv12", nv12}});
  }
}

void PictureRenderer::draw(int x, int y, int width, int height) {
  if (gl_->textures[0] == 0) return;
  glViewport(x, y, width, height);
  // State left by other drawing in this context must not blend or cut the picture.
  glDisable(GL_BLEND);
  glDisable(GL_SCISSOR_TEST);
  // Makes the framebuffer encode the shader's linear output to sRGB on writing.
  if (srgb_) glEnable(GL_FRAMEBUFFER_SRGB);
  glUseProgram(gl_->nv12 ? gl_->nv12Program : gl_->rgbaProgram);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, gl_->textures[0]);
  if (gl_->nv12) {
    glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_2D, gl_->textures[1]);
  }
  glBindVertexArray(gl_->vao);
  glDrawArrays(GL_TRIANGLES, 0, 3);
  glBindVertexArray(0);
  // Ends with unit 0 active, because upload() binds to whichever unit is active.
  glActiveTexture(GL_TEXTURE1);
  glBindTexture(GL_TEXTURE_2D, 0);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, 0);
  glUseProgram(0);
  if (srgb_) glDisable(GL_FRAMEBUFFER_SRGB);
}

}  // namespace orvel::helper::watch
