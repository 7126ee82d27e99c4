#pragma once

// H.264 with x264 through liborvel-x264.so, which the helper loads from its own folder on first
// use and checks for the build it was made with.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "media/encoder.hpp"

namespace orvel::media {

inline constexpr std::string_view kX264LogTarget = "orvel_client::stream::x264";
inline constexpr std::string_view kX264FileName = "liborvel-x264.so";
inline constexpr int kX264WantedBuild = 165;
inline constexpr std::string_view kX264NotInstalled =
    "x264 is not installed (liborvel-x264.so beside orvel-stream)";

struct X264Api {
  void* library = nullptr;
  void* (*rx_open)(int, int, int, int, int, const char*, int, int, int) = nullptr;
  int (*rx_set_bitrate)(void*, int) = nullptr;
  int (*rx_encode)(void*, const std::uint8_t*, const std::uint8_t*, const std::uint8_t*, int, int,
                   std::int64_t, int, std::uint8_t**, int*) = nullptr;
  void (*rx_close)(void*) = nullptr;
};

// Loads and checks the library at `path`; never cached. The library stays loaded on success.
Result<std::shared_ptr<const X264Api>> loadX264Api(const std::string& path);

// The once-per-process load: the first call decides, with its path, and the outcome is kept.
class X264Library {
 public:
  static X264Library& process();
  // False without a log line when `path` names no regular file.
  bool available(const std::string& path);
  Result<std::shared_ptr<const X264Api>> load(const std::string& path);

 private:
  std::once_flag once_;
  std::optional<Result<std::shared_ptr<const X264Api>>> outcome_;
};

// liborvel-x264.so in the running executable's folder; the bare name when that is unknown.
std::string x264LibraryPath();
bool x264Available(const std::string& path);

struct X264Settings {
  std::string preset;
  std::uint32_t threads{};
  std::uint32_t keyint{};
};
X264Settings x264Settings(std::uint32_t fps, std::optional<unsigned> hardware_threads);
X264Settings x264Settings(std::uint32_t fps);

Result<std::unique_ptr<Encoder>> openX264(const std::string& path, const EncodeSettings& settings,
                                           X264Library& library = X264Library::process());

}  // namespace orvel::media
