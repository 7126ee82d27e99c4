#include "app/state/split_links.hpp"

#include <array>

#include "app/state/text16.hpp"

namespace orvel::state {

namespace {

bool oneOf(char16_t c, std::u16string_view set) {
  return set.find(c) != std::u16string_view::npos;
}

}  // namespace

std::optional<std::size_t> linkLengthAt(std::u16string_view text, std::size_t i) {
  if (i >= text.size()) return std::nullopt;
  const char16_t first = text[i] | 0x20;
  if (first != u'h' && first != u'w') return std::nullopt;

  const std::u16string_view rest = text.substr(i);
  std::u16string head(rest.substr(0, 8));
  for (auto& c : head) c = (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 0x20) : c;
  std::size_t prefix = 0;
  for (std::u16string_view candidate : {u"https://", u"http://", u"www."}) {
    if (std::u16string_view(head).starts_with(candidate)) {
      prefix = candidate.size();
      break;
    }
  }
  if (prefix == 0) return std::nullopt;

  // A link never starts inside a word.
  if (i > 0) {
    const char16_t before = text[i - 1];
    if (!isTrimSpace(before) && !oneOf(before, u"([{<\"'*|")) return std::nullopt;
  }

  std::size_t n = rest.size();
  for (std::size_t k = 0; k < rest.size(); ++k) {
    if (isTrimSpace(rest[k]) || oneOf(rest[k], u"<>\"`")) {
      n = k;
      break;
    }
  }

  // Trailing punctuation and unbalanced closing brackets belong to the sentence, not the link.
  while (n > 0) {
    const char16_t c = rest[n - 1];
    if (oneOf(c, u".,;:!?'") || c == u'*' || c == u'|') {
      --n;
      continue;
    }
    if (c == u')' || c == u']' || c == u'}') {
      const char16_t opener = c == u')' ? u'(' : c == u']' ? u'[' : u'{';
      std::size_t openers = 0;
      std::size_t closers = 0;
      for (std::size_t k = 0; k < n; ++k) {
        if (rest[k] == opener) ++openers;
        if (rest[k] == c) ++closers;
      }
      if (openers < closers) {
        --n;
        continue;
      }
    }
    break;
  }
  if (n <= prefix) return std::nullopt;
  return n;
}

std::vector<LinkRun> splitLinks(std::u16string_view text) {
  std::vector<LinkRun> runs;
  std::size_t i = 0;
  std::size_t start = 0;
  while (i < text.size()) {
    const auto length = linkLengthAt(text, i);
    if (!length) {
      ++i;
      continue;
    }
    if (start < i) runs.push_back({false, std::u16string(text.substr(start, i - start))});
    runs.push_back({true, std::u16string(text.substr(i, *length))});
    i += *length;
    start = i;
  }
  if (start < text.size()) runs.push_back({false, std::u16string(text.substr(start))});
  return runs;
}

}  // namespace orvel::state
