/*
 * Text helpers built on ICU, with std::u32string as the working form. UTF-8 input is decoded to
 * code points, trimmed or case-mapped there, and encoded again, so ill-formed bytes come back as
 * U+FFFD. The ASCII and path helpers work on the bytes directly and leave such input as it is.
 */
#include "sources/unicode_text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <algorithm>

namespace orvel::stream {

namespace {

icu::UnicodeString toIcu(std::u32string_view text) {
  return icu::UnicodeString::fromUTF32(reinterpret_cast<const UChar32*>(text.data()),
                                       static_cast<std::int32_t>(text.size()));
}

std::u32string fromIcu(const icu::UnicodeString& text) {
  std::u32string out;
  // An upper bound: the UTF-16 length is at least the number of code points.
  out.reserve(static_cast<std::size_t>(text.length()));
  for (std::int32_t i = 0; i < text.length();) {
    const UChar32 c = text.char32At(i);
    out.push_back(static_cast<char32_t>(c));
    // Steps over both halves of a surrogate pair, so U+1F600 moves i by 2 and gives one code
    // point.
    i += U16_LENGTH(c);
  }
  return out;
}

}  // namespace

std::u32string to_u32(std::string_view utf8) {
  // ICU's conversion replaces each maximal ill-formed subsequence by U+FFFD.
  return fromIcu(icu::UnicodeString::fromUTF8(
      icu::StringPiece(utf8.data(), static_cast<std::int32_t>(utf8.size()))));
}

std::string to_utf8(std::u32string_view text) {
  std::string out;
  toIcu(text).toUTF8String(out);
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  // Measuring without a buffer still checks every sequence; only ill-formed input is refused.
  UErrorCode status = U_ZERO_ERROR;
  std::int32_t length = 0;
  u_strFromUTF8(nullptr, 0, &length, bytes.data(), static_cast<std::int32_t>(bytes.size()),
                &status);
  // With no buffer, ICU reports an overflow for any text that is not empty. That is the normal
  // outcome here, so U_FAILURE would be the wrong test.
  return status != U_INVALID_CHAR_FOUND && status != U_ILLEGAL_ARGUMENT_ERROR;
}

bool is_unicode_space(char32_t c) {
  return u_isUWhiteSpace(static_cast<UChar32>(c));
}

bool is_alphanumeric(char32_t c) {
  const auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(cp);
  // These number types also take in characters that are not plain digits, such as U+00BD, the
  // one-half sign.
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// The result is a view into the caller's text and must not outlive it.
std::u32string_view trim(std::u32string_view text) {
  while (!text.empty() && is_unicode_space(text.front())) text.remove_prefix(1);
  return trim_end(text);
}

std::u32string_view trim_end(std::u32string_view text) {
  while (!text.empty() && is_unicode_space(text.back())) text.remove_suffix(1);
  return text;
}

std::string trim(std::string_view utf8) {
  // The decoded text is a temporary that the inner view points into, so the encoding has to happen
  // within this same expression.
  return to_utf8(trim(to_u32(utf8)));
}

bool is_blank(std::string_view utf8) {
  return trim(to_u32(utf8)).empty();
}

// The root locale keeps the result independent of the user's language: "I" becomes "i" under a
// Turkish locale too.
std::u32string to_lower(std::u32string_view text) {
  return fromIcu(toIcu(text).toLower(icu::Locale::getRoot()));
}

std::u32string to_upper(std::u32string_view text) {
  return fromIcu(toIcu(text).toUpper(icu::Locale::getRoot()));
}

std::string to_lower(std::string_view utf8) {
  return to_utf8(to_lower(to_u32(utf8)));
}

// Bytes of multi-byte UTF-8 characters are all above 0x7F, so they pass through unchanged.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

// Gives "b.exe" for "C:\a/b.exe", the whole text when there is no separator, and an empty view for
// a path that ends in one. The view points into path.
std::string_view last_path_component(std::string_view path) {
  const auto at = path.find_last_of("\\/");
  return at == std::string_view::npos ? path : path.substr(at + 1);
}

}  // namespace orvel::stream
