/*
 * Makes short display names for games out of window titles and executable file names. Text is
 * decoded to code points, tidied word by word and encoded again, so the length limit counts code
 * points, not bytes. A title loses trailing parts that name a version, a graphics interface, a
 * store or the like, one separator at a time from the right; a file name loses its extension and
 * has its words capitalised. The checks for such parts expect lower-cased text, which
 * cleanGameTitle provides.
 */
#include "helper/sources/game_name.hpp"

#include <array>
#include <optional>

#include "helper/sources/unicode_text.hpp"

namespace orvel::helper::sources {

namespace {

constexpr std::size_t kNameLimit = 48;

// The spaces belong to the separators, so a hyphen inside a word, as in "Half-Moon", does not
// split a title.
constexpr std::array<std::u32string_view, 4> kSeparators{U" - ", U" \u2013 ", U" \u2014 ", U" | "};

constexpr std::array<std::u32string_view, 6> kVersionKeywords{U"ver",   U"ver.",   U"build",
                                                              U"patch", U"update", U"version"};

constexpr std::array<std::u32string_view, 36> kNoiseWords{
    U"early access", U"demo",          U"beta",        U"alpha",        U"playtest",
    U"directx",      U"direct3d",      U"d3d",         U"dx9",          U"dx10",
    U"dx11",         U"dx12",          U"vulkan",      U"opengl",       U"64-bit",
    U"32-bit",       U"64 bit",        U"x64",         U"win64",        U"shipping",
    U"development",  U"debug",         U"steam",       U"epic games",   U"ubisoft connect",
    U"ea app",       U"battle.net",    U"gog galaxy",  U"xbox",         U"microsoft store",
    U"unity",        U"unreal engine", U"multiplayer", U"singleplayer", U"single player",
    U"fps"};

bool isAsciiDigit(char32_t c) {
  return c >= U'0' && c <= U'9';
}
bool isAsciiLetter(char32_t c) {
  return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
}

std::u32string_view firstWord(std::u32string_view text) {
  std::size_t end = 0;
  while (end < text.size() && !isUnicodeSpace(text[end])) ++end;
  return text.substr(0, end);
}

bool isVersionSuffix(std::u32string_view suffix) {
  const std::u32string_view word = firstWord(suffix);
  for (std::u32string_view keyword : kVersionKeywords) {
    if (word != keyword) continue;
    std::u32string_view rest = suffix.substr(word.size());
    while (!rest.empty() && isUnicodeSpace(rest.front())) rest.remove_prefix(1);
    // The keyword needs a number after it: "build 4120" is a version, "update available" is not.
    if (!rest.empty() && isAsciiDigit(rest.front())) return true;
  }
  return false;
}

// V2, v1.0.3, 1.2 and 2.0-rc_1 are version numbers; 2023 is not.
bool isVersionNumber(std::u32string_view suffix) {
  std::u32string_view word = firstWord(suffix);
  const bool hadV = !word.empty() && word.front() == U'v';
  if (hadV) word.remove_prefix(1);
  if (word.empty() || !isAsciiDigit(word.front())) return false;
  bool dot = false;
  for (char32_t c : word) {
    if (!(isAsciiLetter(c) || isAsciiDigit(c) || c == U'-' || c == U'.' || c == U'_')) return false;
    dot = dot || c == U'.';
  }
  // "v2" passes through hadV and "1.2" through the dot; a plain year has neither, so it stays in
  // the title.
  return hadV || dot;
}

bool startsWithNoiseWord(std::u32string_view suffix) {
  for (std::u32string_view noise : kNoiseWords) {
    if (suffix.substr(0, noise.size()) != noise) continue;
    // The next character must not continue the word: "beta 3" is noise, "betatron" is not.
    if (suffix.size() == noise.size() || !isAlphanumeric(suffix[noise.size()])) return true;
  }
  return false;
}

bool isNoise(std::u32string_view suffix) {
  return isVersionSuffix(suffix) || isVersionNumber(suffix) || startsWithNoiseWord(suffix);
}

std::u32string_view stripBrackets(std::u32string_view text) {
  auto bracket = [](char32_t c) { return c == U'(' || c == U')' || c == U'[' || c == U']'; };
  while (!text.empty() && bracket(text.front())) text.remove_prefix(1);
  while (!text.empty() && bracket(text.back())) text.remove_suffix(1);
  return text;
}

// The rightmost occurrence of any separator: where it starts and how long it is.
std::optional<std::pair<std::size_t, std::size_t>> lastSeparator(std::u32string_view text) {
  std::optional<std::pair<std::size_t, std::size_t>> best;
  for (std::u32string_view sep : kSeparators) {
    const auto at = text.rfind(sep);
    if (at != std::u32string_view::npos && (!best || at > best->first)) best = {at, sep.size()};
  }
  return best;
}

// Writes one space before every word but the first, which collapses runs of blanks and drops them
// at both ends. cleanGameTitle relies on this, since its separators have exactly one space on each
// side.
std::u32string joinWords(std::u32string_view text, bool splitAtUnderscore) {
  std::u32string out;
  std::size_t i = 0;
  while (i < text.size()) {
    auto separator = [&](char32_t c) {
      return isUnicodeSpace(c) || (splitAtUnderscore && c == U'_');
    };
    while (i < text.size() && separator(text[i])) ++i;
    std::size_t end = i;
    while (end < text.size() && !separator(text[end])) ++end;
    if (end > i) {
      if (!out.empty()) out += U' ';
      out += text.substr(i, end - i);
    }
    i = end;
  }
  return out;
}

std::u32string shorten(std::u32string_view text) {
  if (text.size() <= kNameLimit) return std::u32string(text);
  // One place is kept for the ellipsis: 60 code points give the first 47 and the ellipsis, 48 in
  // all, or fewer when blanks are trimmed at the cut.
  std::u32string out(trimEnd(text.substr(0, kNameLimit - 1)));
  out += U'\u2026';
  return out;
}

}  // namespace

std::string cleanGameTitle(std::string_view title) {
  std::u32string mapped;
  for (char32_t c : toU32(title)) {
    // These signs vanish without a gap, while control characters become spaces so that the words
    // around them stay apart.
    if (c == U'\u00A9' || c == U'\u00AE' || c == U'\u2122') continue;
    mapped += (c < 0x20 || (c >= 0x7F && c <= 0x9F)) ? U' ' : c;
  }
  std::u32string name = joinWords(mapped, false);

  // Each pass removes one trailing part and looks again: "Foo - Build 12 | DX11" becomes "Foo -
  // Build 12" and then "Foo". The first part that is not noise ends the loop, so a real subtitle
  // and everything before it stay. The name shrinks on each pass, so the loop ends.
  while (const auto sep = lastSeparator(name)) {
    const std::u32string_view before = std::u32string_view(name).substr(0, sep->first);
    if (trim(before).empty()) break;
    std::u32string_view suffix = std::u32string_view(name).substr(sep->first + sep->second);
    // Trimmed a second time because brackets can enclose blanks: "( DX11 )" gives "DX11".
    suffix = trim(stripBrackets(trim(suffix)));
    if (!isNoise(toLower(suffix))) break;
    // The new string is built in full before it is assigned, which matters because before points
    // into name.
    name = std::u32string(trimEnd(before));
  }
  return toUtf8(shorten(name));
}

std::string nameFromExe(std::string_view fileName) {
  const std::u32string file = toU32(lastPathComponent(fileName));
  const auto dot = file.rfind(U'.');
  // A dot at the start belongs to the name and is no extension, so ".foo" is kept whole.
  const std::u32string_view stem = (dot == std::u32string::npos || dot == 0)
                                       ? std::u32string_view(file)
                                       : std::u32string_view(file).substr(0, dot);
  const std::u32string words = joinWords(stem, true);
  std::u32string out;
  bool wordStart = true;
  for (char32_t c : words) {
    if (c == U' ') {
      out += c;
      wordStart = true;
    } else if (wordStart) {
      // Only the first character of a word is raised and the rest keeps its case, so
      // "darkFall_2.exe" becomes "DarkFall 2".
      out += toUpper(std::u32string(1, c));
      wordStart = false;
    } else {
      out += c;
    }
  }
  return toUtf8(shorten(out));
}

std::string shortenName(std::string_view text) {
  return toUtf8(shorten(toU32(text)));
}

}  // namespace orvel::helper::sources
