#pragma once

// The chat's message list: a scroll area that paints only the rows in view. Rows are measured
// when they come near the viewport (their layouts kept in a cache of bounded size) and estimated
// before that; when rows change above the view (an older page landing, a row measured for the
// first time), the first row in view keeps its place on screen. The history line is the first
// item and a 4 px spacer the last. Controls inside rows are found by their identifiers. A drag
// selects text within a message, as text fields do; a right click opens the text menu.

#include <QAbstractScrollArea>
#include <QBasicTimer>
#include <QPoint>
#include <QPointer>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include "app/platform/clock.hpp"
#include "app/ui/chat/message_row.hpp"

class QMenu;

namespace orvel::ui::chat {

class ChatList : public QAbstractScrollArea {
  Q_OBJECT

 public:
  // Layouts kept for rows that scrolled away; a row's layout is a few kilobytes.
  static constexpr std::size_t kLayoutCache = 400;

  explicit ChatList(platform::Clock& clock, QWidget* parent = nullptr);
  ~ChatList() override;

  void setEnv(RowEnv env);
  const RowEnv& env() const { return env_; }
  // The rows between the history line and the spacer. The first row in view stays in place.
  void setRows(std::vector<state::ChatRow> rows) { replaceRows(0, std::move(rows)); }
  // Keeps the first `keep` rows and puts `tail` after them: a new message at the end costs its
  // own rows, not a pass over the channel.
  void replaceRows(std::size_t keep, std::vector<state::ChatRow> tail);
  const std::vector<state::ChatRow>& rows() const { return rows_; }

  // --- scroll geometry, in device pixels of the list's content ---
  double offset() const;
  double maxOffset() const;
  double viewportExtent() const;
  bool hasPosition() const { return viewport()->height() > 0; }
  // Jumps to the offset (clamped); not a user gesture.
  void jumpTo(double offset);

  // Measures the rows around the view (and corrects the offset for rows above it).
  void ensureLaidOut();
  // Every laid-out message row (measured, within the cache extent around the view).
  void visitLaidOut(const std::function<void(Id id, double top, double height)>& visit);
  // The content top of a message's row when it is laid out.
  std::optional<double> laidOutTop(Id id);
  // The content top of a message's row, measured or estimated; none when it has no row.
  std::optional<double> anyTop(Id id);
  std::optional<double> anyHeight(Id id);
  // The content top of the "New" divider when it is laid out.
  std::optional<double> laidOutNewRow();
  // The index of a message's row among rows(), or none.
  std::optional<std::size_t> rowIndexOf(Id id) const;
  // The layout of a message's row at the list's width (made when it was not kept); none without
  // a row.
  const MessageLayout* layoutOf(Id id);

  // Controls of the rows in view, by identifier: rectangles in viewport coordinates.
  std::optional<Target> target(const QString& id);
  std::vector<Target> targetsInView();
  // Uses the control as a click would.
  bool activate(const QString& id);
  // The message row under a viewport point, for hover.
  std::optional<Id> messageAt(QPoint viewportPoint);

  // Text selected with the mouse in one message (not on the touch layout): what it holds as
  // shown, copying it, and the system's text menu over a message's text.
  const std::optional<TextSelection>& selection() const { return env_.selection; }
  QString selectedText();
  void clearSelection();
  void selectText(TextSelection selection);
  // Copies the selection to the clipboard; false when there is none.
  bool copySelection();
  // The text menu open over a message, when there is one (tests and pictures).
  QMenu* textMenu() const;

  // Paints so far, and whether the last one drew the message's row (figures).
  std::uint64_t paints() const { return paints_; }
  bool painted(Id id) const { return paintedIds_.count(id) > 0; }
  // Heights measured so far (tests and figures).
  std::size_t layoutsKept() const { return layouts_.size(); }
  std::size_t measuredRows() const;

 signals:
  void scrolled();
  // A user gesture: wheel, scroll bar, keys.
  void userScrolled();
  // The content's extent or the viewport changed.
  void metricsChanged();
  void activated(const orvel::ui::chat::Target& target);
  // A long press (touch layout) or a held finger asks for the message's action sheet.
  void sheetRequested(qint64 messageId);
  // A drag began to select text in a row.
  void selectionStarted();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void scrollContentsBy(int dx, int dy) override;
  void wheelEvent(QWheelEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void leaveEvent(QEvent* event) override;
  bool viewportEvent(QEvent* event) override;
  void timerEvent(QTimerEvent* event) override;

 private:
  enum class Kind { top, day, fresh, message, spacer };
  struct Item {
    Kind kind = Kind::message;
    Id id = 0;           // message id, or the day's first id
    int row = -1;        // index into rows_, -1 for top and spacer
    int height = 0;
    bool measured = false;
  };

  void rebuildItems(std::size_t keepRows);
  void recomputeTops(std::size_t from = 0);
  int measure(Item& item);
  MessageLayout* layoutFor(const Item& item);
  // The scroll range for the items' heights; true when its maximum changed. metricsChanged is
  // for the caller to send once the offset is where it belongs.
  bool updateRange();
  std::size_t itemAt(double contentY) const;
  std::vector<Target> targetsOf(std::size_t index);
  std::optional<Target> hitAt(QPoint viewportPoint);
  void setHovered(std::optional<Id> id);
  void press(const Target& target);
  double cacheExtent() const;
  void startHold(QPoint at, std::optional<Id> message, platform::Millis delay);
  void seekWave(int x);
  // The message whose text is at a viewport point, and the offset nearest to it in that text;
  // `within` limits the search to the text's own rectangle (else any point of the row counts).
  std::optional<std::pair<Id, int>> textAt(QPoint viewportPoint, bool within);
  // The offset nearest to a viewport point in one message's text (a drag past its edges).
  std::optional<int> offsetIn(Id message, QPoint viewportPoint);
  void openTextMenu(QPoint viewportPoint, Id message);

  platform::Clock& clock_;
  RowEnv env_;
  std::vector<state::ChatRow> rows_;
  std::vector<Item> items_;
  std::vector<std::int64_t> tops_;  // one more than items_: the total at the end
  int lastWidth_ = -1;
  bool adjusting_ = false;

  struct Cached {
    std::unique_ptr<MessageLayout> layout;
    std::list<Id>::iterator lru;
  };
  std::unordered_map<Id, Cached> layouts_;
  std::list<Id> lru_;

  std::uint64_t paints_ = 0;
  std::set<Id> paintedIds_;
  QBasicTimer spin_;
  int spinAngle_ = 90;
  platform::Timer hold_;
  QPoint holdAt_;
  bool holdFired_ = false;
  std::optional<Target> waveDrag_;  // the waveform under a held button
  // A press in a message's text: where it went down; selecting once the drag moved the offset.
  std::optional<std::pair<Id, int>> selectFrom_;
  bool selecting_ = false;
  QPointer<QMenu> textMenu_;
};

}  // namespace orvel::ui::chat
