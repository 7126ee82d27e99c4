#pragma once

// Ctrl+K: a small dialog in which the user types part of a channel's name and picks a text or
// voice channel with the arrow keys and Enter or with the pointer. Names that start with the
// typed text come first, then channels with unread messages that count, then the server's order.

#include <QDialog>
#include <QObject>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

// moc trips over the wire-record templates; it needs none of them.
#ifndef Q_MOC_RUN
#include "proto/chat_records.hpp"
#endif

class QKeyEvent;
class QLabel;
class QLineEdit;
class QVBoxLayout;

namespace orvel::ui::shell {

// X11 key code of the K key, whatever character the layout gives it.
inline constexpr quint32 kKKeyScanCode = 45;

using LoudCount = std::function<std::int64_t(std::int64_t channel)>;

// The text and voice channels whose lower-cased name holds the trimmed, lower-cased query:
// those that start with it first, then those with a loud count, then by position.
std::vector<proto::Channel> switcherMatches(const std::vector<proto::Channel>& channels,
                                            const QString& query, const LoudCount& loud);

// Ctrl and K (the character or the physical key), neither Alt, Meta nor Shift; presses only.
bool isSwitcherKey(const QKeyEvent& event);

// The dialog: a field, then up to eight rows; Up and Down move the selection (wrapping), Enter
// or a tap takes a row; Escape or a tap outside closes it without a choice.
class QuickSwitcher : public QDialog {
  Q_OBJECT

 public:
  static constexpr std::size_t kShown = 8;
  static constexpr double kWidth = 420;

  QuickSwitcher(std::vector<proto::Channel> channels, LoudCount loud, QWidget* over);

  // The channel taken, once the dialog closed with one.
  const std::optional<proto::Channel>& choice() const { return choice_; }
  // The rows shown now and the selected one.
  const std::vector<proto::Channel>& shown() const { return shown_; }
  std::size_t selected() const;
  // Places the dialog over the window: centred, a fifth of the free height above it.
  void place();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void refresh();
  void choose(std::size_t index);

  std::vector<proto::Channel> channels_;
  LoudCount loud_;
  QWidget* over_;
  QLineEdit* field_;
  QLabel* empty_;
  QWidget* rows_;
  QVBoxLayout* rowsBox_;
  std::vector<proto::Channel> shown_;
  std::size_t index_ = 0;
  std::optional<proto::Channel> choice_;
};

// Opens the dialog over `over`'s window; it deletes itself when it closes.
QuickSwitcher* showQuickSwitcher(QWidget* over, std::vector<proto::Channel> channels,
                                 LoudCount loud);

// The window-wide Ctrl+K, installed on the application while the shell shows. Nothing while a
// key is being captured, while a dialog or menu lies over the window (the switcher's own
// included), or while the switcher is open; `open` shows it and gives the dialog, whose end
// clears the open mark.
class QuickSwitcherKey : public QObject {
  Q_OBJECT

 public:
  QuickSwitcherKey(QWidget* shell, std::function<QDialog*()> open, std::function<bool()> capturing,
                   QObject* parent = nullptr);
  bool isOpen() const { return open_; }

  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWidget* shell_;
  std::function<QDialog*()> openAction_;
  std::function<bool()> capturing_;
  bool open_ = false;
};

}  // namespace orvel::ui::shell
