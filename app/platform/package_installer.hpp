#pragma once

// The system's package installer of phone builds, as the host's "orvel/app" channel offers it:
// handed a downloaded package it answers "started" (it has taken the package), "allow" (the user
// must first allow this app to install apps) or anything else for a failure. It reads the file
// after it answered: the caller keeps the file until `read` has run.

#include <filesystem>
#include <functional>
#include <string>

namespace orvel::platform {

class PackageInstaller {
 public:
  virtual ~PackageInstaller() = default;
  // `read` runs once on the event loop when the installer is done with the file, whatever came
  // of it; never for an answer other than "started".
  virtual std::string installApk(const std::string& path, std::function<void()> read) = 0;
};

// This desktop has no package installer: a package is taken into a folder of its own (written
// beside its final name and renamed, so a cut copy never stands there as whole), from where the
// device's own installer would set it up.
class FolderPackageInstaller final : public PackageInstaller {
 public:
  // `allowed` says whether the user lets this app install apps.
  FolderPackageInstaller(std::filesystem::path inbox, std::function<bool()> allowed);
  std::string installApk(const std::string& path, std::function<void()> read) override;

  const std::filesystem::path& inbox() const { return inbox_; }

 private:
  std::filesystem::path inbox_;
  std::function<bool()> allowed_;
};

}  // namespace orvel::platform
