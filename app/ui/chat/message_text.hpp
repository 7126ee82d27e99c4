#pragma once

// The drawn content of one message: paragraphs of styled runs (bold, italic, inline code, links,
// mentions, spoilers) and fenced code blocks in boxes. A covered spoiler is drawn as a solid bar
// of "█"; a tap on it reveals every part of that spoiler at once. Links open through the link
// hook, mentions of real users open their profile. Laid out once per width and painted as often
// as the list likes; the row keeps it in its layout cache.

#include <QPointF>
#include <QRectF>
#include <QString>
#include <QTextLayout>
#include <QUrl>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#ifndef Q_MOC_RUN
#include "app/state/mentions.hpp"
#endif

class QPainter;

namespace orvel::ui::chat {

// At least one and at most 40 "█", one per code point of the text.
QString spoilerCover(const QString& text);

// What a tap on the text reaches.
struct TextHit {
  enum class Kind { link, mention, spoiler };
  Kind kind = Kind::link;
  QUrl url;
  proto::User user;
  int spoiler = -1;
};

// One drawn run, as tests and the hit test see it.
struct TextPiece {
  QString text;  // as drawn: the cover instead of the text while covered
  bool bold = false;
  bool italic = false;
  bool code = false;
  bool covered = false;
  bool revealed = false;               // in a spoiler that was tapped open
  std::optional<int> spoiler;
  std::optional<QUrl> link;            // a tappable link
  std::optional<proto::User> mention;  // a mention run (id 0: everyone, not tappable)
  bool mentionsMe = false;             // drawn amber (me or everyone), else green
};

class MessageText {
 public:
  struct Inputs {
    std::u16string text;
    state::MentionLookup lookup;
    std::optional<std::int64_t> myId;
    bool edited = false;
  };

  MessageText(const Inputs& inputs, const std::set<int>& revealed);
  ~MessageText();
  MessageText(const MessageText&) = delete;
  MessageText& operator=(const MessageText&) = delete;

  // Lays the text out `width` device pixels wide; answers the height.
  double layout(double width);
  double height() const { return height_; }
  // `selected`: a range of offsets into shownText() drawn as selected.
  void paint(QPainter& painter, QPointF topLeft, std::pair<int, int> selected = {0, 0}) const;
  // `at` relative to the text's top left.
  std::optional<TextHit> hitAt(QPointF at) const;

  // Selecting: the text as shown (covers for covered spoilers, the parts joined with "\n", the
  // edited mark left out), the offset nearest to a point (relative to the top left; a point
  // above or below the text gives its start or end), and the word around an offset.
  QString shownText() const;
  int offsetAt(QPointF at) const;
  std::pair<int, int> wordAt(int offset) const;

  // Every run of every paragraph in order, then one entry per fenced block (code set).
  std::vector<TextPiece> pieces() const;
  int blockCount() const;
  int coveredBlockCount() const;
  // The spoiler ids the text holds.
  std::set<int> spoilers() const;

 private:
  struct Paragraph;
  struct Block;
  struct Part;

  // The part's layout and where its text stands in shownText().
  const QTextLayout& layoutOf(const Part& part) const;
  QPointF textOrigin(const Part& part) const;

  std::vector<std::unique_ptr<Part>> parts_;
  std::unique_ptr<QTextLayout> editedLine_;  // " (edited)" below a last block
  double height_ = 0;
};

}  // namespace orvel::ui::chat
