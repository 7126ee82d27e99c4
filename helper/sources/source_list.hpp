#pragma once

// The `sources` command: what could be streamed right now, as the go-live dialog lists it.

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "proto/helper_lines.hpp"
#include "helper/sources/desktop.hpp"
#include "helper/sources/game_detection.hpp"

namespace orvel::helper::sources {

// Replaces the whole list by a fixed fake one when "1" (white space around it allowed).
inline constexpr const char* kFakeSourcesVariable = "ORVEL_DEV_STREAM_FAKE_SOURCES";
// A test-pattern spec ("1280x720", "1280x720:noise", ...) listed first; any value switches the
// thumbnails of real sources off.
inline constexpr const char* kTestSourceVariable = "ORVEL_DEV_STREAM_TEST_SOURCE";

struct FoundSource {
  std::variant<WindowInfo, MonitorInfo> source;
  bool detected = false;  // always false for monitors
};

// The entries in output order: the test pattern, the detected game's windows, the other
// windows, the monitors. `appPid`'s windows are left out. Never fails; may be empty.
std::vector<proto::SourceInfo> buildSourceList(std::uint32_t appPid);

// The entry of a test-pattern spec (trimmed first); none when it is not one.
std::optional<proto::SourceInfo> testSourceEntry(std::string_view value);

// The five fixed entries of the fake list.
std::vector<proto::SourceInfo> fakeSourceEntries();

std::vector<FoundSource> detectGameSources(const std::vector<WindowInfo>& windows,
                                             const std::vector<MonitorInfo>& monitors,
                                             const std::optional<GameDetection>& detection,
                                             std::uint32_t appPid);

// Not the app's own, with a title that is not blank, at least 160 × 90.
std::vector<WindowInfo> filterWindows(const std::vector<WindowInfo>& windows,
                                       std::uint32_t appPid);

}  // namespace orvel::helper::sources
