#pragma once

// UTF-16 text as the message views count it: positions and lengths are code units, the way the
// composer reports its cursor. Records carry UTF-8; these helpers cross between the two.

#include <cstddef>
#include <string>
#include <string_view>

namespace orvel::state {

std::u16string toUtf16(std::string_view utf8);
std::string toUtf8(std::u16string_view utf16);

// White space as trimming sees it: 0x09-0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000-0x200A, 0x2028,
// 0x2029, 0x202F, 0x205F, 0x3000, 0xFEFF.
bool isTrimSpace(char16_t c);

// Blank for the inline markup: every code unit up to 0x20 and the wide spaces above.
bool isBlank(char16_t c);

std::u16string_view trimmed(std::u16string_view text);

// Unicode code points (a surrogate pair counts once).
std::size_t codePointCount(std::u16string_view text);
// The first `n` code points.
std::u16string_view firstCodePoints(std::u16string_view text, std::size_t n);

// Lower and upper case of one code unit: ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic.
char16_t lowerUnit(char16_t c);
char16_t upperUnit(char16_t c);
std::u16string lowerCase(std::u16string_view text);

// Counts "||" from the left without overlap.
std::size_t countBarPairs(std::u16string_view text);

}  // namespace orvel::state
