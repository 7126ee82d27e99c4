#pragma once

// A strict reader of one line of JSON text that reads straight into records: every value is
// checked for the form its field asks for as it is met, so reading stops at the first refusal.
// A refusal has a category and the position where it was noticed; its wording reaches nobody.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orvel::helper::lines {

enum class RefusalCategory {
  eof,     // the text ends inside a value
  data,    // well-formed JSON that does not fit the message
  syntax,  // malformed JSON, text after the value, nesting too deep, a non-string tag
};

// "Eof", "Data" or "Syntax": the names the log shows.
std::string_view categoryName(RefusalCategory category);

struct LineRefusal {
  RefusalCategory category{};
  std::size_t line = 1;    // counted from 1
  std::size_t column = 1;  // in bytes, counted from 1
  std::string reason;      // for tests and debugging only; never logged with the line

  friend bool operator==(const LineRefusal&, const LineRefusal&) = default;
};

class RefusalError : public std::runtime_error {
 public:
  explicit RefusalError(LineRefusal refusal)
      : std::runtime_error(refusal.reason), refusal_(std::move(refusal)) {}
  const LineRefusal& refusal() const noexcept { return refusal_; }

 private:
  LineRefusal refusal_;
};

class JsonCursor {
 public:
  // Objects and arrays nest at most 127 levels deep, the outermost counting as the first.
  static constexpr int kDepthBudget = 128;

  explicit JsonCursor(std::string_view text) : text_(text) {}

  std::size_t offset() const { return pos_; }
  int depthBudget() const { return budget_; }
  // A cursor over the same text, at a value that was already read once (a held payload).
  JsonCursor at(std::size_t offset, int depthBudget) const;

  [[noreturn]] void refuse(RefusalCategory category, std::string reason, std::size_t at) const;

  // JSON white space: space, tab, LF, CR.
  void skipSpace();
  bool atEnd() const { return pos_ >= text_.size(); }
  // The next byte after white space; refuses as Eof at the end of the text.
  char peekValue();
  // Refuses unless only white space is left.
  void expectEnd();

  // Objects: `onMember(key, keyOffset)` must read the member's value.
  template <class OnMember>
  void readObject(OnMember&& onMember);
  // Offset of the '}' that ended the last object read.
  std::size_t lastObjectEnd() const { return lastObjectEnd_; }

  // Any well-formed value, read and dropped.
  void skipValue();

  bool takeNull();  // true (and consumed) when the next value is null
  std::string readString(std::string_view expected = "a string");
  bool readBool();
  // An integer without fraction or exponent inside T's range.
  template <std::integral T>
  T readInteger();
  // Any number, as the nearest float: beyond the float range it is infinite, below it zero.
  float readF32();
  // A tag or an enumeration: its exact spelling among `spellings`; the index. A value that is
  // not a string refuses as Syntax, another spelling as Data.
  std::size_t readSpelling(std::span<const std::string_view> spellings, std::string_view what);

  // Refuses as Data because the next value is not of the `expected` form: at once for an object
  // or array, after reading it for a scalar (which may refuse as Syntax or Eof first).
  [[noreturn]] void refuseWrongType(std::string_view expected);

 private:
  struct Number {
    std::size_t start = 0;
    std::size_t end = 0;
    bool integral = true;
  };

  char next();  // the byte at the cursor, consumed; Eof at the end
  void expectByte(char byte, std::string_view what);
  void enterNested();
  void leaveNested() { ++budget_; }
  void readLiteral(std::string_view word);
  void readStringInto(std::string* out);  // nullptr: check and skip
  void readEscape(std::string* out);
  void readUtf8Sequence(std::string* out);  // at a byte of 0x80 or above
  unsigned readHex4();
  Number scanNumber();
  // The number at the cursor, integral; its sign and its magnitude (saturated).
  struct Integral {
    std::size_t start = 0;
    bool negative = false;
    std::uint64_t magnitude = 0;
    bool tooLarge = false;  // beyond 64 bits
  };
  Integral readIntegral(std::string_view what);

  std::string_view text_;
  std::size_t pos_ = 0;
  int budget_ = kDepthBudget;
  std::size_t lastObjectEnd_ = 0;
};

template <std::integral T>
T JsonCursor::readInteger() {
  constexpr std::string_view what =
      std::is_signed_v<T> ? "a signed integer" : "an unsigned integer";
  const Integral n = readIntegral(what);
  const std::uint64_t limit =
      n.negative ? (std::is_signed_v<T> ? std::uint64_t{1} << (sizeof(T) * 8 - 1) : 0)
                 : static_cast<std::uint64_t>(std::numeric_limits<T>::max());
  if (n.tooLarge || n.magnitude > limit) {
    refuse(RefusalCategory::data, "a number out of range for " + std::string(what), n.start);
  }
  if (!n.negative) return static_cast<T>(n.magnitude);
  if constexpr (std::is_signed_v<T>) {
    // Minus the magnitude without passing through a too-large positive value.
    return n.magnitude == 0 ? T{0} : static_cast<T>(-static_cast<T>(n.magnitude - 1) - 1);
  } else {
    return T{0};  // "-0"
  }
}

template <class OnMember>
void JsonCursor::readObject(OnMember&& onMember) {
  if (peekValue() != '{') refuseWrongType("an object");
  ++pos_;
  enterNested();
  skipSpace();
  if (!atEnd() && text_[pos_] == '}') {
    lastObjectEnd_ = pos_++;
    leaveNested();
    return;
  }
  while (true) {
    skipSpace();
    if (atEnd()) refuse(RefusalCategory::eof, "the text ends inside an object", pos_);
    if (text_[pos_] != '"') refuse(RefusalCategory::syntax, "a member name is not a string", pos_);
    const std::size_t keyOffset = pos_;
    const std::string key = readString();
    skipSpace();
    expectByte(':', "':' after a member name");
    onMember(std::string_view(key), keyOffset);
    skipSpace();
    const char after = next();
    if (after == '}') {
      lastObjectEnd_ = pos_ - 1;
      leaveNested();
      return;
    }
    if (after != ',') refuse(RefusalCategory::syntax, "expected ',' or '}'", pos_ - 1);
  }
}

}  // namespace orvel::helper::lines
