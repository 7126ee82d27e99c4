#pragma once

// A picture of one window as the X server holds it (the viewer draws through Mesa's software GL,
// whose swaps land in the server), written as a PNG.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace orvel::helper::watch::testing {

// Saves `window` on `display` to `path`; what went wrong, or none once the file is written.
std::optional<std::string> saveWindowPng(const std::string& display, std::uint32_t window,
                                         const std::filesystem::path& path);

}  // namespace orvel::helper::watch::testing
