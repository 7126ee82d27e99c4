#pragma once

// The text that names a capture source: "w:" and a window handle, "m:" and a monitor's place in
// the monitor list, or "test:" and a test-pattern size. `sources` writes it; the live start line
// hands it back unchanged.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace orvel::helper::sources {

enum class TestPatternKind { plain, noise, syncMarks };

struct WindowSource {
  std::int64_t handle = 0;
  bool operator==(const WindowSource&) const = default;
};

// `index` is the place in `listMonitors`, primary first, from 0.
struct MonitorSource {
  std::uint64_t index = 0;
  bool operator==(const MonitorSource&) const = default;
};

struct TestPatternSource {
  TestPatternKind kind = TestPatternKind::plain;
  std::uint32_t width = 0;   // not 0
  std::uint32_t height = 0;  // not 0
  bool operator==(const TestPatternSource&) const = default;
};

using SourceId = std::variant<WindowSource, MonitorSource, TestPatternSource>;

// Case-sensitive, nothing trimmed; none for anything else.
std::optional<SourceId> parseSourceId(std::string_view text);
std::string formatSourceId(const SourceId& id);

// "1280x720", "1280x720:noise", "1280x720:sync".
std::optional<TestPatternSource> parseTestPatternSpec(std::string_view text);

// "Test pattern", "Test pattern, noise", "Test pattern, sync marks".
std::string_view testPatternTitle(TestPatternKind kind);
// Seed of the kind's thumbnail: 0, 4 or 8.
std::uint32_t testPatternSeed(TestPatternKind kind);

}  // namespace orvel::helper::sources
