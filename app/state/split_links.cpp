/*
 * Finds links by asking at one position after another whether a link starts there. linkLengthAt
 * holds the grammar: a known prefix, a fitting character before it, a run up to a space or
 * delimiter, then a trimmed end. linkSpans steps past each link it finds, and splitLinks fills the
 * gaps between the spans with plain runs.
 */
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
  // Setting bit 0x20 turns "H" and "W" into lower case, so most positions are turned down before
  // the prefixes are compared.
  const char16_t first = text[i] | 0x20;
  if (first != u'h' && first != u'w') return std::nullopt;

  const std::u16string_view rest = text.substr(i);
  // Case-blind, in place: every "h" and "w" of a text is asked here.
  const auto startsWith = [&](std::u16string_view candidate) {
    if (rest.size() < candidate.size()) return false;
    for (std::size_t k = 0; k < candidate.size(); ++k) {
      const char16_t c = rest[k];
      if ((c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 0x20) : c) != candidate[k]) return false;
    }
    return true;
  };
  std::size_t prefix = 0;
  for (std::u16string_view candidate : {u"https://", u"http://", u"www."}) {
    if (startsWith(candidate)) {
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
  // The brackets are counted once and the counts follow the cut, so a link ending in a long run
  // of ")" costs its length, not its length squared.
  constexpr std::u16string_view kOpeners = u"([{";
  // Same order as kOpeners: the index of a closer is also the index of its opener's count.
  constexpr std::u16string_view kClosers = u")]}";
  std::array<std::size_t, 3> openers{};
  std::array<std::size_t, 3> closers{};
  for (std::size_t k = 0; k < n; ++k) {
    if (const auto o = kOpeners.find(rest[k]); o != std::u16string_view::npos) ++openers[o];
    if (const auto c = kClosers.find(rest[k]); c != std::u16string_view::npos) ++closers[c];
  }
  const auto drop = [&] {
    // Shortens the link by one unit and keeps both counts true for what is left, which the balance
    // test below relies on.
    const char16_t c = rest[--n];
    if (const auto o = kOpeners.find(c); o != std::u16string_view::npos) --openers[o];
    if (const auto k = kClosers.find(c); k != std::u16string_view::npos) --closers[k];
  };
  while (n > 0) {
    const char16_t c = rest[n - 1];
    if (oneOf(c, u".,;:!?'") || c == u'*' || c == u'|') {
      drop();
      continue;
    }
    if (const auto k = kClosers.find(c); k != std::u16string_view::npos && openers[k] < closers[k]) {
      drop();
      continue;
    }
    break;
  }
  if (n <= prefix) return std::nullopt;
  return n;
}

std::vector<LinkSpan> linkSpans(std::u16string_view text) {
  std::vector<LinkSpan> spans;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto length = linkLengthAt(text, i);
    if (!length) {
      ++i;
      continue;
    }
    spans.push_back({i, *length});
    // The length is greater than the prefix, so the scan moves forward and spans cannot overlap.
    i += *length;
  }
  return spans;
}

std::vector<LinkRun> splitLinks(std::u16string_view text) {
  std::vector<LinkRun> runs;
  std::size_t start = 0;
  for (const auto& span : linkSpans(text)) {
    if (start < span.start) runs.push_back({false, std::u16string(text.substr(start, span.start - start))});
    runs.push_back({true, std::u16string(text.substr(span.start, span.length))});
    start = span.start + span.length;
  }
  if (start < text.size()) runs.push_back({false, std::u16string(text.substr(start))});
  return runs;
}

}  // namespace orvel::state
