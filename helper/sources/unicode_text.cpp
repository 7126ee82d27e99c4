/*
 * Does text work on whole code points by going from UTF-8 to UTF-32, through ICU's UTF-16 strings,
 * and back. toU32 and toUtf8 are the two ends; the UTF-8 forms of trim and toLower are built from
 * them, so ill-formed bytes come back as U+FFFD. asciiLower, equalsAsciiNocase and
 * lastPathComponent work on the bytes directly.
 */
#include "helper/sources/unicode_text.hpp"
#include "base/utf8.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <algorithm>

namespace orvel::helper::sources {

namespace {

icu::UnicodeString toIcu(std::u32string_view text) {
  return icu::UnicodeString::fromUTF32(reinterpret_cast<const UChar32*>(text.data()),
                                       static_cast<std::int32_t>(text.size()));
}

std::u32string fromIcu(const icu::UnicodeString& text) {
  std::u32string out;
  out.reserve(static_cast<std::size_t>(text.length()));
  for (std::int32_t i = 0; i < text.length();) {
    // A code point above U+FFFF takes two UTF-16 units, so the step is 1 or 2 and the reserved
    // length is an upper bound.
    const UChar32 c = text.char32At(i);
    out.push_back(static_cast<char32_t>(c));
    i += U16_LENGTH(c);
  }
  return out;
}

}  // namespace

std::u32string toU32(std::string_view utf8) {
  // ICU's conversion replaces each maximal ill-formed subsequence by U+FFFD.
  return fromIcu(icu::UnicodeString::fromUTF8(
      icu::StringPiece(utf8.data(), static_cast<std::int32_t>(utf8.size()))));
}

std::string toUtf8(std::u32string_view text) {
  std::string out;
  toIcu(text).toUTF8String(out);
  return out;
}

bool isUnicodeSpace(char32_t c) {
  return u_isUWhiteSpace(static_cast<UChar32>(c));
}

bool isAlphanumeric(char32_t c) {
  const auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  // Numbers beyond the decimal digits count too, such as superscript two (U+00B2).
  const auto type = u_charType(cp);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::u32string_view trim(std::u32string_view text) {
  while (!text.empty() && isUnicodeSpace(text.front())) text.remove_prefix(1);
  return trimEnd(text);
}

std::u32string_view trimEnd(std::u32string_view text) {
  while (!text.empty() && isUnicodeSpace(text.back())) text.remove_suffix(1);
  return text;
}

std::string trim(std::string_view utf8) {
  return toUtf8(trim(toU32(utf8)));
}

bool isBlank(std::string_view utf8) {
  return trim(toU32(utf8)).empty();
}

std::u32string toLower(std::u32string_view text) {
  return fromIcu(toIcu(text).toLower(icu::Locale::getRoot()));
}

std::u32string toUpper(std::u32string_view text) {
  return fromIcu(toIcu(text).toUpper(icu::Locale::getRoot()));
}

std::string toLower(std::string_view utf8) {
  return toUtf8(toLower(toU32(utf8)));
}

std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // The bytes of other letters in UTF-8 lie outside A to Z, so they stay as they are and the
    // length is kept.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool equalsAsciiNocase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && asciiLower(a) == asciiLower(b);
}

std::string_view lastPathComponent(std::string_view path) {
  const auto at = path.find_last_of("\\/");
  // A path that ends in a separator gives an empty view.
  return at == std::string_view::npos ? path : path.substr(at + 1);
}

}  // namespace orvel::helper::sources
