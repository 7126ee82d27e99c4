#pragma once

#include <cstdint>
#include <string>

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

}  // namespace orvel::state
