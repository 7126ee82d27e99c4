#pragma once

// The link grammar of the chat: where a link starts and ends in plain message text. Formatting
// marks and mentions inside a link are left alone, so every text rule asks here first.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::state {

struct LinkRun {
  bool link = false;
  std::u16string text;

  friend bool operator==(const LinkRun&, const LinkRun&) = default;
};

// Consecutive runs whose texts, joined, give the text back; an empty text gives no run.
std::vector<LinkRun> splitLinks(std::u16string_view text);

// Where the links of `text` are, in order, without copying the text: start and length.
struct LinkSpan {
  std::size_t start = 0;
  std::size_t length = 0;
};
std::vector<LinkSpan> linkSpans(std::u16string_view text);

// The length of the link that starts at `i`, in code units.
std::optional<std::size_t> linkLengthAt(std::u16string_view text, std::size_t i);

}  // namespace orvel::state
