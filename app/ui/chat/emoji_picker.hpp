#pragma once

// The emoji picker, a view of our own over packaged emoji data: a category bar (recently used
// first when there are any), a grid of 8 columns, a search field and a backspace key. The
// composer's button opens it next to itself and inserts every pick at the caret, staying open;
// a reaction opens it next to the message's control and takes one emoji.

#include <qcoro/qcorotask.h>

#include <QDialog>
#include <QRectF>
#include <QString>
#include <functional>
#include <optional>
#include <vector>

class QLineEdit;
class QScrollArea;
class QHBoxLayout;
class QGridLayout;

namespace orvel::ui::chat {

// One emoji of the packaged set.
struct Emoji {
  QString text;
  QString label;
  QString tags;  // words to search by, blank-separated
  int group = 0;
  std::vector<QString> skins;  // the five tones, or empty
};

struct EmojiGroup {
  QString name;
  std::vector<Emoji> emojis;
};

// The packaged set, read once from the app's resources; empty when it cannot be read.
const std::vector<EmojiGroup>& emojiGroups();

// Where the picker sits in a window of `available` size with the anchor's rectangle (or none).
QRectF pickerPlacement(QSizeF available, std::optional<QRectF> anchor);

// The recently used emoji, newest first, at most 28 (kept for the run of the app).
std::vector<QString>& emojiRecents();

class EmojiPicker : public QDialog {
  Q_OBJECT

 public:
  // `anchor` in the window's coordinates; `closeOnPick` for reactions.
  EmojiPicker(QWidget* window, std::optional<QRectF> anchor, bool closeOnPick);

  std::function<void(const QString&)> onPicked;
  std::function<void()> onBackspace;
  // Picks an emoji as a click would (tests).
  void pick(const QString& emoji);
  int shownGroup() const { return group_; }
  void showGroup(int group);  // -1: recents
  void search(const QString& text);
  int skinTone() const { return skin_; }
  void setSkinTone(int tone);  // 0: none, 1..5

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  void fill(const std::vector<const Emoji*>& emojis, const std::vector<QString>& plain);

  bool closeOnPick_;
  int group_ = 0;
  int skin_ = 0;
  QWidget* card_;
  QScrollArea* scroll_;
  QWidget* grid_;
  QLineEdit* searchField_;
  QHBoxLayout* tabs_;
};

// Opens the picker for the composer's button: stays open, every pick goes to `onPicked`.
// Completes when the picker closes.
QCoro::Task<> showEmojiPicker(QWidget* anchor, std::function<void(const QString&)> onPicked,
                              std::function<void()> onBackspace = {});
// Opens the picker for a reaction and gives the one emoji picked, or none when it was closed.
QCoro::Task<std::optional<QString>> pickEmoji(QWidget* owner, std::optional<QRectF> anchor);

}  // namespace orvel::ui::chat
