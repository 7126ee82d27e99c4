/*
 * Walks a JSON text byte by byte and checks its grammar and the type asked for in the same pass,
 * without building a tree. The typed readers start with peekValue, which skips white space and
 * refuses at the end of the text, then consume the value and leave pos_ just past it. A violation
 * goes to refuse, which throws, so no reader returns a partial result. skipValue applies the same
 * grammar to unwanted values, going through readObject for objects.
 */
#include "helper/lines/json_cursor.hpp"

#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "base/utf8.hpp"
#include "helper/lines/json_line.hpp"

namespace orvel::helper::lines {

std::string_view categoryName(RefusalCategory category) {
  switch (category) {
    case RefusalCategory::eof:
      return "Eof";
    case RefusalCategory::data:
      return "Data";
    case RefusalCategory::syntax:
      return "Syntax";
  }
  return "Syntax";
}

// Carries the caller's budget over, so a payload read a second time meets the same nesting limit
// as in the first pass; a fresh cursor would start again at kDepthBudget.
JsonCursor JsonCursor::at(std::size_t offset, int depthBudget) const {
  JsonCursor cursor(text_);
  cursor.pos_ = offset;
  cursor.budget_ = depthBudget;
  return cursor;
}

void JsonCursor::refuse(RefusalCategory category, std::string reason, std::size_t at) const {
  LineRefusal refusal{category, 1, 1, std::move(reason)};
  const std::size_t end = std::min(at, text_.size());
  std::size_t lineStart = 0;
  for (std::size_t i = 0; i < end; ++i) {
    if (text_[i] == '\n') {
      ++refusal.line;
      lineStart = i + 1;
    }
  }
  refusal.column = at - lineStart + 1;
  throw RefusalError(std::move(refusal));
}

void JsonCursor::skipSpace() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
    ++pos_;
  }
}

char JsonCursor::peekValue() {
  skipSpace();
  if (atEnd()) refuse(RefusalCategory::eof, "the text ends where a value is due", pos_);
  return text_[pos_];
}

void JsonCursor::expectEnd() {
  skipSpace();
  if (!atEnd()) refuse(RefusalCategory::syntax, "text after the value", pos_);
}

char JsonCursor::next() {
  if (atEnd()) refuse(RefusalCategory::eof, "the text ends inside a value", pos_);
  return text_[pos_++];
}

void JsonCursor::expectByte(char byte, std::string_view what) {
  if (next() != byte) refuse(RefusalCategory::syntax, "expected " + std::string(what), pos_ - 1);
}

// Called with the opening bracket already consumed, hence pos_ - 1 in the refusal. From a budget
// of 128, the 127th level leaves 1 and passes, and the 128th reaches 0 and is refused; this also
// bounds the recursion of skipValue.
void JsonCursor::enterNested() {
  if (--budget_ <= 0) refuse(RefusalCategory::syntax, "nesting too deep", pos_ - 1);
}

void JsonCursor::readLiteral(std::string_view word) {
  for (char expected : word) {
    const std::size_t at = pos_;
    if (next() != expected) refuse(RefusalCategory::syntax, "not a JSON literal", at);
  }
}

void JsonCursor::skipValue() {
  const char c = peekValue();
  switch (c) {
    case '{':
      // Member names are ignored here, so a repeated name inside a skipped object is accepted.
      readObject([this](std::string_view, std::size_t) { skipValue(); });
      return;
    case '[': {
      ++pos_;
      enterNested();
      skipSpace();
      // An empty array has to be caught before the loop, which starts by demanding a value. That
      // same demand refuses "[1,]", since ']' cannot start a value.
      if (!atEnd() && text_[pos_] == ']') {
        ++pos_;
        leaveNested();
        return;
      }
      while (true) {
        skipValue();
        skipSpace();
        const char after = next();
        if (after == ']') break;
        if (after != ',') refuse(RefusalCategory::syntax, "expected ',' or ']'", pos_ - 1);
      }
      leaveNested();
      return;
    }
    case '"':
      readStringInto(nullptr);
      return;
    case 't':
      readLiteral("true");
      return;
    case 'f':
      readLiteral("false");
      return;
    case 'n':
      readLiteral("null");
      return;
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        scanNumber();
        return;
      }
      refuse(RefusalCategory::syntax, "not the start of a value", pos_);
  }
}

void JsonCursor::refuseWrongType(std::string_view expected) {
  const char c = peekValue();
  const std::size_t start = pos_;
  const bool scalar =
      c == '"' || c == 't' || c == 'f' || c == 'n' || c == '-' || (c >= '0' && c <= '9');
  if (c != '{' && c != '[' && !scalar) {
    refuse(RefusalCategory::syntax, "not the start of a value", start);
  }
  // A malformed scalar is refused by its own reader before the type is judged: "tru" where a
  // number is due gives Eof, "true" gives Data.
  if (scalar) skipValue();
  refuse(RefusalCategory::data, "expected " + std::string(expected), start);
}

// The first letter decides: anything but 'n' returns false with only white space consumed, while a
// word such as "nope" throws instead of returning false.
bool JsonCursor::takeNull() {
  if (peekValue() != 'n') return false;
  readLiteral("null");
  return true;
}

std::string JsonCursor::readString(std::string_view expected) {
  if (peekValue() != '"') refuseWrongType(expected);
  std::string out;
  readStringInto(&out);
  return out;
}

void JsonCursor::readStringInto(std::string* out) {
  ++pos_;  // the opening quote
  while (true) {
    const std::size_t at = pos_;
    const auto c = static_cast<unsigned char>(next());
    if (c == '"') return;
    if (c == '\\') {
      readEscape(out);
    } else if (c < 0x20) {
      refuse(RefusalCategory::syntax, "a control character inside a string", at);
    } else if (c < 0x80) {
      if (out) out->push_back(static_cast<char>(c));
    } else {
      --pos_;
      readUtf8Sequence(out);
    }
  }
}

void JsonCursor::readUtf8Sequence(std::string* out) {
  const std::size_t length = base::utf8SequenceLength(text_, pos_);
  if (length == 0) {
    // Continuation bytes up to the end: the text ends inside the string.
    std::size_t i = pos_ + 1;
    while (i < text_.size() && (static_cast<unsigned char>(text_[i]) & 0xC0) == 0x80) ++i;
    const auto lead = static_cast<unsigned char>(text_[pos_]);
    const std::size_t wanted = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    // A cut-off sequence is Eof, a broken one Syntax. With E2 82 as the last two bytes, wanted is
    // 3 and i - pos_ is 2, so more text could have completed it; with a quote after them, the same
    // bytes are invalid. Leads outside C2 to F4 begin no valid sequence and are Syntax even at the
    // end.
    if (i == text_.size() && i - pos_ < wanted && lead >= 0xC2 && lead <= 0xF4) {
      refuse(RefusalCategory::eof, "the text ends inside a string", text_.size());
    }
    refuse(RefusalCategory::syntax, "invalid UTF-8", pos_);
  }
  if (out) out->append(text_.substr(pos_, length));
  pos_ += length;
}

unsigned JsonCursor::readHex4() {
  unsigned value = 0;
  for (int i = 0; i < 4; ++i) {
    const std::size_t at = pos_;
    const char c = next();
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      refuse(RefusalCategory::syntax, "invalid \\u escape", at);
    }
    value = value * 16 + digit;
  }
  return value;
}

void JsonCursor::readEscape(std::string* out) {
  const std::size_t at = pos_ - 1;
  const char c = next();
  char plain = 0;
  switch (c) {
    case '"':
      plain = '"';
      break;
    case '\\':
      plain = '\\';
      break;
    case '/':
      plain = '/';
      break;
    case 'b':
      plain = '\b';
      break;
    case 'f':
      plain = '\f';
      break;
    case 'n':
      plain = '\n';
      break;
    case 'r':
      plain = '\r';
      break;
    case 't':
      plain = '\t';
      break;
    case 'u':
      break;
    default:
      refuse(RefusalCategory::syntax, "invalid escape", at);
  }
  if (c != 'u') {
    if (out) out->push_back(plain);
    return;
  }
  std::uint32_t code = readHex4();
  if (code >= 0xDC00 && code <= 0xDFFF) {
    refuse(RefusalCategory::syntax, "a lone trailing surrogate", at);
  }
  if (code >= 0xD800 && code <= 0xDBFF) {
    const std::size_t second = pos_;
    if (next() != '\\' || next() != 'u') {
      refuse(RefusalCategory::syntax, "a lone leading surrogate", second);
    }
    const unsigned low = readHex4();
    if (low < 0xDC00 || low > 0xDFFF) {
      refuse(RefusalCategory::syntax, "a lone leading surrogate", second);
    }
    code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
  }
  if (!out) return;
  // Lone surrogates were refused above, so the three-byte branch cannot emit one. U+00E9 takes the
  // two-byte branch: 0xC0 | 3 and 0x80 | 0x29 give C3 A9.
  if (code < 0x80) {
    out->push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (code >> 6)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (code >> 12)));
    out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (code >> 18)));
    out->push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

// Needs pos_ on a '-' or a digit, which callers ensure by peeking, as the first access has no end
// check. It finds extent and form and converts nothing: "1e2" is not integral although its value
// is whole. In "01" the scan ends after the 0, and the 1 is left to be refused by the next read.
JsonCursor::Number JsonCursor::scanNumber() {
  Number number;
  number.start = pos_;
  const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  const auto digits = [&] {
    while (!atEnd() && isDigit(text_[pos_])) ++pos_;
  };
  if (text_[pos_] == '-') ++pos_;
  const std::size_t first = pos_;
  const char lead = next();
  if (lead == '0') {
    // a leading zero stands alone
  } else if (isDigit(lead)) {
    digits();
  } else {
    refuse(RefusalCategory::syntax, "invalid number", first);
  }
  if (!atEnd() && text_[pos_] == '.') {
    number.integral = false;
    ++pos_;
    const std::size_t at = pos_;
    if (!isDigit(next())) refuse(RefusalCategory::syntax, "invalid number", at);
    digits();
  }
  if (!atEnd() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    number.integral = false;
    ++pos_;
    if (!atEnd() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    const std::size_t at = pos_;
    if (!isDigit(next())) refuse(RefusalCategory::syntax, "invalid number", at);
    digits();
  }
  number.end = pos_;
  return number;
}

bool JsonCursor::readBool() {
  const char c = peekValue();
  if (c == 't') {
    readLiteral("true");
    return true;
  }
  if (c == 'f') {
    readLiteral("false");
    return false;
  }
  refuseWrongType("a bool");
}

JsonCursor::Integral JsonCursor::readIntegral(std::string_view what) {
  const char c = peekValue();
  if (c != '-' && (c < '0' || c > '9')) refuseWrongType(what);
  const Number number = scanNumber();
  if (!number.integral) {
    refuse(RefusalCategory::data, "a fraction or exponent where " + std::string(what) + " is due",
           number.start);
  }
  Integral out;
  out.start = number.start;
  const char* first = text_.data() + number.start;
  const char* last = text_.data() + number.end;
  if (*first == '-') {
    out.negative = true;
    ++first;
  }
  // from_chars takes no minus sign for an unsigned type, hence the sign stripped above. On
  // overflow, as for 18446744073709551616, it leaves magnitude at 0, so tooLarge is what makes
  // readInteger refuse.
  const auto [ptr, ec] = std::from_chars(first, last, out.magnitude);
  out.tooLarge = ec != std::errc() || ptr != last;
  return out;
}

float JsonCursor::readF32() {
  const char c = peekValue();
  if (c != '-' && (c < '0' || c > '9')) refuseWrongType("a number");
  const Number number = scanNumber();
  // The C library rounds a decimal text of any length to the nearest float, to an infinity past
  // the largest one; the "C" locale keeps '.' the decimal point whatever the process has set.
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", nullptr);
  // strtof_l needs a terminating null, which a view into the line does not promise.
  const std::string digits(text_.substr(number.start, number.end - number.start));
  return strtof_l(digits.c_str(), nullptr, cLocale);
}

std::size_t JsonCursor::readSpelling(std::span<const std::string_view> spellings,
                                     std::string_view what) {
  peekValue();
  const std::size_t start = pos_;
  if (text_[pos_] != '"')
    refuse(RefusalCategory::syntax, std::string(what) + " is not a string", pos_);
  const std::string text = readString();
  for (std::size_t i = 0; i < spellings.size(); ++i) {
    if (spellings[i] == text) return i;
  }
  refuse(RefusalCategory::data, "an unknown " + std::string(what), start);
}

}  // namespace orvel::helper::lines
