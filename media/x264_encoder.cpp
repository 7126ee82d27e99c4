/*
 * Encodes captured GPU pictures to H.264 on the CPU through an x264 library loaded at run time.
 * openX264 takes the entry points from an X264Library, which loads them once and keeps the
 * outcome, derives the settings from the frame rate and the environment, and wraps the opened
 * handle in an X264Encoder. From then on each frame is read back as I420, encoded, and copied out
 * of the library's buffer. The encoder reopens its handle when the picture size changes, while
 * rate changes and keyframe requests act on the handle it has.
 */
#include "media/x264_encoder.hpp"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <thread>

#include "base/log.hpp"
#include "base/env_switch.hpp"
#include "media/readback.hpp"

namespace orvel::media {
namespace {

// dlerror clears its message as it returns it, so the text is taken with one call and copied at
// once. It gives null when no error is pending.
std::string dlError() {
  const char* text = dlerror();
  return text ? text : "unknown error";
}

template <class F>
bool resolve(void* library, const char* name, F& out, std::string& error) {
  // Drops a message left by an earlier call, so that the text reported below belongs to this
  // lookup.
  dlerror();
  void* symbol = dlsym(library, name);
  if (!symbol) {
    error = std::string(name) + ": " + dlError();
    return false;
  }
  out = reinterpret_cast<F>(symbol);
  return true;
}

std::string sizeText(std::uint32_t w, std::uint32_t h) {
  return std::to_string(w) + "x" + std::to_string(h);
}

// Owns one open handle and closes it with the same entry points that opened it. width_ and height_
// follow the handle through reopens, while capHeight_ stays at the height of the first open.
class X264Encoder final : public Encoder {
 public:
  X264Encoder(std::shared_ptr<const X264Api> api, void* handle, X264Settings settings,
              std::uint32_t width, std::uint32_t height, std::uint32_t fps, std::uint32_t kbps)
      : api_(std::move(api)),
        handle_(handle),
        settings_(std::move(settings)),
        width_(width),
        height_(height),
        capHeight_(height),
        fps_(fps),
        kbps_(kbps) {}

  // Runs before the members are destroyed, so api_ still holds the entry points when the handle is
  // closed.
  ~X264Encoder() override {
    if (handle_) api_->rx_close(handle_);
  }

  Result<std::optional<EncodedUnit>> encode(const CapturedFrame& frame) override {
    if (!frame.texture) return Error{"x264 needs a GPU texture to read back"};
    const BgraTexture& texture = *frame.texture;
    // The smaller of both sizes, rounded down to even because the library refuses odd sides and
    // I420 halves them for chroma: 1281 and 1279 give 1278. The floor of 2 is the smallest side it
    // opens, so 1, which rounds to 0, becomes 2.
    auto side = [](std::uint32_t a, std::uint32_t b) {
      const std::uint32_t even = std::min(a, b) & ~1u;
      return even < 3 ? 2u : even;
    };
    const std::uint32_t w = side(texture.width, frame.width);
    const std::uint32_t h = side(texture.height, frame.height);
    // A picture of another size (a shrunken window inside a fixed-size capture) reopens x264 at
    // that size; skipping it would freeze the stream without a word.
    if (w != width_ || h != height_) {
      if (auto reopened = reopen(w, h); !reopened) return Error{reopened.error()};
    }
    auto picture = readBackI420(readback_, texture, texture.width, texture.height, w, h);
    if (!picture) return Error{picture.error()};
    // The request is used up only after the readback worked; a frame that fails before this point
    // leaves it pending for the next one.
    const int force = keyframeWanted_ ? 1 : 0;
    keyframeWanted_ = false;
    const I420View& view = picture.value();
    std::uint8_t* out = nullptr;
    int keyframe = 0;
    // frame.time goes in unchanged as the picture time, which the library counts in units of 100
    // ns. The strides are w and half of w.
    const int n = api_->rx_encode(handle_, view.y(), view.u(), view.v(), static_cast<int>(w),
                                  static_cast<int>(w / 2), frame.time, force, &out, &keyframe);
    if (n < 0) return Error{"x264 encode failed (" + std::to_string(n) + ")"};
    // No output yet is not an error: the caller gets an empty optional.
    if (n == 0 || !out) return std::optional<EncodedUnit>{};
    // out points into x264's own buffer, which is valid only until the next call on this handle,
    // so the bytes are copied into the unit.
    return std::optional<EncodedUnit>{EncodedUnit{.bytes = base::shareBytes(Bytes(out, out + n)),
                                                  .keyframe = keyframe != 0,
                                                  .codec = base::EncodedVideoCodec::H264,
                                                  .width = w,
                                                  .height = h,
                                                  .capture_us = captureUs(frame.time)}};
  }

  // Only sets a flag that the next encode reads, so several requests before one frame yield a
  // single keyframe.
  void forceKeyframe() override { keyframeWanted_ = true; }

  // The cap applies in bits per second, then the division drops the remainder: 2,500,999 becomes
  // 2500 kbps. A rate under 1000 becomes 0, which the library refuses.
  Status setBitrate(std::uint32_t bits_per_second) override {
    const std::uint32_t kbps =
        std::min(bits_per_second, rateCapBps(capHeight_, VideoCodec::h264, fps_)) / 1000;
    if (kbps == kbps_) return done();
    const int rc = api_->rx_set_bitrate(handle_, static_cast<int>(kbps));
    if (rc < 0) {
      return Error{"x264 refused " + std::to_string(kbps) + " kbps (" + std::to_string(rc) + ")"};
    }
    // Stored only once accepted, so after a refusal the same rate is tried again, and a reopen
    // uses the last rate that worked.
    kbps_ = kbps;
    return done();
  }

  std::string describe() const override {
    return "x264 " + settings_.preset + ", CPU (" + std::to_string(settings_.threads) + " threads)";
  }
  std::uint32_t maxFps() const override { return 60; }
  VideoCodec codec() const override { return VideoCodec::h264; }
  bool isX264() const override { return true; }

 private:
  // Opens the new handle before closing the old one: on failure the old handle and its size stay
  // as they were, and the next frame of the new size tries again. The rate, frame rate and
  // settings carry over, but the library's make-up factor starts again at 1.
  Status reopen(std::uint32_t w, std::uint32_t h) {
    void* next =
        api_->rx_open(static_cast<int>(w), static_cast<int>(h),
                      static_cast<int>(std::max<std::uint32_t>(fps_, 1)), 1,
                      static_cast<int>(kbps_), settings_.preset.c_str(),
                      static_cast<int>(settings_.threads), static_cast<int>(settings_.keyint), 1);
    if (!next) {
      return Error{"x264 refused " + sizeText(w, h) + " at " + std::to_string(fps_) + " fps, " +
                   std::to_string(kbps_) + " kbps, preset " + settings_.preset};
    }
    base::logEvent(base::LogLevel::info, kX264LogTarget, "x264 reopened for a picture of another size",
              {{"frame", sizeText(w, h)}, {"opened", sizeText(width_, height_)}});
    api_->rx_close(handle_);
    handle_ = next;
    width_ = w;
    height_ = h;
    // A fresh encoder starts with an IDR; the request is met.
    keyframeWanted_ = false;
    return done();
  }

  std::shared_ptr<const X264Api> api_;
  void* handle_;
  X264Settings settings_;
  ReadbackContext readback_ = createReadbackContext();
  std::uint32_t width_;
  std::uint32_t height_;
  std::uint32_t capHeight_;  // the rate cap follows the stream's height at open
  std::uint32_t fps_;
  std::uint32_t kbps_;
  bool keyframeWanted_ = false;
};

}  // namespace

Result<std::shared_ptr<const X264Api>> loadX264Api(const std::string& path) {
  // A bare name would make the loader search its own paths: only the file beside the helper.
  if (path.empty() || path.front() != '/') return Error{path + ": not an absolute path"};
  // RTLD_NOW makes missing dependencies fail here and not at a first call in mid-stream;
  // RTLD_LOCAL keeps the library's symbols from resolving those of libraries loaded later.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) return Error{path + ": " + dlError()};
  auto fail = [&](std::string error) -> Result<std::shared_ptr<const X264Api>> {
    dlclose(library);
    return Error{std::move(error)};
  };
  std::string error;
  // The build is checked before the other entry points are looked up, so a library of another
  // build is turned away before any of them can be called.
  int (*build)() = nullptr;
  if (!resolve(library, "rx_build", build, error)) return fail(error);
  if (const int got = build(); got != kX264WantedBuild) {
    return fail(path + " is x264 build " + std::to_string(got) + ", this helper wants " +
                std::to_string(kX264WantedBuild));
  }
  auto api = std::make_shared<X264Api>();
  api->library = library;
  if (!resolve(library, "rx_open", api->rx_open, error) ||
      !resolve(library, "rx_set_bitrate", api->rx_set_bitrate, error) ||
      !resolve(library, "rx_encode", api->rx_encode, error) ||
      !resolve(library, "rx_close", api->rx_close, error)) {
    return fail(error);
  }
  return std::shared_ptr<const X264Api>(std::move(api));
}

X264Library& X264Library::process() {
  static X264Library library;
  return library;
}

Result<std::shared_ptr<const X264Api>> X264Library::load(const std::string& path) {
  // The first call decides for the life of this object: its outcome is kept, failure included, and
  // a later call with another path gets the same one.
  std::call_once(once_, [&] { outcome_.emplace(loadX264Api(path)); });
  return *outcome_;
}

bool X264Library::available(const std::string& path) {
  struct stat info {};
  // A missing file returns before load, so it does not use up the single attempt, and a file put
  // there later can still be loaded. It is also not logged.
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  const auto loaded = load(path);
  if (loaded) return true;
  base::logEvent(base::LogLevel::info, kX264LogTarget, "x264 not available", {{"error", loaded.error()}});
  return false;
}

std::string x264LibraryPath() {
  std::string exe(PATH_MAX, '\0');
  const ssize_t n = readlink("/proc/self/exe", exe.data(), exe.size());
  // readlink does not end the text with a zero and cuts it silently, so a result that fills the
  // buffer counts as failure. The file name alone is then returned, which loadX264Api refuses
  // unless it starts with a slash.
  if (n <= 0 || static_cast<std::size_t>(n) >= exe.size()) return std::string(kX264FileName);
  exe.resize(static_cast<std::size_t>(n));
  const auto slash = exe.rfind('/');
  if (slash == std::string::npos) return std::string(kX264FileName);
  return exe.substr(0, slash + 1) + std::string(kX264FileName);
}

bool x264Available(const std::string& path) {
  return X264Library::process().available(path);
}

X264Settings x264Settings(std::uint32_t fps, std::optional<unsigned> hardware_threads) {
  X264Settings settings;
  // Half the hardware threads, within 2 to 8: 12 give 6, 2 give 2, 32 give 8. An unknown count
  // gives 2.
  settings.threads = hardware_threads && *hardware_threads > 0
                         ? std::clamp<std::uint32_t>(*hardware_threads / 2, 2, 8)
                         : 2;
  settings.preset = base::envText("ORVEL_X264_PRESET").value_or("veryfast");
  // Two seconds of frames, 120 at 60 fps; a rate of 0 counts as 1 and gives 2.
  settings.keyint = 2 * std::max<std::uint32_t>(fps, 1);
  return settings;
}

X264Settings x264Settings(std::uint32_t fps) {
  // hardware_concurrency returns 0 when the count is not known.
  const unsigned count = std::thread::hardware_concurrency();
  return x264Settings(fps, count ? std::optional<unsigned>(count) : std::nullopt);
}

Result<std::unique_ptr<Encoder>> openX264(const std::string& path, const EncodeSettings& settings,
                                           X264Library& library) {
  auto api = library.load(path);
  if (!api) return Error{api.error()};
  X264Settings x = x264Settings(settings.fps);
  const std::uint32_t kbps =
      std::min(settings.bitrate, rateCapBps(settings.height, VideoCodec::h264, settings.fps)) /
      1000;
  // c_str() would end at an embedded zero, and the library would see a shorter preset than the one
  // logged.
  if (x.preset.find('\0') != std::string::npos) return Error{"preset"};
  void* handle = api.value()->rx_open(
      static_cast<int>(settings.width), static_cast<int>(settings.height),
      static_cast<int>(std::max<std::uint32_t>(settings.fps, 1)), 1, static_cast<int>(kbps),
      x.preset.c_str(), static_cast<int>(x.threads), static_cast<int>(x.keyint), 1);
  if (!handle) {
    return Error{"x264 refused " + sizeText(settings.width, settings.height) + " at " +
                 std::to_string(settings.fps) + " fps, " + std::to_string(kbps) + " kbps, preset " +
                 x.preset};
  }
  base::logEvent(base::LogLevel::info, kX264LogTarget, "x264 opened",
            {{"width", settings.width},
             {"height", settings.height},
             {"fps", settings.fps},
             {"kbps", kbps},
             {"preset", x.preset},
             {"threads", x.threads},
             {"keyint", x.keyint}});
  // The encoder takes over the handle and a share of the entry points. The height passed here also
  // fixes the rate cap for later setBitrate calls.
  return std::unique_ptr<Encoder>(std::make_unique<X264Encoder>(
      api.take(), handle, std::move(x), settings.width, settings.height, settings.fps, kbps));
}

}  // namespace orvel::media
