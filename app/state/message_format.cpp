/*
 * Splits message markup into parts for display, and makes plain, quoted and cut versions of a
 * text. formatParts looks for fences first and hands the text between blocks to paragraph, where
 * an InlineParser walks it and gives the content of a spoiler, bold or italic mark to a parser of
 * its own. These parsers append to one run vector, so runs keep text order, and one counter
 * numbers spoilers across paragraphs and hidden blocks. plainText flattens what formatParts
 * returns, and quoteText builds on plainText. shownText works on the raw text and closes what its
 * cut left open, so that later parsing still hides it.
 */
#include "app/state/message_format.hpp"

#include <algorithm>

#include "app/state/split_links.hpp"
#include "app/state/text16.hpp"

namespace orvel::state {

namespace {

constexpr std::u16string_view kFence = u"```";
constexpr std::u16string_view kHidden = u"▒▒▒";
constexpr auto npos = std::u16string_view::npos;

// An empty line passes too, so formatParts also drops a line break that directly follows the
// opening fence.
bool isLanguageWord(std::u16string_view line) {
  for (char16_t c : line) {
    const bool ok = (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') ||
                    (c >= u'0' && c <= u'9') || c == u'_' || c == u'+' || c == u'#' || c == u'.' ||
                    c == u'-';
    if (!ok) return false;
  }
  return true;
}

// True for an empty text as well, so six backticks alone make no block.
bool allTrimSpace(std::u16string_view text) {
  for (char16_t c : text) {
    if (!isTrimSpace(c)) return false;
  }
  return true;
}

bool hasNonBlank(std::u16string_view text) {
  for (char16_t c : text) {
    if (!isBlank(c)) return true;
  }
  return false;
}

bool spaceOrTab(char16_t c) {
  return c == u' ' || c == u'\t';
}

// Start of the "||[ \t]*\n?[ \t]*$" match, or npos.
std::size_t barsBeforeStart(std::u16string_view before) {
  // Walks back from the end over at most one line break: for "a || \n" the result is 2, the index
  // of the first bar.
  std::size_t j = before.size();
  while (j > 0 && spaceOrTab(before[j - 1])) --j;
  if (j > 0 && before[j - 1] == u'\n') --j;
  while (j > 0 && spaceOrTab(before[j - 1])) --j;
  if (j >= 2 && before[j - 1] == u'|' && before[j - 2] == u'|') return j - 2;
  return npos;
}

// End of the "[ \t]*\n?[ \t]*\|\|" match at `at`, or npos.
std::size_t barsAfterEnd(std::u16string_view text, std::size_t at) {
  // The result lies just past the bars, so the caller can resume there. `at` may equal the text
  // size, which substr accepts.
  std::size_t j = at;
  while (j < text.size() && spaceOrTab(text[j])) ++j;
  if (j < text.size() && text[j] == u'\n') ++j;
  while (j < text.size() && spaceOrTab(text[j])) ++j;
  if (text.substr(j).starts_with(u"||")) return j + 2;
  return npos;
}

// The text with every "`[^`\n]+`" span taken out.
std::u16string withoutCodeSpans(std::u16string_view text) {
  std::u16string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == u'`') {
      std::size_t j = i + 1;
      while (j < text.size() && text[j] != u'`' && text[j] != u'\n') ++j;
      // A span needs its closing backtick on the same line and something between; otherwise the
      // backtick is copied as text. "a`||`b" becomes "ab", so bars inside code do not sway the
      // count in formatParts.
      if (j > i + 1 && j < text.size() && text[j] == u'`') {
        i = j + 1;
        continue;
      }
    }
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

// Marks nest this deep at most; deeper ones are plain text, so a text of nothing but marks costs
// a few passes over it and never a parse per level.
constexpr int kNestingLimit = 5;

class InlineParser {
 public:
  // Link positions are relative to `text`, so a nested parser has to find the links of its own
  // content again.
  InlineParser(std::u16string_view text, std::vector<FormatRun>& runs, int& counter, int depth)
      : text_(text), runs_(runs), counter_(counter), depth_(depth), links_(linkSpans(text)) {}

  // The arguments describe the marks around this text. `pending` is where text not yet emitted
  // begins, while `i` runs ahead looking for the next mark.
  void parse(bool bold, bool italic, std::optional<int> spoiler) {
    std::size_t i = 0;
    std::size_t pending = 0;
    while (i < text_.size()) {
      // A link is stepped over but not emitted: it stays in the pending text, and a "**" inside it
      // opens nothing.
      if (const auto end = linkEndAt(i)) {
        i = *end;
        continue;
      }
      const auto marker = openAt(i);
      if (!marker) {
        ++i;
        continue;
      }
      if (pending < i) emit(text_.substr(pending, i - pending), bold, italic, false, spoiler);
      const auto content =
          text_.substr(marker->contentStart, marker->contentEnd - marker->contentStart);
      switch (marker->kind) {
        case Kind::code:
          emit(content, bold, italic, true, spoiler);
          break;
        case Kind::spoiler:
          // A spoiler inside a spoiler keeps the outer number, so both are one group; the counter
          // moves only for an outermost one.
          nested(content, bold, italic, spoiler ? spoiler : std::optional<int>(counter_++));
          break;
        case Kind::bold:
          nested(content, true, italic, spoiler);
          break;
        case Kind::italic:
          nested(content, bold, true, spoiler);
          break;
      }
      i = marker->after;
      pending = i;
    }
    if (pending < text_.size()) emit(text_.substr(pending), bold, italic, false, spoiler);
  }

 private:
  enum class Kind { code, spoiler, bold, italic };
  struct Marker {
    Kind kind;
    std::size_t contentStart;
    std::size_t contentEnd;
    std::size_t after;
  };

  // The end of the link that holds `i`, or none.
  std::optional<std::size_t> linkEndAt(std::size_t i) const {
    // Finds the first link that starts after `i`, which leaves the one before it as the only
    // candidate. This needs links_ sorted by start and free of overlaps.
    const auto after = std::upper_bound(links_.begin(), links_.end(), i,
                                        [](std::size_t at, const LinkSpan& s) { return at < s.start; });
    if (after == links_.begin()) return std::nullopt;
    const LinkSpan& span = *std::prev(after);
    if (i < span.start + span.length) return span.start + span.length;
    return std::nullopt;
  }
  bool inLink(std::size_t i) const { return linkEndAt(i).has_value(); }

  void emit(std::u16string_view text, bool bold, bool italic, bool code,
            std::optional<int> spoiler) {
    runs_.push_back({std::u16string(text), bold, italic, code, spoiler});
  }

  void nested(std::u16string_view content, bool bold, bool italic, std::optional<int> spoiler) {
    InlineParser(content, runs_, counter_, depth_ + 1).parse(bold, italic, spoiler);
  }

  // The first `pair` at or after `from` that does not begin inside a link.
  std::size_t findPairOutsideLinks(std::u16string_view pair, std::size_t from) const {
    for (std::size_t at = text_.find(pair, from); at != npos; at = text_.find(pair, at + 1)) {
      if (!inLink(at)) return at;
    }
    return npos;
  }

  // Needs `i` below the text size. When nothing opens, the walk moves on by one unit and the next
  // character gets its own try: in "**a*" the first star stays text and the second opens an italic
  // "a".
  std::optional<Marker> openAt(std::size_t i) const {
    const std::u16string_view rest = text_.substr(i);
    if (rest[0] == u'`') {
      // Only the nearest backtick is tried, and it counts even inside a link. In "``a``" the first
      // one meets empty content and stays text, the second opens code "a", and the last is text
      // again.
      const std::size_t close = text_.find(u'`', i + 1);
      if (close == npos) return std::nullopt;
      const auto content = text_.substr(i + 1, close - i - 1);
      if (content.empty() || content.find(u'\n') != npos || !hasNonBlank(content)) {
        return std::nullopt;
      }
      return Marker{Kind::code, i + 1, close, close + 1};
    }
    // Past the limit only code spans open: they do not nest.
    if (depth_ >= kNestingLimit) return std::nullopt;
    if (rest.starts_with(u"||")) {
      const std::size_t close = findPairOutsideLinks(u"||", i + 2);
      if (close == npos) return std::nullopt;
      const auto content = text_.substr(i + 2, close - i - 2);
      if (content.empty() || !hasNonBlank(content)) return std::nullopt;
      return Marker{Kind::spoiler, i + 2, close, close + 2};
    }
    if (rest.starts_with(u"**")) {
      std::size_t close = findPairOutsideLinks(u"**", i + 2);
      if (close == npos) return std::nullopt;
      // The last two asterisks of a run close it, so "***a***" is bold around "*a*".
      while (close + 2 < text_.size() && text_[close + 2] == u'*') ++close;
      // A blank at either edge disqualifies the pair, so "2 ** 3 ** 4" stays as typed.
      const auto content = text_.substr(i + 2, close - i - 2);
      if (content.empty() || isBlank(content.front()) || isBlank(content.back())) {
        return std::nullopt;
      }
      return Marker{Kind::bold, i + 2, close, close + 2};
    }
    // The closer is sought from i + 2, so the content has at least one character. In "*a *b*" the
    // middle star follows a blank and cannot close, which makes "a *b" italic.
    if (rest[0] == u'*' && rest.size() > 1 && !isBlank(rest[1])) {
      if (const std::size_t at = italicCloserFrom(i + 2); at != npos)
        return Marker{Kind::italic, i + 1, at, at + 1};
    }
    return std::nullopt;
  }

  // The first "*" at or after `from` that can close an italic run: outside links and after a
  // character that is not blank. The walk asks with ever larger `from`, so one scan forward,
  // remembered, serves every ask: a text full of lone stars stays linear.
  std::size_t italicCloserFrom(std::size_t from) const {
    // The remembered scan answers a later start only if its find is not already behind it: a scan
    // from 2 that found 9 also serves 5, but not 10. A scan that found nothing serves all later
    // starts.
    if (closerAsked_ != npos && from >= closerAsked_ &&
        (closerFound_ == npos || closerFound_ >= from)) {
      return closerFound_;
    }
    // `k` starts at 1 or more because the test reads text_[k - 1].
    std::size_t k = std::max(from, std::size_t{1});
    while (k < text_.size() && !(text_[k] == u'*' && !isBlank(text_[k - 1]) && !inLink(k))) ++k;
    closerAsked_ = from;
    closerFound_ = k < text_.size() ? k : npos;
    return closerFound_;
  }

  // A view, also for nested content, so the characters must outlive the parser; emit copies what
  // the runs keep.
  std::u16string_view text_;
  std::vector<FormatRun>& runs_;
  int& counter_;
  int depth_;
  std::vector<LinkSpan> links_;
  mutable std::size_t closerAsked_ = npos;  // the last scan's start, and what it found
  mutable std::size_t closerFound_ = npos;
};

FormatParagraph paragraph(std::u16string_view text, int& counter) {
  FormatParagraph part;
  InlineParser(text, part.runs, counter, 0).parse(false, false, std::nullopt);
  return part;
}

}  // namespace

std::vector<FormatPart> formatParts(std::u16string_view text) {
  std::vector<FormatPart> parts;
  int counter = 0;
  // `search` is where the next fence is looked for, `paragraphStart` where text not yet in a part
  // begins. They drift apart when a pair of fences with only blanks between is passed over.
  std::size_t search = 0;
  std::size_t paragraphStart = 0;
  while (true) {
    const std::size_t open = text.find(kFence, search);
    if (open == npos) break;
    // Steps past the opening fence only. In "``` ```a```" the first pair holds just a blank, so
    // the second fence opens a block "a" and the first stays in the paragraph before it.
    search = open + kFence.size();
    const std::size_t close = text.find(kFence, search);
    if (close == npos) break;  // an unclosed fence stays text

    std::u16string_view content = text.substr(search, close - search);
    // Without a line break there is no language line: "```cpp```" is a block holding "cpp", while
    // "```cpp\nx\n```" holds "x".
    if (const auto lineBreak = content.find(u'\n'); lineBreak != npos) {
      if (isLanguageWord(content.substr(0, lineBreak))) content = content.substr(lineBreak + 1);
    }
    if (content.ends_with(u'\n')) content.remove_suffix(1);
    // Only blanks: no block; its closing fence may open the next one.
    if (allTrimSpace(content)) continue;

    std::u16string_view before = text.substr(paragraphStart, open - paragraphStart);
    std::size_t next = close + kFence.size();
    bool hidden = false;
    // Bars on both sides are not enough: the pair before the fence must open a spoiler, not close
    // one. "||a||```x```||" has two pairs before the fence, so the block stays visible;
    // "||```x```||" has one and is hidden.
    if (const auto barsStart = barsBeforeStart(before); barsStart != npos) {
      const auto barsEnd = barsAfterEnd(text, next);
      if (barsEnd != npos && countBarPairs(withoutCodeSpans(before)) % 2 == 1) {
        hidden = true;
        before = before.substr(0, barsStart);
        next = barsEnd;
      }
    }
    // One line break on each side of a block belongs to the block's own layout and is dropped,
    // here and after the closing fence; further ones stay in the paragraphs.
    if (before.ends_with(u'\n')) before.remove_suffix(1);
    if (!before.empty()) parts.emplace_back(paragraph(before, counter));
    // The paragraph before has been parsed by now, so a hidden block takes its number after the
    // spoilers that precede it.
    parts.emplace_back(FormatBlock{std::u16string(content),
                                   hidden ? std::optional<int>(counter++) : std::nullopt});

    search = next;
    if (search < text.size() && text[search] == u'\n') ++search;
    paragraphStart = search;
  }
  const auto rest = text.substr(std::min(paragraphStart, text.size()));
  // A text that ends with a block gets no empty paragraph after it, but an empty text still gets
  // its one paragraph.
  if (!rest.empty() || parts.empty()) parts.emplace_back(paragraph(rest, counter));
  return parts;
}

ShownText shownText(std::string_view utf8, std::size_t limit) {
  // The byte where code point `limit` starts: count the bytes that start a code point.
  std::size_t points = 0;
  std::size_t end = 0;
  while (end < utf8.size()) {
    // Bytes of the form 10xxxxxx continue a code point. Stopping only at a starting byte means
    // none is split: with limit 2, "éab" stops at byte 3 and keeps "éa".
    if ((static_cast<unsigned char>(utf8[end]) & 0xC0) != 0x80) {
      if (points == limit) break;
      ++points;
    }
    ++end;
  }
  ShownText shown{toUtf16(utf8.substr(0, end)), end < utf8.size()};
  if (!shown.cut) return shown;
  // The fence must be closed before the bars, since a hidden block has its bars outside the
  // fences: "||```abc" becomes "||```abc\n```||…".
  std::size_t fences = 0;
  for (auto at = shown.text.find(kFence); at != npos; at = shown.text.find(kFence, at + 3)) ++fences;
  if (fences % 2 == 1) shown.text += u"\n```";
  if (countBarPairs(shown.text) % 2 == 1) shown.text += u"||";
  shown.text += u"…";
  return shown;
}

std::u16string plainText(std::u16string_view text) {
  std::u16string out;
  bool first = true;
  for (const auto& part : formatParts(text)) {
    if (!first) out += u'\n';
    first = false;
    if (const auto* block = std::get_if<FormatBlock>(&part)) {
      out += block->spoiler ? std::u16string(kHidden) : block->code;
      continue;
    }
    // Runs of one spoiler share a number, so "||a **b**||" gives a single "▒▒▒" for its two runs,
    // while two spoilers side by side give two.
    std::optional<int> lastSpoiler;
    for (const auto& run : std::get<FormatParagraph>(part).runs) {
      if (!run.spoiler) {
        out += run.text;
      } else if (run.spoiler != lastSpoiler) {
        out += kHidden;
      }
      lastSpoiler = run.spoiler;
    }
  }
  return out;
}

std::u16string quoteText(std::u16string_view text) {
  // An odd count means the last "||" never closes, and plainText would show what follows as
  // ordinary text. It is cut off there instead: "a ||secret" gives "a ▒▒▒".
  if (countBarPairs(text) % 2 == 1) {
    return plainText(text.substr(0, text.rfind(u"||"))) + std::u16string(kHidden);
  }
  return plainText(text);
}

}  // namespace orvel::state
