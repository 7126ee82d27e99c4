#pragma once

// Ctrl+/: the dialog that lists the keyboard shortcuts: the fixed keys of the chat and the
// window, the push-to-talk or push-to-mute key while that mode is on, and the call shortcuts the
// user has set. The settings page shows the same list.

#include <QDialog>
#include <QObject>
#include <QString>
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// moc trips over the wire-record templates; it needs none of them.
#ifndef Q_MOC_RUN
#include "app/settings/app_settings.hpp"
#endif

class QKeyEvent;

namespace orvel {
namespace voice {
class VoiceSession;
}
}  // namespace orvel

namespace orvel::ui::shell {

// X11 key code of the slash key, whatever character the layout gives it.
inline constexpr quint32 kSlashKeyScanCode = 61;

struct ShortcutEntry {
  QString keys;
  QString what;
  friend bool operator==(const ShortcutEntry&, const ShortcutEntry&) = default;
};

// The ten fixed rows, then the push key's row in push-to-talk or push-to-mute, then the set call
// shortcuts (labels of mute, deafen and leave, in that order).
std::vector<ShortcutEntry> shortcutEntries(
    const std::array<std::optional<std::string>, 3>& shortcutLabels,
    const std::optional<std::string>& keyLabel, settings::PttMode mode);

// The rows for the session as it is: the send mode in force (a mode the machine cannot run counts
// as open), its key and shortcut labels; without a voice session only the fixed ones.
std::vector<ShortcutEntry> shortcutEntriesOf(const orvel::voice::VoiceSession* session);

// Ctrl and "/" (the character or the physical key), neither Alt nor Meta; Shift may be held.
// A key that also steps the UI scale is the scale's.
bool isShortcutsKey(const QKeyEvent& event);

class ShortcutsDialog : public QDialog {
  Q_OBJECT

 public:
  static constexpr double kWidth = 460;
  static constexpr double kKeysColumn = 170;

  ShortcutsDialog(const std::vector<ShortcutEntry>& entries, QWidget* over);
  void place();

 private:
  QWidget* over_;
};

// Opens the dialog over `over` (a dialog that lies over the window included); it deletes itself
// when it closes.
ShortcutsDialog* showShortcuts(QWidget* over, const std::vector<ShortcutEntry>& entries);

// The window-wide Ctrl+/, installed on the application while the shell shows. Unlike Ctrl+K it
// also works over another dialog; a second press while the help is open does nothing.
class ShortcutsHelpKey : public QObject {
  Q_OBJECT

 public:
  // `refocus` takes the keyboard when the control that had it before the help went away.
  ShortcutsHelpKey(QWidget* shell, std::function<std::vector<ShortcutEntry>()> entries,
                   std::function<bool()> capturing, std::function<void()> refocus,
                   QObject* parent = nullptr);
  bool isOpen() const { return open_; }
  // Opens the list as the key does (the settings page's button); none while it is open.
  QDialog* open();

  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWidget* shell_;
  std::function<std::vector<ShortcutEntry>()> entries_;
  std::function<bool()> capturing_;
  std::function<void()> refocus_;
  bool open_ = false;
};

}  // namespace orvel::ui::shell
