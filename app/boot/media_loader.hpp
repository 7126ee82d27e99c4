#pragma once

// The media library as the executable sees it: opened from the executable's folder the first
// time a call, a clip, a cue, the device lists or a camera picture needs it.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "app/boot/media_library.hpp"

namespace orvel::boot {

class MediaLoader {
 public:
  explicit MediaLoader(std::filesystem::path path);

  // The table, the library opened on the first call; none when it cannot be opened (one
  // warning).
  const MediaLibrary* library();

 private:
  std::filesystem::path path_;
  std::mutex mutex_;
  bool tried_ = false;
  const MediaLibrary* table_ = nullptr;
};

// The process's loader, over liborvel_app_media.so beside the running executable.
MediaLoader& mediaLoader();

}  // namespace orvel::boot
