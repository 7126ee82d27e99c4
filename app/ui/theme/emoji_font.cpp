/*
 * Finds the grapheme clusters that show as emoji and gives them the colour font. emojiSpans is the
 * base: emojiFormats turns its spans into format ranges for laid-out lines and the highlighter,
 * and emojiHtml wraps the same spans in markup. Measuring and drawing share one layout helper, so
 * both use the same fonts.
 */
#include "app/ui/theme/emoji_font.hpp"

#include <QFontMetricsF>
#include <QPainter>
#include <QTextBoundaryFinder>
#include <QTextCharFormat>
#include <QTextLine>
#include <algorithm>
#include <iterator>

#include "app/ui/theme/theme.hpp"

namespace orvel::ui::theme {

namespace {

// Code points shown as emoji without being asked to (emoji presentation): the ranges as the
// Unicode emoji data gives them, closed at both ends.
constexpr std::pair<char32_t, char32_t> kPresentation[] = {
    {0x231A, 0x231B},   {0x23E9, 0x23EC},   {0x23F0, 0x23F0},   {0x23F3, 0x23F3},
    {0x25FD, 0x25FE},   {0x2614, 0x2615},   {0x2648, 0x2653},   {0x267F, 0x267F},
    {0x2693, 0x2693},   {0x26A1, 0x26A1},   {0x26AA, 0x26AB},   {0x26BD, 0x26BE},
    {0x26C4, 0x26C5},   {0x26CE, 0x26CE},   {0x26D4, 0x26D4},   {0x26EA, 0x26EA},
    {0x26F2, 0x26F3},   {0x26F5, 0x26F5},   {0x26FA, 0x26FA},   {0x26FD, 0x26FD},
    {0x2705, 0x2705},   {0x270A, 0x270B},   {0x2728, 0x2728},   {0x274C, 0x274C},
    {0x274E, 0x274E},   {0x2753, 0x2755},   {0x2757, 0x2757},   {0x2795, 0x2797},
    {0x27B0, 0x27B0},   {0x27BF, 0x27BF},   {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},
    {0x2B55, 0x2B55},   {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF}, {0x1F18E, 0x1F18E},
    {0x1F191, 0x1F19A}, {0x1F1E6, 0x1F1FF}, {0x1F201, 0x1F201}, {0x1F21A, 0x1F21A},
    {0x1F22F, 0x1F22F}, {0x1F232, 0x1F23A}, {0x1F250, 0x1F251}, {0x1F300, 0x1F6FF},
    {0x1F7E0, 0x1F7FF}, {0x1F900, 0x1FAFF},
};

// Needs the table sorted and free of overlaps. The search finds the first range that starts after
// c, so only the one before it can hold c. For U+231B it stops at U+23E9, and the range before,
// U+231A to U+231B, matches; U+2320 lands on the same range but lies past its end.
bool presentsAsEmoji(char32_t c) {
  const auto* end = std::end(kPresentation);
  const auto* at = std::upper_bound(std::begin(kPresentation), end, c,
                                    [](char32_t v, const auto& range) { return v < range.first; });
  return at != std::begin(kPresentation) && c <= std::prev(at)->second;
}

// A text selector (U+FE0E) anywhere in the cluster wins over the rest. Otherwise U+FE0F or U+20E3
// makes it an emoji whatever it starts with, which is how the digit of a keycap gets in; failing
// both, the first code point decides.
bool isEmojiCluster(QStringView cluster) {
  const char32_t first = cluster.toUcs4().value(0);
  bool asked = false;
  for (const QChar c : cluster) {
    if (c.unicode() == 0xFE0E) return false;  // text presentation asked for
    if (c.unicode() == 0xFE0F || c.unicode() == 0x20E3) asked = true;
  }
  return asked || presentsAsEmoji(first);
}

}  // namespace

// Must name at least one family, since emojiHtml takes the front one.
QStringList emojiFamilies() {
  return {QStringLiteral("Noto Color Emoji")};
}

QFont emojiFont(double size) {
  QFont f;
  f.setFamilies(emojiFamilies());
  // QFont does not accept a pixel size of 0 or less, hence the floor of 1.
  f.setPixelSize(std::max(1, Theme::current().px(size)));
  return f;
}

std::vector<std::pair<int, int>> emojiSpans(const QString& text) {
  std::vector<std::pair<int, int>> spans;
  // Every emoji holds a code unit from U+231A up (keycaps their U+20E3): most texts have none.
  if (std::none_of(text.begin(), text.end(), [](QChar c) { return c.unicode() >= 0x20E3; }))
    return spans;
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  qsizetype start = 0;
  // toNextBoundary answers -1 past the end of the text, which ends the loop.
  for (qsizetype end = finder.toNextBoundary(); end > 0; end = finder.toNextBoundary()) {
    const QStringView cluster = QStringView(text).mid(start, end - start);
    // Surrogates lie above U+20E3 too, so clusters beyond the 16-bit range pass this cheap test.
    // Take "a", two U+1F600 and "b": the emoji start at 1 and 3, two units each, and the second
    // one touches the first, so the result is the single span (1, 4).
    if (std::any_of(cluster.begin(), cluster.end(), [](QChar c) { return c.unicode() >= 0x20E3; }) &&
        isEmojiCluster(cluster)) {
      // Neighbouring emoji make one span.
      if (!spans.empty() && spans.back().first + spans.back().second == start)
        spans.back().second += static_cast<int>(end - start);
      else
        spans.emplace_back(static_cast<int>(start), static_cast<int>(end - start));
    }
    start = end;
  }
  return spans;
}

QList<QTextLayout::FormatRange> emojiFormats(const QString& text, int offset) {
  QList<QTextLayout::FormatRange> formats;
  QTextCharFormat colour;
  colour.setFontFamilies(emojiFamilies());
  // With an offset of 10 the span (1, 4) becomes a range that starts at 11, its length unchanged.
  for (const auto& [start, length] : emojiSpans(text)) formats.push_back({offset + start, length, colour});
  return formats;
}

namespace {

// `text` laid out on one line of at most `width`, its emoji in colour.
QTextLine layOutLine(QTextLayout& layout, double width) {
  // Formats and options have to be in place before beginLayout. The line returned points into the
  // layout, so the caller must keep the layout alive while using it.
  layout.setFormats(emojiFormats(layout.text()));
  QTextOption option;
  option.setWrapMode(QTextOption::NoWrap);
  layout.setTextOption(option);
  layout.beginLayout();
  QTextLine line = layout.createLine();
  if (line.isValid()) line.setLineWidth(width);
  layout.endLayout();
  return line;
}

}  // namespace

double lineWidth(const QString& text, const QFont& font) {
  QTextLayout layout(text, font);
  // The width is only a generous bound; naturalTextWidth gives what the text really takes.
  const QTextLine line = layOutLine(layout, 1e6);
  return line.isValid() ? line.naturalTextWidth() : 0;
}

QRectF drawLine(QPainter& painter, const QRectF& rect, const QString& text, const QFont& font,
                const QColor& color, Qt::Alignment align) {
  const QString shown = QFontMetricsF(font).elidedText(text, Qt::ElideRight, rect.width());
  QTextLayout layout(shown, font);
  const QTextLine line = layOutLine(layout, rect.width());
  if (!line.isValid()) return QRectF(rect.topLeft(), QSizeF(0, rect.height()));
  // The cut above was measured without the emoji formats, so the laid-out width can differ; the
  // cap keeps the answered rectangle inside rect.
  const double width = std::min(rect.width(), line.naturalTextWidth());
  double x = rect.left();
  if (align & Qt::AlignRight) x = rect.right() - width;
  // For a rect from 10 to 110 and a text 40 wide, centring gives x = 40 and right alignment x =
  // 70.
  if (align & Qt::AlignHCenter) x = rect.left() + (rect.width() - width) / 2;
  double y = rect.top();
  if (align & Qt::AlignVCenter) y = rect.top() + (rect.height() - line.height()) / 2;
  if (align & Qt::AlignBottom) y = rect.bottom() - line.height();
  painter.save();
  painter.setPen(color);
  layout.draw(&painter, QPointF(x, y));
  painter.restore();
  return QRectF(QPointF(x, rect.top()), QSizeF(width, rect.height()));
}

QString emojiHtml(const QString& text) {
  QString html;
  int at = 0;
  const QString open = QStringLiteral("<span style=\"font-family: '%1'\">").arg(emojiFamilies().front());
  for (const auto& [start, length] : emojiSpans(text)) {
    // `at` is the end of what is already written: the plain text before each span is escaped here,
    // and the tail after the last span below.
    html += text.mid(at, start - at).toHtmlEscaped() + open + text.mid(start, length) +
            QStringLiteral("</span>");
    at = start + length;
  }
  return html + text.mid(at).toHtmlEscaped();
}

EmojiHighlighter::EmojiHighlighter(QTextDocument* document) : QSyntaxHighlighter(document) {}

void EmojiHighlighter::highlightBlock(const QString& text) {
  // The text is one block and setFormat counts from that block's start, so no offset is needed.
  for (const auto& range : emojiFormats(text)) setFormat(range.start, range.length, range.format);
}

}  // namespace orvel::ui::theme
