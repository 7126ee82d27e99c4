/*
 * Lets the user jump to a channel by typing part of its name. switcherMatches() filters and ranks
 * the channels, and the dialog rebuilds its rows from that result on each edit while the text
 * field keeps the focus and an event filter on it handles the arrows and Enter. Row indexes refer
 * to shown_, so rows and shown_ are always replaced together. A pick is stored in choice_ before
 * the dialog is accepted. A separate event filter recognises the key combination in the shell's
 * window and keeps a second dialog from opening.
 */
#include "app/ui/shell/quick_switcher.hpp"

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QVBoxLayout>
#include <algorithm>

#include "app/ui/theme/lucide_glyphs.hpp"
#include "app/ui/theme/theme.hpp"

namespace orvel::ui::shell {

// Prefix matches come first, then channels with loud messages, then the lower position. For "ge",
// a quiet "general" at position 5 precedes a loud "page-dev" at position 0, because the prefix is
// compared before loudness.
std::vector<proto::Channel> switcherMatches(const std::vector<proto::Channel>& channels,
                                            const QString& query, const LoudCount& loud) {
  const QString q = query.trimmed().toLower();
  struct Candidate {
    // Points into the caller's vector, so sorting moves small records; channels are copied only
    // once the order is final.
    const proto::Channel* channel;
    bool starts;
    bool loud;
  };
  std::vector<Candidate> candidates;
  for (const auto& channel : channels) {
    if (channel.kind != proto::ChannelKind::text && channel.kind != proto::ChannelKind::voice)
      continue;
    const QString name = QString::fromStdString(channel.name).toLower();
    if (!q.isEmpty() && !name.contains(q)) continue;
    // Every name starts with an empty query, so before any typing the prefix rule ties and
    // loudness and position decide. Without a loud callback nothing counts as loud.
    candidates.push_back({&channel, name.startsWith(q), loud && loud(channel.id) >= 1});
  }
  // A stable sort keeps channels with equal keys in their input order, so rows do not swap places
  // between refreshes.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) {
                     if (a.starts != b.starts) return a.starts;
                     if (a.loud != b.loud) return a.loud;
                     return a.channel->position < b.channel->position;
                   });
  std::vector<proto::Channel> out;
  out.reserve(candidates.size());
  for (const auto& c : candidates) out.push_back(*c.channel);
  return out;
}

// Accepts a first press of exactly Ctrl+K: auto-repeat is refused so that holding the key does not
// trigger again, and Ctrl with Shift, Alt or Meta is refused too. Other modifiers, such as the
// keypad flag, are masked out.
bool isSwitcherKey(const QKeyEvent& event) {
  if (event.type() != QEvent::KeyPress && event.type() != QEvent::ShortcutOverride) return false;
  if (event.isAutoRepeat()) return false;
  const auto mods = event.modifiers() &
                    (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier | Qt::ShiftModifier);
  if (mods != Qt::ControlModifier) return false;
  // The scan code matches the physical key, for keyboard layouts where it yields another letter.
  return event.key() == Qt::Key_K || event.nativeScanCode() == kKKeyScanCode;
}

namespace {

// One match: kind icon, name, and the loud count in green.
class SwitcherRow : public QWidget {
 public:
  SwitcherRow(const proto::Channel& channel, std::int64_t loud, std::function<void()> take,
              QWidget* parent)
      : QWidget(parent), channel_(channel), loud_(loud), take_(std::move(take)) {
    setObjectName(QStringLiteral("switcher-row-") + QString::number(channel.id));
    setCursor(Qt::PointingHandCursor);
    setFixedHeight(theme::Theme::current().px(36));
  }
  void setSelected(bool selected) {
    if (selected == selected_) return;
    selected_ = selected;
    update();
  }
  bool selected() const { return selected_; }

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override {
    // Taken on release and only inside the row, so a press dragged off the row picks nothing.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) take_();
  }
  void paintEvent(QPaintEvent*) override {
    const theme::Theme& t = theme::Theme::current();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (selected_) {
      painter.setPen(Qt::NoPen);
      painter.setBrush(theme::color(theme::colors::highlight));
      painter.drawRoundedRect(QRectF(rect()), t.pxF(6), t.pxF(6));
    }
    const int pad = t.px(10);
    painter.setFont(t.iconFont(16));
    painter.setPen(theme::color(theme::colors::secondary));
    const char16_t glyph = channel_.kind == proto::ChannelKind::voice ? glyph::volume : glyph::hash;
    painter.drawText(QRect(pad, 0, t.px(16), height()), Qt::AlignCenter, QString(QChar(glyph)));
    // The name gets what the count leaves. In a row 300 wide at scale 1, right starts at 290; a
    // count 14 wide moves it to 290 - 14 - 8 = 268, and with left at 36 the name has 232 before it
    // is elided.
    int right = width() - pad;
    if (loud_ > 0) {
      const QFont font = t.font(12, QFont::DemiBold);
      const QString count = QString::number(loud_);
      const int w = QFontMetrics(font).horizontalAdvance(count);
      painter.setFont(font);
      painter.setPen(theme::color(theme::colors::accent));
      painter.drawText(QRect(right - w, 0, w, height()), Qt::AlignVCenter | Qt::AlignRight, count);
      right -= w + t.px(8);
    }
    const QFont font = t.font(14);
    const int left = pad + t.px(16) + t.px(10);
    painter.setFont(font);
    painter.setPen(theme::color(theme::colors::text));
    painter.drawText(QRect(left, 0, std::max(0, right - left), height()),
                     Qt::AlignLeft | Qt::AlignVCenter,
                     QFontMetrics(font).elidedText(QString::fromStdString(channel_.name),
                                                   Qt::ElideRight, std::max(0, right - left)));
  }

 private:
  proto::Channel channel_;
  std::int64_t loud_;
  std::function<void()> take_;
  bool selected_ = false;
};

}  // namespace

// As a popup the dialog closes on a click outside it. The field's event filter is needed because
// the field has the focus and would otherwise receive the arrows and Enter first.
QuickSwitcher::QuickSwitcher(std::vector<proto::Channel> channels, LoudCount loud, QWidget* over)
    : QDialog(over ? over->window() : nullptr, Qt::Popup | Qt::FramelessWindowHint),
      channels_(std::move(channels)),
      loud_(std::move(loud)),
      over_(over) {
  const theme::Theme& t = theme::Theme::current();
  setObjectName(QStringLiteral("switcher"));
  setProperty("surface", "raised");
  setAttribute(Qt::WA_StyledBackground);
  setStyleSheet(QStringLiteral("QDialog#switcher { border: 1px solid #343A44; }"));
  setFixedWidth(t.px(kWidth));
  auto* box = new QVBoxLayout(this);
  box->setContentsMargins(t.px(12), t.px(12), t.px(12), t.px(8));
  box->setSpacing(t.px(6));
  field_ = new QLineEdit(this);
  field_->setObjectName(QStringLiteral("switcher-field"));
  field_->setPlaceholderText(QStringLiteral("Go to a channel"));
  field_->installEventFilter(this);
  box->addWidget(field_);
  empty_ = new QLabel(QStringLiteral("No channel by that name."), this);
  empty_->setObjectName(QStringLiteral("switcher-empty"));
  empty_->setProperty("role", "secondary");
  box->addWidget(empty_);
  rows_ = new QWidget(this);
  rowsBox_ = new QVBoxLayout(rows_);
  rowsBox_->setContentsMargins(0, 0, 0, 0);
  rowsBox_->setSpacing(0);
  box->addWidget(rows_);
  box->addSpacing(t.px(8));
  connect(field_, &QLineEdit::textChanged, this, [this] {
    // A new query has a new best match, so the selection returns to the top before the rows are
    // built.
    index_ = 0;
    refresh();
  });
  refresh();
}

// Clamps the index to the rows shown: index 5 with 3 rows gives 2. An empty list also gives 0, so
// callers must check for rows before using it.
std::size_t QuickSwitcher::selected() const {
  return shown_.empty() ? 0 : std::min(index_, shown_.size() - 1);
}

void QuickSwitcher::refresh() {
  auto matches = switcherMatches(channels_, field_->text(), loud_);
  // Cut after ranking, so the best matches are the ones kept.
  if (matches.size() > kShown) matches.resize(kShown);
  shown_ = std::move(matches);
  // A layout item does not own its widget, so both are deleted. They go at once rather than later,
  // which keeps old rows out of the findChildren() search in eventFilter().
  while (auto* item = rowsBox_->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  for (std::size_t i = 0; i < shown_.size(); ++i) {
    auto* row = new SwitcherRow(
        shown_[i], loud_ ? loud_(shown_[i].id) : 0, [this, i] { choose(i); }, rows_);
    row->setSelected(i == selected());
    rowsBox_->addWidget(row);
  }
  empty_->setVisible(shown_.empty());
  rows_->setVisible(!shown_.empty());
  // The number of rows changes the height, so the dialog is resized and then positioned again.
  adjustSize();
  place();
}

void QuickSwitcher::place() {
  const QWidget* window = over_ ? over_->window() : nullptr;
  const QRect area = window ? QRect(window->mapToGlobal(QPoint(0, 0)), window->size())
                            : screen()->availableGeometry();
  // The fixed width is also the minimum width, so expanding the hint by the minimum gives the real
  // width. A 400 by 300 dialog over a 1000 by 800 window at the origin lands at x = 300 and y =
  // 500 / 5 = 100; one taller than the window starts at its top.
  const QSize size = sizeHint().expandedTo(minimumSize());
  const int x = area.x() + (area.width() - size.width()) / 2;
  const int y = area.y() + std::max(0, area.height() - size.height()) / 5;
  move(x, y);
}

// The choice is stored before accept(), so whoever handles the finished signal can already read
// it.
void QuickSwitcher::choose(std::size_t index) {
  if (index >= shown_.size()) return;
  choice_ = shown_[index];
  accept();
}

// Handles key presses of the field; other events and keys go on as usual. The arrows and Enter are
// consumed even with no matches, so Enter on an empty result does not reach the dialog.
bool QuickSwitcher::eventFilter(QObject* watched, QEvent* event) {
  if (watched != field_ || event->type() != QEvent::KeyPress)
    return QDialog::eventFilter(watched, event);
  const auto* key = static_cast<QKeyEvent*>(event);
  const std::size_t n = shown_.size();
  const auto select = [this](std::size_t index) {
    index_ = index;
    const auto rows = rows_->findChildren<SwitcherRow*>();
    for (auto* row : rows)
      row->setSelected(row->objectName() ==
                       QStringLiteral("switcher-row-") + QString::number(shown_[index_].id));
  };
  switch (key->key()) {
    case Qt::Key_Down:
      if (n > 0) select((selected() + 1) % n);
      return true;
    case Qt::Key_Up:
      // Adding n before subtracting keeps the unsigned value from wrapping below zero: from row 0
      // of 5, (0 + 5 - 1) % 5 is 4, the last row.
      if (n > 0) select((selected() + n - 1) % n);
      return true;
    case Qt::Key_Return:
    case Qt::Key_Enter:
      if (n > 0) choose(selected());
      return true;
    default:
      return QDialog::eventFilter(watched, event);
  }
}

// Returns at once, without waiting for a choice. The dialog deletes itself when it closes, so the
// pointer must not be used after that.
QuickSwitcher* showQuickSwitcher(QWidget* over, std::vector<proto::Channel> channels,
                                 LoudCount loud) {
  auto* dialog = new QuickSwitcher(std::move(channels), std::move(loud), over);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->place();
  dialog->show();
  dialog->findChild<QLineEdit*>(QStringLiteral("switcher-field"))->setFocus(Qt::PopupFocusReason);
  return dialog;
}

// --- the key -------------------------------------------------------------------------------------

QuickSwitcherKey::QuickSwitcherKey(QWidget* shell, std::function<QDialog*()> open,
                                   std::function<bool()> capturing, QObject* parent)
    : QObject(parent),
      shell_(shell),
      openAction_(std::move(open)),
      capturing_(std::move(capturing)) {}

// One stroke arrives as two events: the shortcut override is accepted to claim it, and the key
// press that follows opens the dialog. Returning false leaves the key to its usual receiver.
bool QuickSwitcherKey::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::KeyPress && event->type() != QEvent::ShortcutOverride)
    return QObject::eventFilter(watched, event);
  const auto* key = static_cast<QKeyEvent*>(event);
  if (!isSwitcherKey(*key)) return false;
  if (capturing_ && capturing_()) return false;
  // Only the window of the shell, with nothing over it.
  auto* widget = qobject_cast<QWidget*>(watched);
  // An object that is not a widget fails the cast and is passed over.
  if (!widget || !shell_->isVisible() || widget->window() != shell_->window()) return false;
  if (QApplication::activeModalWidget() || QApplication::activePopupWidget()) return false;
  if (event->type() == QEvent::ShortcutOverride) {
    event->accept();  // the press comes to us, not to a field's own Ctrl+K
    return true;
  }
  if (!open_) {
    // Set before the callback runs, so a press handled inside it cannot open a second dialog.
    open_ = true;
    QDialog* dialog = openAction_ ? openAction_() : nullptr;
    if (dialog) {
      // Both signals are needed: a dialog deleted without finishing sends only destroyed, while a
      // finished one may live on for a while.
      connect(dialog, &QObject::destroyed, this, [this] { open_ = false; });
      connect(dialog, &QDialog::finished, this, [this] { open_ = false; });
    } else {
      open_ = false;
    }
  }
  return true;
}

}  // namespace orvel::ui::shell
