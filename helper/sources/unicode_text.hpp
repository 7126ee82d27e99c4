#pragma once

// Unicode helpers for titles, names and file names: code-point text, white space, case.

#include <string>
#include <string_view>

namespace orvel::helper::sources {

// UTF-8 to code points; each ill-formed part becomes U+FFFD.
std::u32string toU32(std::string_view utf8);
std::string toUtf8(std::u32string_view text);

// Unicode White_Space.
bool isUnicodeSpace(char32_t c);
// Unicode Alphabetic, or a number (general categories Nd, Nl, No).
bool isAlphanumeric(char32_t c);

std::u32string_view trim(std::u32string_view text);
std::u32string_view trimEnd(std::u32string_view text);
std::string trim(std::string_view utf8);
bool isBlank(std::string_view utf8);

// Full case mappings (one character may become several), language-neutral.
std::u32string toLower(std::u32string_view text);
std::u32string toUpper(std::u32string_view text);
std::string toLower(std::string_view utf8);

// Lower-cases A-Z only.
std::string asciiLower(std::string_view text);
bool equalsAsciiNocase(std::string_view a, std::string_view b);

// The text after the last "\" or "/".
std::string_view lastPathComponent(std::string_view path);

}  // namespace orvel::helper::sources
