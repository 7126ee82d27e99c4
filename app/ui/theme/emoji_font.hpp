#pragma once

// Emoji in colour wherever text shows them. The text fonts carry outline glyphs of their own for
// part of the emoji (the U+1F600 block among them), which would win over the colour font by
// fallback; so the clusters that show as emoji pictures are found and drawn with the colour font
// explicitly: in laid-out text through format ranges, in text fields through a highlighter.

#include <QFont>
#include <QList>
#include <QRectF>
#include <QString>
#include <QStringList>
#include <QSyntaxHighlighter>
#include <QTextLayout>
#include <utility>
#include <vector>

class QPainter;
class QTextDocument;

namespace orvel::ui::theme {

// The colour emoji families, best first.
QStringList emojiFamilies();
// The colour emoji font at `size` logical pixels of the theme's scale.
QFont emojiFont(double size);

// The emoji of a text: start and length in UTF-16 units of each grapheme cluster that shows as
// an emoji picture (a pictograph of emoji presentation, one asked for by U+FE0F, a keycap, a flag,
// a joined sequence), in order.
std::vector<std::pair<int, int>> emojiSpans(const QString& text);

// Format ranges that set the colour font's families on the emoji of `text`, everything else of
// the text's own formats kept; `offset` moves them along a longer layout text.
QList<QTextLayout::FormatRange> emojiFormats(const QString& text, int offset = 0);

// The width of one line of text with its emoji in colour.
double lineWidth(const QString& text, const QFont& font);

// One line of text in `rect` with its emoji in colour, elided at the right when it does not fit;
// answers the rectangle the drawn text takes.
QRectF drawLine(QPainter& painter, const QRectF& rect, const QString& text, const QFont& font,
                const QColor& color, Qt::Alignment align = Qt::AlignLeft | Qt::AlignVCenter);

// `text` as rich text for a label, its emoji in colour.
QString emojiHtml(const QString& text);

// Colours the emoji of a text field's document as it is edited.
class EmojiHighlighter : public QSyntaxHighlighter {
 public:
  explicit EmojiHighlighter(QTextDocument* document);

 protected:
  void highlightBlock(const QString& text) override;
};

}  // namespace orvel::ui::theme
