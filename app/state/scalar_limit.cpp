/*
 * Cuts an edit back to a limit counted in code points by dropping whole grapheme clusters just
 * before the caret, while the text after it stays. fittingCommit lays the commit into the text,
 * runs the result through scalarLimit and reads the surviving part of the commit from the caret
 * that comes back.
 */
#include "app/state/scalar_limit.hpp"

#include <QString>
#include <QTextBoundaryFinder>
#include <algorithm>
#include <vector>

#include "app/state/text16.hpp"

namespace orvel::state {

ComposerValue scalarLimit(const ComposerValue& before, const ComposerValue& after,
                          std::size_t limit) {
  const std::size_t count = codePointCount(after.text);
  if (count <= limit) return after;
  std::size_t excess = count - limit;
  const auto length = static_cast<std::int64_t>(after.text.size());
  std::int64_t cut = std::max(after.start, after.end);
  // With no usable selection, a negative end or one beyond the text, the cut starts at the text's
  // end.
  if (after.start < 0 || after.end < 0 || cut > length) cut = length;
  const std::u16string head = after.text.substr(0, static_cast<std::size_t>(cut));
  const std::u16string tail = after.text.substr(static_cast<std::size_t>(cut));
  // The grapheme clusters before the cut.
  const QString text = QString::fromStdU16String(head);
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  std::vector<qsizetype> bounds{0};
  while (finder.toNextBoundary() >= 0) bounds.push_back(finder.position());
  // The list opens with 0, so it holds one more entry than there are clusters.
  std::size_t kept = bounds.size() - 1;  // clusters kept
  while (excess > 0 && kept > 0) {
    const auto from = static_cast<std::size_t>(bounds[kept - 1]);
    const auto to = static_cast<std::size_t>(bounds[kept]);
    const std::size_t scalars = codePointCount(std::u16string_view(head).substr(from, to - from));
    // Clamped because excess is unsigned: an emoji of 5 scalars dropped for an excess of 1 leaves
    // the text 4 under the limit.
    excess = scalars >= excess ? 0 : excess - scalars;
    --kept;
  }
  // Even an empty head is not enough, so the tail alone is over the limit and the edit is refused.
  if (excess > 0) return before;
  const auto keptUnits = static_cast<std::size_t>(bounds[kept]);
  ComposerValue out;
  out.text = head.substr(0, keptUnits) + tail;
  out.start = out.end = static_cast<std::int64_t>(keptUnits);
  return out;
}

std::u16string fittingCommit(std::u16string_view text, std::size_t start, std::size_t end,
                             std::u16string_view commit, std::size_t limit) {
  end = std::min(end, text.size());
  start = std::min(start, end);
  ComposerValue before;
  before.text = std::u16string(text);
  before.start = static_cast<std::int64_t>(start);
  before.end = static_cast<std::int64_t>(end);
  std::u16string joined(text.substr(0, start));
  joined += commit;
  joined += text.substr(end);
  const auto caret = static_cast<std::int64_t>(start + commit.size());
  const ComposerValue kept = scalarLimit(before, ComposerValue::collapsed(joined, caret), limit);
  // Cut into the text before the commit (it was over the limit already): nothing of it fits.
  if (kept == before || kept.end < before.start) return {};
  // With "xyz" put at 2 in "abcd" and a limit of 6, the caret comes back at 4 and "xy" is
  // returned.
  return kept.text.substr(start, static_cast<std::size_t>(kept.end) - start);
}

}  // namespace orvel::state
