/*
 * Converts capture-source ids between text and typed values. parseSourceId picks a parser by the
 * prefix and gives nothing unless the rest of the text is well formed to its end. formatSourceId
 * writes the same forms, so a formatted id parses back to an equal value as long as a test
 * pattern's sizes are not 0. Two helpers map a test-pattern kind to its title and thumbnail seed.
 */
#include "helper/sources/source_id.hpp"

#include <charconv>

namespace orvel::helper::sources {

namespace {

bool allDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Plain ASCII digits only: from_chars alone would take a sign or stop early.
template <class T>
std::optional<T> parseDigits(std::string_view text) {
  if (!allDigits(text)) return std::nullopt;
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits alone can still overflow: "4294967296" as a 32-bit value gives an error here, not a
  // wrapped 0.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::int64_t> parseHandle(std::string_view text) {
  const bool negative = !text.empty() && text.front() == '-';
  // The sign is taken off just for the digit check, so "-" and "--5" fail there while "-5" passes.
  const std::string_view digits = negative ? text.substr(1) : text;
  if (!allDigits(digits)) return std::nullopt;
  std::int64_t value = 0;
  // from_chars takes the "-" itself, so the smallest value fits.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<TestPatternSource> parseTestPatternSpec(std::string_view text) {
  TestPatternSource out;
  constexpr std::string_view noise = ":noise";
  constexpr std::string_view sync = ":sync";
  // The ending comes off first so that only the size is left. An unknown one, as in
  // "1280x720:foo", stays in the height and fails its digit check.
  if (text.ends_with(noise)) {
    out.kind = TestPatternKind::noise;
    text.remove_suffix(noise.size());
  } else if (text.ends_with(sync)) {
    out.kind = TestPatternKind::syncMarks;
    text.remove_suffix(sync.size());
  }
  // Split at the first "x": "1x2x3" leaves "2x3" as the height, which is refused.
  const auto x = text.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  const auto width = parseDigits<std::uint32_t>(text.substr(0, x));
  const auto height = parseDigits<std::uint32_t>(text.substr(x + 1));
  if (!width || !height || *width == 0 || *height == 0) return std::nullopt;
  out.width = *width;
  out.height = *height;
  return out;
}

std::optional<SourceId> parseSourceId(std::string_view text) {
  if (text.size() < 2) return std::nullopt;
  if (text.starts_with("w:")) {
    if (auto handle = parseHandle(text.substr(2))) return WindowSource{*handle};
    return std::nullopt;
  }
  if (text.starts_with("m:")) {
    if (auto index = parseDigits<std::uint64_t>(text.substr(2))) return MonitorSource{*index};
    return std::nullopt;
  }
  if (text.starts_with("test:")) {
    // A bad spec falls through to the empty result below.
    if (auto spec = parseTestPatternSpec(text.substr(5))) return *spec;
  }
  return std::nullopt;
}

std::string formatSourceId(const SourceId& id) {
  if (const auto* w = std::get_if<WindowSource>(&id)) return "w:" + std::to_string(w->handle);
  if (const auto* m = std::get_if<MonitorSource>(&id)) return "m:" + std::to_string(m->index);
  // The test pattern is what remains of the three alternatives. std::get would throw for a fourth,
  // so a new type needs its own branch above.
  const auto& t = std::get<TestPatternSource>(id);
  std::string out = "test:" + std::to_string(t.width) + "x" + std::to_string(t.height);
  if (t.kind == TestPatternKind::noise) out += ":noise";
  if (t.kind == TestPatternKind::syncMarks) out += ":sync";
  return out;
}

std::string_view testPatternTitle(TestPatternKind kind) {
  switch (kind) {
    case TestPatternKind::noise:
      return "Test pattern, noise";
    case TestPatternKind::syncMarks:
      return "Test pattern, sync marks";
    case TestPatternKind::plain:
      break;
  }
  return "Test pattern";
}

std::uint32_t testPatternSeed(TestPatternKind kind) {
  switch (kind) {
    case TestPatternKind::noise:
      return 4;
    case TestPatternKind::syncMarks:
      return 8;
    case TestPatternKind::plain:
      break;
  }
  return 0;
}

}  // namespace orvel::helper::sources
