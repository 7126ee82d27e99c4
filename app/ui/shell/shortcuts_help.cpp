/*
 * Collects the rows of the keyboard help, decides which key press asks for it and shows it in a
 * popup. The voice session's labels and send mode pass through shortcutEntriesOf into
 * shortcutEntries, whose rows the dialog lays out in a two-column grid. The application-wide
 * filter tests key events with isShortcutsKey, then opens the dialog through showShortcuts. Its
 * open_ flag spans the life of one dialog, so a second cannot open on top, and closing the dialog
 * hands the keyboard back.
 */
#include "app/ui/shell/shortcuts_help.hpp"

#include <QApplication>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/ui/shell/sidebar_rows.hpp"
#include "app/ui/theme/theme.hpp"
#include "app/ui/theme/ui_scale.hpp"
#include "app/voice/voice_session.hpp"

namespace orvel::ui::shell {

// Works from its arguments alone, with no look at a session, so equal labels and modes give equal
// rows. Rows are appended in display order; nothing sorts them later.
std::vector<ShortcutEntry> shortcutEntries(
    const std::array<std::optional<std::string>, 3>& shortcutLabels,
    const std::optional<std::string>& keyLabel, settings::PttMode mode) {
  std::vector<ShortcutEntry> entries{
      {QStringLiteral("Enter"), QStringLiteral("Send")},
      {QStringLiteral("Shift+Enter"), QStringLiteral("A new line")},
      {QStringLiteral("↑"), QStringLiteral("Edit your last message (in an empty box)")},
      {QStringLiteral("@"), QStringLiteral("Name someone; ↑ ↓ choose, Enter or Tab puts it in")},
      {QStringLiteral("Esc"), QStringLiteral("Cancel an edit, a reply or the name list")},
      {QStringLiteral("Ctrl+V"), QStringLiteral("Paste an image from the clipboard")},
      {QStringLiteral("Ctrl +, Ctrl −, Ctrl 0"), QStringLiteral("Bigger, smaller, normal size")},
      {QStringLiteral("Ctrl+K"), QStringLiteral("Go to a channel (type part of its name)")},
      {QStringLiteral("Ctrl+F"), QStringLiteral("Search this channel")},
      {QStringLiteral("Ctrl+/"), QStringLiteral("This list")},
  };
  // The push key needs both a label and a matching mode. With the label "F8", pushToTalk adds
  // "Talk while held", pushToMute adds "Mute while held", and open mode adds no row even though
  // the label is there.
  if (keyLabel && mode == settings::PttMode::pushToTalk)
    entries.push_back({QString::fromStdString(*keyLabel), QStringLiteral("Talk while held")});
  if (keyLabel && mode == settings::PttMode::pushToMute)
    entries.push_back({QString::fromStdString(*keyLabel), QStringLiteral("Mute while held")});
  // The texts pair with shortcutLabels by index. With only the middle label set, the loop skips 0
  // and 2 and adds one "Deafen / undeafen" row, which makes 11 rows in open mode.
  const std::array<const char*, 3> what{"Mute / unmute", "Deafen / undeafen", "Leave voice"};
  for (std::size_t i = 0; i < shortcutLabels.size(); ++i)
    if (shortcutLabels[i])
      entries.push_back({QString::fromStdString(*shortcutLabels[i]), QString::fromUtf8(what[i])});
  return entries;
}

std::vector<ShortcutEntry> shortcutEntriesOf(const orvel::voice::VoiceSession* session) {
  // The empty braces give three unset labels, so neither the push key nor the call loop adds a
  // row.
  if (!session) return shortcutEntries({}, std::nullopt, settings::PttMode::open);
  std::array<std::optional<std::string>, 3> labels;
  // This order has to match the texts in shortcutEntries, since only the index links a label to
  // its description. Swapping two actions here would show a key beside the wrong action.
  const std::array<settings::ShortcutAction, 3> actions{settings::ShortcutAction::mute,
                                                        settings::ShortcutAction::deafen,
                                                        settings::ShortcutAction::leave};
  for (std::size_t i = 0; i < actions.size(); ++i) labels[i] = session->shortcutLabel(actions[i]);
  return shortcutEntries(labels, session->pttKeyLabel(), session->sendMode());
}

bool isShortcutsKey(const QKeyEvent& event) {
  // Qt offers a key as ShortcutOverride before it sends the KeyPress. Both must pass here, because
  // the event filter claims the first and acts on the second.
  if (event.type() != QEvent::KeyPress && event.type() != QEvent::ShortcutOverride) return false;
  // Holding the keys down sends repeats, which must not count as fresh presses.
  if (event.isAutoRepeat()) return false;
  const auto mods = event.modifiers();
  // Shift is left out of the test on purpose: some layouts need it to type a slash, as German does
  // with Shift+7.
  if (!(mods & Qt::ControlModifier) || (mods & (Qt::AltModifier | Qt::MetaModifier))) return false;
  // A layout whose slash key types a minus steps the scale instead.
  if (theme::scaleShortcut(event.key(), event.nativeScanCode())) return false;
  // Either match is enough: the typed character finds the slash wherever a layout puts it, and the
  // key code finds the physical key when the layout gives it another character.
  return event.key() == Qt::Key_Slash || event.nativeScanCode() == kSlashKeyScanCode;
}

// --- the dialog ----------------------------------------------------------------------------------

ShortcutsDialog::ShortcutsDialog(const std::vector<ShortcutEntry>& entries, QWidget* over)
    : QDialog(over ? over->window() : nullptr, Qt::Popup | Qt::FramelessWindowHint), over_(over) {
  const theme::Theme& t = theme::Theme::current();
  // The style sheet below selects the dialog by this object name, so renaming one without the
  // other loses the border.
  setObjectName(QStringLiteral("shortcuts-dialog"));
  setWindowTitle(QStringLiteral("Keyboard shortcuts"));
  setProperty("surface", "raised");
  setAttribute(Qt::WA_StyledBackground);
  setStyleSheet(QStringLiteral("QDialog#shortcuts-dialog { border: 1px solid #343A44; }"));
  auto* box = new QVBoxLayout(this);
  box->setContentsMargins(t.px(24), t.px(20), t.px(24), t.px(16));
  box->setSpacing(t.px(12));
  auto* title = new QLabel(QStringLiteral("Keyboard shortcuts"), this);
  title->setObjectName(QStringLiteral("shortcuts-title"));
  styleLabel(title, 18, theme::colors::text, 600);
  box->addWidget(title);

  // Made without a parent; the scroll area takes ownership in setWidget.
  auto* content = new QWidget;
  content->setObjectName(QStringLiteral("shortcuts-list"));
  auto* grid = new QGridLayout(content);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setHorizontalSpacing(0);
  grid->setVerticalSpacing(0);
  grid->setColumnMinimumWidth(0, t.px(kKeysColumn));
  grid->setColumnStretch(1, 1);
  int row = 0;
  for (const auto& entry : entries) {
    auto* keys = new QLabel(entry.keys, content);
    keys->setObjectName(QStringLiteral("shortcut-keys-%1").arg(row));
    styleLabel(keys, 14, theme::colors::accent, 600);
    // The same width as the column minimum, so the descriptions line up whatever the length of the
    // key text.
    keys->setFixedWidth(t.px(kKeysColumn));
    keys->setContentsMargins(0, t.px(4), t.px(8), t.px(4));
    auto* what = new QLabel(entry.what, content);
    what->setObjectName(QStringLiteral("shortcut-what-%1").arg(row));
    what->setWordWrap(true);
    what->setContentsMargins(0, t.px(4), 0, t.px(4));
    grid->addWidget(keys, row, 0, Qt::AlignTop);
    grid->addWidget(what, row, 1, Qt::AlignTop);
    ++row;
  }
  auto* scroll = new QScrollArea(this);
  scroll->setWidget(content);
  scroll->setWidgetResizable(true);
  // Without a horizontal bar, wider content would be cut off. The content is therefore held to the
  // width of the scroll area, and long descriptions wrap.
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setFixedWidth(t.px(kWidth));
  content->setFixedWidth(t.px(kWidth));
  const QRect screenArea = (over ? over->screen() : screen())->availableGeometry();
  // Tall enough for the whole list, but at most two thirds of the usable screen. On a screen with
  // 900 usable pixels the limit is 600, and a longer list scrolls.
  scroll->setMinimumHeight(
      std::min(content->sizeHint().height() + t.px(2), screenArea.height() * 2 / 3));
  box->addWidget(scroll);

  auto* close = new QPushButton(QStringLiteral("Close"), this);
  close->setObjectName(QStringLiteral("shortcuts-close"));
  close->setProperty("kind", "link");
  connect(close, &QPushButton::clicked, this, &QDialog::accept);
  box->addWidget(close, 0, Qt::AlignRight);
}

// Centres the dialog over the window that holds over_, or on the screen when there is none. For a
// window at x 100 that is 1000 wide, a dialog 500 wide goes to x 350.
void ShortcutsDialog::place() {
  const QWidget* window = over_ ? over_->window() : nullptr;
  const QRect area = window ? QRect(window->mapToGlobal(QPoint(0, 0)), window->size())
                            : screen()->availableGeometry();
  // The size must be settled first, since the centring below reads width() and height().
  adjustSize();
  move(area.x() + (area.width() - width()) / 2, area.y() + (area.height() - height()) / 2);
}

ShortcutsDialog* showShortcuts(QWidget* over, const std::vector<ShortcutEntry>& entries) {
  auto* dialog = new ShortcutsDialog(entries, over);
  // The dialog frees itself on closing, so a caller that keeps the returned pointer must not use
  // it after that.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  // Placed before it is shown, so it does not appear elsewhere and then jump.
  dialog->place();
  dialog->show();
  dialog->setFocus(Qt::PopupFocusReason);
  return dialog;
}

// --- the key -------------------------------------------------------------------------------------

ShortcutsHelpKey::ShortcutsHelpKey(QWidget* shell,
                                   std::function<std::vector<ShortcutEntry>()> entries,
                                   std::function<bool()> capturing, std::function<void()> refocus,
                                   QObject* parent)
    : QObject(parent),
      shell_(shell),
      entries_(std::move(entries)),
      capturing_(std::move(capturing)),
      refocus_(std::move(refocus)) {}

bool ShortcutsHelpKey::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::KeyPress && event->type() != QEvent::ShortcutOverride)
    return QObject::eventFilter(watched, event);
  const auto* key = static_cast<QKeyEvent*>(event);
  if (!isShortcutsKey(*key)) return false;
  // While the callback reports a capture in progress, the combination passes through untouched.
  if (capturing_ && capturing_()) return false;
  // A filter on the application also sees the event on its way to the native window object. Taking
  // it only at a widget avoids handling one press twice.
  if (!qobject_cast<QWidget*>(watched) || !shell_->isVisible()) return false;
  // Accepting the override asks Qt to deliver the combination as an ordinary KeyPress instead of
  // matching it against shortcuts. That KeyPress then opens the help.
  if (event->type() == QEvent::ShortcutOverride) {
    event->accept();
    return true;
  }
  // The result is ignored: the press is consumed even when the help is already open.
  open();
  return true;
}

QDialog* ShortcutsHelpKey::open() {
  if (open_) return nullptr;
  open_ = true;
  // Over whatever lies on top: the window, or a dialog over it.
  QWidget* over = QApplication::activePopupWidget();
  if (!over) over = QApplication::activeModalWidget();
  if (!over) over = shell_;
  // Noted before the dialog takes the focus. The guarded pointer turns null if that widget is
  // deleted while the help is up.
  QPointer<QWidget> before = QApplication::focusWidget();
  QDialog* dialog = showShortcuts(over, entries_ ? entries_() : std::vector<ShortcutEntry>{});
  // Covers a dialog destroyed without finishing, for instance along with its parent window; open_
  // would otherwise stay true and block the key.
  connect(dialog, &QObject::destroyed, this, [this] { open_ = false; });
  connect(dialog, &QDialog::finished, this, [this, before] {
    open_ = false;
    // Back to where the keys went before, or, when that is gone, to the shell's choice.
    if (before && before->isVisible() && before->isEnabled())
      before->setFocus(Qt::PopupFocusReason);
    else if (refocus_)
      refocus_();
  });
  return dialog;
}

}  // namespace orvel::ui::shell
