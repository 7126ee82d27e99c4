#include "app/boot/media_loader.hpp"

#include <dlfcn.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QWidget>
#include <string>

namespace orvel::boot {

namespace {

const log::Logger& mediaLog() {
  static const log::Logger log("media");
  return log;
}

}  // namespace

MediaLoader::MediaLoader(std::filesystem::path path) : path_(std::move(path)) {}

const MediaLibrary* MediaLoader::library() {
  std::lock_guard lock(mutex_);
  if (tried_) return table_;
  tried_ = true;
  QElapsedTimer took;
  took.start();
  // The library stays for the life of the process, like the objects it makes.
  void* handle = ::dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    mediaLog().warning("media library not loaded: " + std::string(why ? why : path_.string()));
    return nullptr;
  }
  const auto entry = reinterpret_cast<MediaEntry>(::dlsym(handle, kMediaLibraryEntry));
  const MediaHost host{.build = mediaBuild(), .log = log::ownLogRelay()};
  table_ = entry ? entry(&host) : nullptr;
  if (!table_) {
    mediaLog().warning("media library not loaded: " + path_.string() + " is of another build");
    return nullptr;
  }
  mediaLog().fine([&] { return "media library loaded in " + std::to_string(took.elapsed()) + " ms"; });
  return table_;
}

MediaLoader& mediaLoader() {
  static MediaLoader loader(
      std::filesystem::path(QCoreApplication::applicationDirPath().toStdString()) / kMediaLibraryName);
  return loader;
}

}  // namespace orvel::boot

namespace orvel::ui::voice {

// The executable's camera renderer: the pictures are decoded in the media library (its own copy
// of the views' CameraView). Linked without this file, a program uses the views' own renderer.
CameraRenderer& cameraRenderer() {
  static CameraRenderer renderer = [](const CameraFeed& feed, bool mirror, QWidget* parent) -> QWidget* {
    if (const auto* media = boot::mediaLoader().library())
      return media->newCameraView(feed, mirror, parent);
    return new QWidget(parent);
  };
  return renderer;
}

}  // namespace orvel::ui::voice
