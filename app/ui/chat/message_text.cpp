/*
 * Turns one message's text into laid-out parts that can be measured, drawn, hit-tested and
 * selected. The constructor parses the text into paragraphs and code blocks, puts the cover in
 * place of each unrevealed spoiler and gives every part a range in one shared run of text offsets.
 * The layout step then breaks lines for a width and stacks the parts, and must run before painting
 * or mapping points, since both read the positions it stores. Painting, selection and word lookup
 * share those offsets, while hit-testing goes from a point to the piece drawn there. A change of
 * text, revealed spoilers or theme needs a new object; a change of width needs only another
 * layout.
 */
#include "app/ui/chat/message_text.hpp"

#include <QPainter>
#include <QPainterPath>
#include <QTextBoundaryFinder>
#include <QTextLine>
#include <algorithm>
#include <cmath>

#include "app/state/message_format.hpp"
#include "app/state/text16.hpp"
#include "app/ui/chat/links.hpp"
#include "app/ui/theme/emoji_font.hpp"
#include "app/ui/theme/theme.hpp"

namespace orvel::ui::chat {

namespace {

// Longer texts get a cover of this many characters, so beyond it covers no longer differ by
// length.
constexpr int kCoverMax = 40;

QString qstr(std::u16string_view text) {
  return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}

// Counts a surrogate pair as one, so an emoji outside the basic plane adds one cover character,
// not two. An unpaired surrogate still counts as one.
int codePoints(const QString& text) {
  int n = 0;
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) ++i;
    ++n;
  }
  return n;
}

// Wraps anywhere a line is too long for the width, at word boundaries where it can.
QTextOption wrapping() {
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  return option;
}

// Breaks the text into lines stacked from y = 0 and returns their summed height. The width is held
// to at least 1 because a block passes its width less the padding, which can be negative in a very
// narrow row.
double layoutLines(QTextLayout& layout, double width) {
  layout.beginLayout();
  double y = 0;
  for (;;) {
    QTextLine line = layout.createLine();
    if (!line.isValid()) break;
    line.setLineWidth(std::max(1.0, width));
    line.setPosition(QPointF(0, y));
    y += line.height();
  }
  layout.endLayout();
  return y;
}

}  // namespace

// Empty text still gives one cover character, so the spoiler keeps something to click. Three
// characters give three, a hundred give 40.
QString spoilerCover(const QString& text) {
  return QString(std::clamp(codePoints(text), 1, kCoverMax), QChar(0x2588));
}

// There are exactly two kinds, Paragraph and Block; the methods below test for one with
// dynamic_cast and take the other for granted with static_cast. A third kind would break those
// casts.
struct MessageText::Part {
  virtual ~Part() = default;
  double top = 0;
  double height = 0;
  int base = 0;    // where its text starts in shownText()
  int length = 0;  // of its selectable text (a paragraph's edited mark is not)
};

// Text with inline styling. Spans follow each other without gaps in the layout's text, and a point
// is resolved by finding the span that holds its character. The edited mark lies after the last
// span and belongs to none.
struct MessageText::Paragraph : Part {
  struct Span {
    int start = 0;
    int length = 0;
    TextPiece piece;
  };
  QTextLayout layout;
  std::vector<Span> spans;
};

// A code block in its own box. The layout holds what is shown, which is the cover while the
// spoiler is closed; `code` keeps the real text.
struct MessageText::Block : Part {
  QString code;
  std::optional<int> spoiler;
  bool covered = false;
  QTextLayout layout;
  QRectF box;  // relative to the part's top
};

MessageText::MessageText(const Inputs& inputs, const std::set<int>& revealed) {
  const theme::Theme& theme = theme::Theme::current();
  const QFont body = theme.font(14);
  const QColor text = theme::color(theme::colors::text);
  const auto parts = state::formatParts(inputs.text);

  for (std::size_t p = 0; p < parts.size(); ++p) {
    const bool last = p + 1 == parts.size();
    if (const auto* para = std::get_if<state::FormatParagraph>(&parts[p])) {
      auto out = std::make_unique<Paragraph>();
      QString all;
      QList<QTextLayout::FormatRange> formats;
      // Appends one piece to the paragraph, recording its span and format at the current end of
      // the text. Lengths are taken before the piece is moved into the span. Later settings win
      // over earlier ones, so the cover overrides code colours.
      const auto add = [&](TextPiece piece) {
        Paragraph::Span span;
        span.start = static_cast<int>(all.size());
        span.length = static_cast<int>(piece.text.size());
        QTextCharFormat format;
        QFont font = piece.code ? theme.monoFont(13) : body;
        if (piece.bold) font.setWeight(QFont::Bold);
        if (piece.italic) font.setItalic(true);
        if (piece.mention && !piece.covered) font.setWeight(QFont::DemiBold);
        format.setFont(font);
        format.setForeground(text);
        if (piece.code) {
          format.setForeground(theme::color(theme::colors::white));
          format.setBackground(theme::color(theme::colors::codeBg));
        }
        // Foreground and background are the same colour, so the cover reads as a solid bar.
        if (piece.covered) {
          format.setForeground(theme::color(theme::colors::spoiler));
          format.setBackground(theme::color(theme::colors::spoiler));
        } else {
          // A mention inside a revealed spoiler replaces this tint with its own background below;
          // a link keeps the tint.
          if (piece.revealed)
            format.setBackground(theme::color(theme::colors::spoiler, 110.0 / 255));
          if (piece.mention) {
            const QRgb c = piece.mentionsMe ? theme::colors::amber : theme::colors::accent;
            format.setForeground(theme::color(c));
            format.setBackground(theme::color(c, 38.0 / 255));
          } else if (piece.link) {
            format.setForeground(theme::color(theme::colors::accent));
            format.setFontUnderline(true);
            format.setUnderlineColor(theme::color(theme::colors::accent));
          }
        }
        all += piece.text;
        // An empty piece keeps its span but adds no format range, and no character can ever fall
        // inside it.
        if (span.length > 0) formats.push_back({span.start, span.length, format});
        out->spans.push_back(std::move(span));
        out->spans.back().piece = std::move(piece);
      };

      for (const auto& run : para->runs) {
        const bool inSpoiler = run.spoiler.has_value();
        const bool covered = inSpoiler && !revealed.count(*run.spoiler);
        const auto base = [&](QString t) {
          TextPiece piece;
          piece.text = std::move(t);
          piece.bold = run.bold;
          piece.italic = run.italic;
          piece.code = run.code;
          piece.spoiler = run.spoiler;
          piece.revealed = inSpoiler && !covered;
          return piece;
        };
        // Code runs skip the mention and link split, so a name or address inside code stays plain
        // text.
        if (run.code) {
          TextPiece piece = base(qstr(run.text));
          if (covered) {
            piece.covered = true;
            piece.text = spoilerCover(piece.text);
          }
          add(std::move(piece));
          continue;
        }
        for (const auto& m : state::splitMentions(run.text, inputs.lookup)) {
          TextPiece piece = base(qstr(m.text));
          if (covered) {
            // Nothing of a covered piece applies but the cover.
            piece.covered = true;
            // The hidden words never enter the layout, so selecting or reading the shown text
            // yields only cover characters.
            piece.text = spoilerCover(piece.text);
          } else if (m.link) {
            piece.link = linkUri(piece.text);
          } else if (m.user) {
            piece.mention = *m.user;
            piece.mentionsMe = m.user->id == 0 || (inputs.myId && m.user->id == *inputs.myId);
          }
          add(std::move(piece));
        }
      }
      // The mark is laid out with the last paragraph so it flows on its final line, but it is left
      // out of the selectable length. An edited "ok" has 11 characters in the layout and a length
      // of 2.
      if (last && inputs.edited) {
        const int start = static_cast<int>(all.size());
        all += QStringLiteral(" (edited)");
        QTextCharFormat format;
        format.setFont(theme.font(11));
        format.setForeground(theme::color(theme::colors::secondary));
        formats.push_back({start, static_cast<int>(all.size()) - start, format});
      }
      out->layout.setText(all);
      out->length = static_cast<int>(all.size());
      if (last && inputs.edited) out->length -= static_cast<int>(QStringLiteral(" (edited)").size());
      out->layout.setFont(body);
      out->layout.setTextOption(wrapping());
      formats += theme::emojiFormats(all);
      out->layout.setFormats(formats);
      parts_.push_back(std::move(out));
    } else {
      const auto& block = std::get<state::FormatBlock>(parts[p]);
      auto out = std::make_unique<Block>();
      out->code = qstr(block.code);
      out->spoiler = block.spoiler;
      out->covered = block.spoiler && !revealed.count(*block.spoiler);
      QString shown = out->code;
      if (out->covered) {
        // A slab of about the block's shape.
        QStringList lines;
        // Each line is covered separately to keep the line count. Lines of 6, 0 and 1 characters
        // become covers of 6, 1 and 1.
        for (const QString& line : out->code.split(QLatin1Char('\n'))) lines << spoilerCover(line);
        shown = lines.join(QLatin1Char('\n'));
      }
      // QTextLayout starts a new line at a line separator, not at "\n". The swap is one character
      // for one, so offsets stay valid, and shownText swaps back.
      shown.replace(QLatin1Char('\n'), QChar::LineSeparator);
      out->layout.setText(shown);
      out->length = static_cast<int>(shown.size());
      out->layout.setFont(theme.monoFont(13));
      out->layout.setTextOption(wrapping());
      QTextCharFormat format;
      format.setForeground(out->covered ? theme::color(theme::colors::spoiler)
                                        : theme::color(theme::colors::white));
      out->layout.setFormats(QList<QTextLayout::FormatRange>{{0, static_cast<int>(shown.size()), format}} +
                             theme::emojiFormats(shown));
      parts_.push_back(std::move(out));
      // A block has no text line for the mark to follow, so it gets a layout of its own below the
      // box.
      if (last && inputs.edited) {
        editedLine_ = std::make_unique<QTextLayout>(QStringLiteral(" (edited)"), theme.font(11));
      }
    }
  }
  // Parts of length 5 and 3 get bases 0 and 6, because offset 5 is the line break between them.
  // shownText must join the parts the same way or selections would shift.
  int base = 0;
  for (auto& part : parts_) {
    part->base = base;
    base += part->length + 1;  // the "\n" between parts
  }
}

MessageText::~MessageText() = default;

// Stacks the parts from top to bottom and returns the total height. It can be called again with
// another width, as every position is overwritten.
double MessageText::layout(double width) {
  const theme::Theme& theme = theme::Theme::current();
  double y = 0;
  for (auto& part : parts_) {
    part->top = y;
    if (auto* para = dynamic_cast<Paragraph*>(part.get())) {
      para->height = layoutLines(para->layout, width);
    } else {
      auto* block = static_cast<Block*>(part.get());
      const double margin = theme.pxF(4);
      const double padX = theme.pxF(10);
      const double padY = theme.pxF(8);
      const double inner = layoutLines(block->layout, width - 2 * padX);
      block->box = QRectF(0, margin, width, inner + 2 * padY);
      // The outer margin counts in the part's height but lies outside the box. With unscaled
      // sizes, 20 of text gives a box of 36 and a part of 44.
      block->height = inner + 2 * padY + 2 * margin;
    }
    y += part->height;
  }
  if (editedLine_) y += layoutLines(*editedLine_, width);
  height_ = y;
  return height_;
}

// `selected` is a range of shownText offsets; an empty range draws no selection.
void MessageText::paint(QPainter& painter, QPointF topLeft, std::pair<int, int> selected) const {
  const theme::Theme& theme = theme::Theme::current();
  // The selected stretch of one part, in its layout's positions.
  const auto selection = [&](const Part& part) {
    QList<QTextLayout::FormatRange> ranges;
    // Clips the selection to this part. With parts at 0 to 5 and 6 to 9, a selection of 3 to 8
    // marks positions 3 to 5 in the first and 0 to 2 in the second.
    const int from = std::max(selected.first, part.base);
    const int to = std::min(selected.second, part.base + part.length);
    if (from >= to) return ranges;
    QTextCharFormat format;
    format.setBackground(theme::color(theme::colors::accent, 0.35));
    format.setForeground(QColor(Qt::white));
    ranges.push_back({from - part.base, to - from, format});
    return ranges;
  };
  for (const auto& part : parts_) {
    const QPointF at = topLeft + QPointF(0, part->top);
    if (const auto* para = dynamic_cast<const Paragraph*>(part.get())) {
      para->layout.draw(&painter, at, selection(*part));
      continue;
    }
    const auto* block = static_cast<const Block*>(part.get());
    const QRectF box = block->box.translated(at);
    const double radius = theme.pxF(6);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    if (block->covered) {
      painter.setPen(Qt::NoPen);
      painter.setBrush(theme::color(theme::colors::spoiler));
    } else {
      painter.setPen(QPen(theme::color(theme::colors::codeBg), 1));
      painter.setBrush(theme::color(theme::colors::page));
    }
    // The half-pixel inset keeps the one-pixel outline inside the box.
    painter.drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
    painter.restore();
    block->layout.draw(&painter, box.topLeft() + QPointF(theme.pxF(10), theme.pxF(8)),
                       selection(*part));
  }
  if (editedLine_) {
    painter.save();
    // This layout has no formats, so its colour comes from the painter's pen.
    painter.setPen(theme::color(theme::colors::secondary));
    editedLine_->draw(&painter, topLeft + QPointF(0, parts_.empty() ? 0 : parts_.back()->top +
                                                                           parts_.back()->height));
    painter.restore();
  }
}

// Finds the spoiler, mention or link under a point, with `at` relative to the text's top left.
// Plain text, the edited mark and the space beside a line give nothing.
std::optional<TextHit> MessageText::hitAt(QPointF at) const {
  for (const auto& part : parts_) {
    if (at.y() < part->top || at.y() >= part->top + part->height) continue;
    const QPointF local = at - QPointF(0, part->top);
    if (const auto* para = dynamic_cast<const Paragraph*>(part.get())) {
      for (int i = 0; i < para->layout.lineCount(); ++i) {
        const QTextLine line = para->layout.lineAt(i);
        if (local.y() < line.y() || local.y() >= line.y() + line.height()) continue;
        if (local.x() < 0 || local.x() > line.naturalTextWidth()) return std::nullopt;
        // CursorOnCharacter picks the character under the point. The default picks the nearest gap
        // between characters, which could land in the neighbouring span.
        const int cursor = line.xToCursor(local.x(), QTextLine::CursorOnCharacter);
        for (const auto& span : para->spans) {
          if (cursor < span.start || cursor >= span.start + span.length) continue;
          const TextPiece& piece = span.piece;
          // The spoiler id is present here, since only runs that have one are ever covered.
          if (piece.covered) return TextHit{TextHit::Kind::spoiler, {}, {}, *piece.spoiler};
          if (piece.mention && piece.mention->id != 0)
            return TextHit{TextHit::Kind::mention, {}, *piece.mention, -1};
          if (piece.link) return TextHit{TextHit::Kind::link, *piece.link, {}, -1};
          return std::nullopt;
        }
        return std::nullopt;
      }
      return std::nullopt;
    }
    const auto* block = static_cast<const Block*>(part.get());
    if (block->covered && block->box.contains(local))
      return TextHit{TextHit::Kind::spoiler, {}, {}, *block->spoiler};
    return std::nullopt;
  }
  return std::nullopt;
}

const QTextLayout& MessageText::layoutOf(const Part& part) const {
  if (const auto* para = dynamic_cast<const Paragraph*>(&part)) return para->layout;
  return static_cast<const Block&>(part).layout;
}

// Where the part's text begins, relative to the whole message. The padding must match what paint
// uses, or drags would select text away from the pointer.
QPointF MessageText::textOrigin(const Part& part) const {
  if (dynamic_cast<const Paragraph*>(&part)) return QPointF(0, part.top);
  const theme::Theme& theme = theme::Theme::current();
  return static_cast<const Block&>(part).box.topLeft() +
         QPointF(theme.pxF(10), part.top + theme.pxF(8));
}

QString MessageText::shownText() const {
  QString text;
  for (const auto& part : parts_) {
    if (part->base > 0) text += QLatin1Char('\n');
    text += layoutOf(*part).text().left(part->length);
  }
  text.replace(QChar::LineSeparator, QLatin1Char('\n'));
  return text;
}

// Unlike hitAt this always answers, with the nearest offset, so a drag may leave the text. Above
// everything it gives 0, and points beside a line clamp to that line's ends.
int MessageText::offsetAt(QPointF at) const {
  if (parts_.empty()) return 0;
  if (at.y() < parts_.front()->top) return 0;
  for (const auto& part : parts_) {
    // The last part also takes points below its own end.
    if (at.y() >= part->top + part->height && part != parts_.back()) continue;
    const QTextLayout& layout = layoutOf(*part);
    const QPointF local = at - textOrigin(*part);
    if (layout.lineCount() == 0) return part->base;
    // The line at that height, or the nearest one.
    int index = layout.lineCount() - 1;
    for (int i = 0; i < layout.lineCount(); ++i) {
      if (local.y() < layout.lineAt(i).y() + layout.lineAt(i).height()) {
        index = i;
        break;
      }
    }
    if (local.y() >= part->height) return part->base + part->length;
    const int cursor = layout.lineAt(index).xToCursor(local.x());
    // The clamp keeps the offset in front of the edited mark.
    return part->base + std::clamp(cursor, 0, part->length);
  }
  return parts_.back()->base + parts_.back()->length;
}

// The range between word boundaries around an offset. In "hi there", offset 4 gives 3 to 8, while
// offset 2 gives the space, 2 to 3. At the end of the text the range is empty.
std::pair<int, int> MessageText::wordAt(int offset) const {
  const QString text = shownText();
  offset = std::clamp(offset, 0, static_cast<int>(text.size()));
  QTextBoundaryFinder finder(QTextBoundaryFinder::Word, text);
  finder.setPosition(offset);
  qsizetype start = finder.isAtBoundary() ? offset : finder.toPreviousBoundary();
  // toPreviousBoundary may have moved the finder, so it is set back before looking forward.
  finder.setPosition(offset);
  qsizetype end = finder.toNextBoundary();
  if (start < 0) start = 0;
  if (end < 0) end = text.size();
  return {static_cast<int>(start), static_cast<int>(end)};
}

// Blocks are reported as one code piece each, with the text as shown: cover characters while
// closed. The edited mark is not included.
std::vector<TextPiece> MessageText::pieces() const {
  std::vector<TextPiece> out;
  for (const auto& part : parts_) {
    if (const auto* para = dynamic_cast<const Paragraph*>(part.get())) {
      for (const auto& span : para->spans) out.push_back(span.piece);
    } else {
      const auto* block = static_cast<const Block*>(part.get());
      TextPiece piece;
      piece.text = block->layout.text();
      piece.text.replace(QChar::LineSeparator, QLatin1Char('\n'));
      piece.code = true;
      piece.covered = block->covered;
      piece.revealed = block->spoiler && !block->covered;
      piece.spoiler = block->spoiler;
      out.push_back(std::move(piece));
    }
  }
  return out;
}

int MessageText::blockCount() const {
  return static_cast<int>(std::count_if(parts_.begin(), parts_.end(), [](const auto& part) {
    return dynamic_cast<const Block*>(part.get()) != nullptr;
  }));
}

int MessageText::coveredBlockCount() const {
  return static_cast<int>(std::count_if(parts_.begin(), parts_.end(), [](const auto& part) {
    const auto* block = dynamic_cast<const Block*>(part.get());
    return block && block->covered;
  }));
}

// Both open and closed spoilers are listed. The set merges pieces that share an id, as when one
// spoiler holds several styled runs.
std::set<int> MessageText::spoilers() const {
  std::set<int> ids;
  for (const auto& piece : pieces())
    if (piece.spoiler) ids.insert(*piece.spoiler);
  return ids;
}

}  // namespace orvel::ui::chat
