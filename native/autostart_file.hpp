#pragma once

// The start-with-the-desktop entry: the XDG autostart file "Orvel.desktop" in the user's
// autostart folder, read and written through the app's registry operations. The Run value
// "Orvel" is the entry's Exec line; the StartupApproved mark is its enabled flag. This module
// alone knows the file's format.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "native/native_record.hpp"

namespace orvel::native {

inline constexpr std::string_view kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view kApprovalKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
inline constexpr std::string_view kAutostartValue = "Orvel";

// $XDG_CONFIG_HOME/autostart/Orvel.desktop, or $HOME/.config/autostart/Orvel.desktop.
std::filesystem::path autostartFilePath();

// A command line as the registry holds it ("\"/path/Orvel\" --tray") as an Exec value, quoted
// by the Desktop Entry rules, and back.
std::string execOfCommand(std::string_view command);
std::string commandOfExec(std::string_view exec);

class AutostartFile {
 public:
  explicit AutostartFile(std::filesystem::path path) : path_(std::move(path)) {}

  std::optional<std::string> readRun() const;
  // None removes the entry (its mark goes with it).
  void writeRun(const std::optional<std::string>& command) const;
  // The enabled mark: 12 bytes, the first odd when the entry is switched off; none when the
  // entry says nothing.
  std::optional<Bytes> readApproval() const;
  // Without an entry there is nothing to mark, and the write does nothing.
  void writeApproval(const std::optional<Bytes>& mark) const;

 private:
  std::optional<std::vector<std::string>> readLines() const;
  void writeLines(const std::vector<std::string>& lines) const;

  std::filesystem::path path_;
};

// The registry operations on the entry; any other key or value name fails with its text.
std::optional<std::string> registryReadString(const std::string& key, const std::string& name);
void registryWriteString(const std::string& key, const std::string& name,
                         const std::optional<std::string>& value);
std::optional<Bytes> registryReadBytes(const std::string& key, const std::string& name);
void registryWriteBytes(const std::string& key, const std::string& name,
                        const std::optional<Bytes>& value);

}  // namespace orvel::native
