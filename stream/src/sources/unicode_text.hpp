#pragma once

// Unicode helpers for titles, names and file names: code-point text, white space, case.

#include <string>
#include <string_view>

namespace orvel::stream {

// UTF-8 to code points; each ill-formed part becomes U+FFFD.
std::u32string to_u32(std::string_view utf8);
std::string to_utf8(std::u32string_view text);
// The bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// Unicode White_Space.
bool is_unicode_space(char32_t c);
// Unicode Alphabetic, or a number (general categories Nd, Nl, No).
bool is_alphanumeric(char32_t c);

std::u32string_view trim(std::u32string_view text);
std::u32string_view trim_end(std::u32string_view text);
std::string trim(std::string_view utf8);
bool is_blank(std::string_view utf8);

// Full case mappings (one character may become several), language-neutral.
std::u32string to_lower(std::u32string_view text);
std::u32string to_upper(std::u32string_view text);
std::string to_lower(std::string_view utf8);

// Lower-cases A-Z only.
std::string ascii_lower(std::string_view text);
bool equals_ascii_nocase(std::string_view a, std::string_view b);

// The text after the last "\" or "/".
std::string_view last_path_component(std::string_view path);

}  // namespace orvel::stream
