/*
 * Turns nested key-value text into a flat map in one pass from left to right. The parse loop keeps
 * the open blocks as a stack of lower-cased keys and stores each value under the joined stack plus
 * its own key. The helpers move one shared cursor, so the order of their calls is the grammar.
 * Malformed text gives no map at all, not the pairs read so far.
 */
#include "helper/sources/vdf.hpp"

#include <vector>

#include "helper/sources/unicode_text.hpp"

namespace orvel::helper::sources {

namespace {

// Nesting deeper than this is not a registry file; the bound keeps hostile input cheap.
constexpr std::size_t kMaxDepth = 64;

// Keeps only a view, so the text must outlive the parser. parse() moves the map out and leaves the
// cursor advanced, so an object serves one call.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  std::optional<std::map<std::string, std::string>> parse() {
    std::vector<std::string> path;
    for (;;) {
      skipSpaceAndComments();
      if (at_ >= text_.size()) break;
      if (text_[at_] == '}') {
        if (path.empty()) return std::nullopt;
        path.pop_back();
        ++at_;
        continue;
      }
      auto key = token();
      if (!key) return std::nullopt;
      skipSpaceAndComments();
      // A brace after a key opens a block: A { B 1 } stores "1" under "a\b".
      if (at_ < text_.size() && text_[at_] == '{') {
        ++at_;
        path.push_back(asciiLower(*key));
        // Checked after the push, so 64 open blocks pass and the 65th fails.
        if (path.size() > kMaxDepth) return std::nullopt;
        continue;
      }
      auto value = token();
      if (!value) return std::nullopt;
      skipCondition();
      std::string full;
      for (const auto& part : path) full += part + "\\";
      full += asciiLower(*key);
      // emplace leaves an existing entry alone; assigning here would let the last repeated key
      // win.
      values_.emplace(std::move(full), std::move(*value));
    }
    if (!path.empty()) return std::nullopt;
    return std::move(values_);
  }

 private:
  void skipSpaceAndComments() {
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++at_;
      } else if (text_.substr(at_, 2) == "//") {
        const auto end = text_.find('\n', at_);
        at_ = end == std::string_view::npos ? text_.size() : end + 1;
      } else {
        break;
      }
    }
  }

  // A platform condition such as [$WIN32] may follow a value.
  void skipCondition() {
    // Without a closed bracket on the same line the cursor goes back, and the text is read as the
    // next key.
    const std::size_t save = at_;
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t')) ++at_;
    if (at_ < text_.size() && text_[at_] == '[') {
      const auto end = text_.find(']', at_);
      if (end != std::string_view::npos) {
        at_ = end + 1;
        return;
      }
    }
    at_ = save;
  }

  // A quoted token may be empty, a bare one may not, so a brace where a value is due fails.
  // Escapes count only inside quotes.
  std::optional<std::string> token() {
    if (at_ >= text_.size()) return std::nullopt;
    std::string out;
    if (text_[at_] == '"') {
      ++at_;
      while (at_ < text_.size() && text_[at_] != '"') {
        char c = text_[at_++];
        if (c == '\\' && at_ < text_.size()) {
          const char e = text_[at_++];
          c = e == 'n' ? '\n' : e == 't' ? '\t' : e;
        }
        out += c;
      }
      if (at_ >= text_.size()) return std::nullopt;  // unterminated
      ++at_;
      return out;
    }
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '{' || c == '}' || c == '"') {
        break;
      }
      out += c;
      ++at_;
    }
    if (out.empty()) return std::nullopt;
    return out;
  }

  std::string_view text_;
  std::size_t at_ = 0;
  std::map<std::string, std::string> values_;
};

}  // namespace

std::optional<std::map<std::string, std::string>> parseVdf(std::string_view text) {
  return Parser(text).parse();
}

}  // namespace orvel::helper::sources
