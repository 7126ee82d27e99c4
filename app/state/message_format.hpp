#pragma once

// The small markup of message text: fenced code blocks, inline code, bold, italic and spoilers.
// The parser never fails; markup that does not close or does not qualify stays plain text, and so
// do marks nested deeper than a few levels. Time and memory grow linearly with the text.
// Positions count UTF-16 code units.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orvel::state {

struct FormatRun {
  std::u16string text;
  bool bold = false;
  bool italic = false;
  bool code = false;           // inline code
  std::optional<int> spoiler;  // spoiler group; all runs of one spoiler share it

  friend bool operator==(const FormatRun&, const FormatRun&) = default;
};

struct FormatParagraph {
  std::vector<FormatRun> runs;

  friend bool operator==(const FormatParagraph&, const FormatParagraph&) = default;
};

struct FormatBlock {
  std::u16string code;
  std::optional<int> spoiler;  // set for a hidden block

  friend bool operator==(const FormatBlock&, const FormatBlock&) = default;
};

using FormatPart = std::variant<FormatParagraph, FormatBlock>;

// Never empty: an empty text gives one paragraph with no runs.
std::vector<FormatPart> formatParts(std::u16string_view text);

// What a message row shows of a text: at most kShownCodePoints of it, read from the UTF-8 without
// converting the rest. A cut text ends in "…", and marks the cut left open are closed first, so
// a spoiler or a hidden block cut short stays covered.
inline constexpr std::size_t kShownCodePoints = 4000;
struct ShownText {
  std::u16string text;
  bool cut = false;
};
ShownText shownText(std::string_view utf8, std::size_t limit = kShownCodePoints);

// Hidden parts become "▒▒▒"; parts are joined with "\n".
std::u16string plainText(std::u16string_view text);

// As plainText, but a text cut inside a spoiler never shows its hidden tail.
std::u16string quoteText(std::u16string_view text);

}  // namespace orvel::state
