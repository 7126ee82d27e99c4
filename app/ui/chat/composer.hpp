#pragma once

// The message input at the bottom of the chat pane: the notice line, the edit banner, the reply
// bar, "Sending…", the pending-picture strip, the mention list, and the input row (attach
// button, the text box, the length counter, the emoji button and, on touch, a send button). It
// owns the keys typed into the box: Enter sends, Shift+Enter breaks the line, an input-method
// composition is never cut by Enter, Ctrl+V also offers the clipboard's picture, Esc backs out;
// the pane's key hook looks first. Everything it shows is handed in by the pane on every change.

#include <QPlainTextEdit>
#include <QWidget>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#ifndef Q_MOC_RUN
#include "app/state/composer_value.hpp"
#include "app/state/pending_image.hpp"
#include "app/ui/chat/recording_strip.hpp"
#include "proto/chat_records.hpp"
#endif

class QLabel;
class QToolButton;
class QHBoxLayout;
class QVBoxLayout;

namespace orvel::ui::chat {

class PendingStrip;

// The counter under the box: nothing up to 1800 code points, else "<n> / 2000".
std::optional<QString> counterText(const std::u16string& text);
inline constexpr std::size_t kMessageLimit = 2000;

// The rows of the mention list that show: `first` and `count` for a selection and the height
// there is (infinite: all).
struct MentionWindow {
  int first = 0;
  int count = 0;
  friend bool operator==(const MentionWindow&, const MentionWindow&) = default;
};
MentionWindow mentionWindow(double maxHeight, int candidates, int selected, bool touch);

// The text box: grows from one to six lines, then scrolls; paints the hint while empty; tells
// whether an input method is composing.
class ComposerEdit : public QPlainTextEdit {
  Q_OBJECT

 public:
  explicit ComposerEdit(QWidget* parent = nullptr);

  state::ComposerValue value() const;
  // Sets text and selection in one step: listeners hear one change.
  void setValue(const state::ComposerValue& value);
  bool composing() const { return composing_; }
  void setHint(const QString& hint);
  QString hint() const { return hint_; }

  // Asked first on every key; true when it handled the key.
  std::function<bool(QKeyEvent*)> onKey;

 signals:
  // The text or the selection changed.
  void valueChanged();

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void inputMethodEvent(QInputMethodEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;

 signals:
  void focusChanged(bool focused);

 private:
  void fitHeight();

  bool composing_ = false;
  bool setting_ = false;
  QString hint_;
};

class MentionList : public QWidget {
  Q_OBJECT

 public:
  explicit MentionList(QWidget* parent = nullptr);
  void show(const std::vector<proto::User>& candidates, int selected,
            const std::set<std::int64_t>& online, double maxHeight, bool touch);
  MentionWindow window() const { return window_; }

  std::function<void(const proto::User&)> onPick;

 private:
  MentionWindow window_;
  QVBoxLayout* rows_;
};

class Composer : public QWidget {
  Q_OBJECT

 public:
  struct Reply {
    QString name;
    QString excerpt;
  };
  struct View {
    std::optional<QString> notice;
    bool noticeInfo = false;
    bool editing = false;
    std::optional<Reply> reply;
    bool busy = false;
    bool touch = false;
    bool showSend = false;
    QString hint;
    bool attachShown = true;
    bool attachEnabled = true;
    bool recordShown = false;
    bool recordEnabled = true;
    // A voice message being recorded, or one kept after it could not be sent: the strip shows
    // in place of the pending pictures.
    std::optional<RecordingStrip::View> recording;
    bool emojiEnabled = true;
    bool pasteOffered = true;
    std::vector<state::PendingImage> pending;
    bool removeEnabled = true;
    std::vector<proto::User> candidates;
    int selected = 0;
    std::set<std::int64_t> online;
    double mentionMaxHeight = 1e9;
  };

  explicit Composer(QWidget* parent = nullptr);

  ComposerEdit* edit() const { return edit_; }
  MentionList* mentionList() const { return mentions_; }
  QToolButton* emojiButton() const { return emoji_; }
  void setView(const View& view);
  const View& view() const { return view_; }

  // What the pane does with the composer's actions.
  std::function<bool(QKeyEvent*)> keyHook;
  std::function<void()> onSend;
  std::function<void()> onCancelEdit;
  std::function<void()> onCancelReply;
  std::function<bool()> onEscape;
  std::function<void()> onPaste;
  std::function<void()> onAttach;
  std::function<void()> onRecord;
  std::function<void()> onRecordCancel;
  std::function<void()> onRecordSend;
  std::function<void()> onEmoji;
  std::function<void(int)> onRemovePending;
  std::function<void(const proto::User&)> onPickMention;

 private:
  bool handleKey(QKeyEvent* event);
  void updateCounter();

  View view_;
  QLabel* notice_;
  QWidget* editBanner_;
  QLabel* editText_;
  QWidget* replyBar_;
  QLabel* replyText_;
  QLabel* sending_;
  PendingStrip* strip_;
  RecordingStrip* recording_;
  MentionList* mentions_;
  QWidget* inputRow_;
  QToolButton* attach_;
  QToolButton* record_;
  ComposerEdit* edit_;
  QLabel* counter_;
  QToolButton* emoji_;
  QToolButton* send_;
};

}  // namespace orvel::ui::chat
