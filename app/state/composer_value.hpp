#pragma once

#include <cstdint>
#include <algorithm>
#include <string>
#include <string_view>

namespace orvel::state {

// The composer's text with its selection, in UTF-16 code units as the text field reports them.
struct ComposerValue {
  std::u16string text;
  std::int64_t start = 0;
  std::int64_t end = 0;

  static ComposerValue collapsed(std::u16string text, std::int64_t at) {
    return {std::move(text), at, at};
  }
  friend bool operator==(const ComposerValue&, const ComposerValue&) = default;
};

// `insert` put over the selection (appended when there is none), the caret after it.
inline ComposerValue insertAtCursor(const ComposerValue& value, std::u16string_view insert) {
  const auto length = static_cast<std::int64_t>(value.text.size());
  std::int64_t start = value.start;
  std::int64_t end = value.end;
  if (start < 0 || end < 0) start = end = length;
  if (start > end) std::swap(start, end);
  start = std::min(start, length);
  end = std::min(end, length);
  std::u16string text = value.text.substr(0, static_cast<std::size_t>(start));
  text += insert;
  text += value.text.substr(static_cast<std::size_t>(end));
  return ComposerValue::collapsed(std::move(text), start + static_cast<std::int64_t>(insert.size()));
}

}  // namespace orvel::state
