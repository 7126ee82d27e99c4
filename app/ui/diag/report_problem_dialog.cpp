/*
 * Builds the report dialog, the strip above the app and the settings block, all views of a
 * DetailedLogs object. They keep no copy of its state: each reads it again in refresh(), run once
 * at construction and then on its changed signal. The strip and the settings block both open the
 * dialog through showReportProblem(). The dialog hands the note and the chosen minutes to report()
 * and waits in a coroutine, then either closes as accepted or shows the failure and lets the user
 * try again.
 */
#include "app/ui/diag/report_problem_dialog.hpp"

#include <QApplication>
#include <QButtonGroup>
#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "app/ui/theme/elided_label.hpp"
#include "app/ui/theme/lucide_glyphs.hpp"
#include "app/ui/theme/dialog_backdrop.hpp"
#include "app/ui/theme/switch_button.hpp"
#include "app/ui/theme/theme.hpp"

namespace orvel::ui::diag {

namespace {

QDateTime localOf(std::chrono::system_clock::time_point instant) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(instant.time_since_epoch()).count();
  return QDateTime::fromMSecsSinceEpoch(ms).toLocalTime();
}

// Code points, not UTF-16 units.
qsizetype codePoints(const QString& text) { return text.toUcs4().size(); }

}  // namespace

// Local calendar days are compared, not hours elapsed: at 23:50, an instant twenty minutes ahead
// already gets the day and month in front of its time.
QString clockOf(std::chrono::system_clock::time_point instant,
                std::chrono::system_clock::time_point now) {
  const QDateTime at = localOf(instant);
  const QString time = at.toString(QStringLiteral("HH:mm"));
  if (at.date() == localOf(now).date()) return time;
  return at.toString(QStringLiteral("dd.MM")) + QLatin1Char(' ') + time;
}

// --- the dialog ------------------------------------------------------------------------------

ReportProblemDialog::ReportProblemDialog(DetailedLogs& logs, QWidget* parent)
    : QDialog(parent), logs_(logs) {
  setObjectName(QStringLiteral("report-problem-dialog"));
  setProperty("surface", "raised");
  setAttribute(Qt::WA_StyledBackground);
  setWindowTitle(QStringLiteral("Report a problem"));
  auto* column = new QVBoxLayout(this);
  heading_ = new QLabel(windowTitle(), this);
  column->addWidget(heading_);

  auto* content = new QWidget(this);
  content_ = content;
  auto* body = new QVBoxLayout(content);
  body->setContentsMargins(0, 0, 0, 0);
  note_ = new QPlainTextEdit(content);
  // The style sheet in restyle() finds the note by this name, so the two have to change together.
  note_->setObjectName(QStringLiteral("report-note"));
  note_->setPlaceholderText(QStringLiteral("What went wrong, and when?"));
  note_->setTabChangesFocus(true);
  count_ = new QLabel(content);
  count_->setObjectName(QStringLiteral("report-note-count"));
  count_->setProperty("role", "secondary");
  count_->setAlignment(Qt::AlignRight);
  body->addWidget(note_);
  body->addWidget(count_);

  auto* chipsRow = new QHBoxLayout();
  chipsRow_ = chipsRow;
  chipsRow->addWidget(new QLabel(QStringLiteral("Send the log of the last"), content));
  chips_ = new QButtonGroup(this);
  chips_->setExclusive(true);
  for (const int m : {5, 15, 30, 60}) {
    auto* chip = new QPushButton(QStringLiteral("%1 min").arg(m), content);
    chip->setObjectName(QStringLiteral("report-minutes-%1").arg(m));
    chip->setCheckable(true);
    // The chip rules in restyle() match on this property. It is set before the style sheet is
    // applied, because Qt does not restyle a widget by itself when a dynamic property changes
    // later.
    chip->setProperty("chip", true);
    chip->setChecked(m == minutes_);
    // The button id is the number of minutes, so idClicked can store it in `minutes_` without a
    // lookup.
    chips_->addButton(chip, m);
    chipsRow->addWidget(chip);
  }
  chipsRow->addStretch(1);
  body->addLayout(chipsRow);
  connect(chips_, &QButtonGroup::idClicked, this, [this](int m) { minutes_ = m; });

  explanation_ = new QLabel(content);
  explanation_->setObjectName(QStringLiteral("report-explanation"));
  explanation_->setWordWrap(true);
  body->addWidget(explanation_);
  error_ = new QLabel(content);
  error_->setObjectName(QStringLiteral("report-error"));
  error_->setWordWrap(true);
  error_->setProperty("role", "error");
  error_->hide();
  body->addWidget(error_);
  column->addWidget(content);

  auto* actions = new QHBoxLayout();
  actions->addStretch(1);
  cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
  cancel_->setObjectName(QStringLiteral("report-cancel"));
  send_ = new QPushButton(QStringLiteral("Send"), this);
  send_->setObjectName(QStringLiteral("report-send"));
  send_->setDefault(true);
  send_->setProperty("kind", "filled");
  actions->addWidget(cancel_);
  actions->addWidget(send_);
  column->addLayout(actions);

  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
  connect(send_, &QPushButton::clicked, this, &ReportProblemDialog::send);
  connect(note_, &QPlainTextEdit::textChanged, this, [this] {
    const QString text = note_->toPlainText();
    if (codePoints(text) > kNoteLimit) {
      // Cutting in UCS-4 counts the way the limit does and cannot split a surrogate pair. Whatever
      // passes the limit is dropped from the end, even when the new text was typed or pasted in
      // the middle.
      const auto kept = text.toUcs4().mid(0, kNoteLimit);
      // setPlainText would emit textChanged and enter this handler again. It also puts the cursor
      // at the start, hence the move to the end afterwards.
      const QSignalBlocker block(note_);
      note_->setPlainText(QString::fromUcs4(reinterpret_cast<const char32_t*>(kept.constData()), kept.size()));
      note_->moveCursor(QTextCursor::End);
    }
    refresh();
  });
  connect(&logs_, &DetailedLogs::changed, this, &ReportProblemDialog::refresh);
  connect(&theme::Theme::current(), &theme::Theme::changed, this, &ReportProblemDialog::restyle);
  // The signals connected above report only later changes, so both run once here. They touch
  // nearly every widget of the dialog and so have to come after all of them are created.
  restyle();
  refresh();
  note_->setFocus();
}

// Sizes and fonts are computed from the theme as fixed values, so all of them are set again
// whenever the theme changes.
void ReportProblemDialog::restyle() {
  const theme::Theme& theme = theme::Theme::current();
  const auto p = [&theme](double logical) { return QString::number(theme.px(logical)) + "px"; };
  heading_->setFont(theme.font(18, QFont::DemiBold));
  content_->setFixedWidth(theme.px(440));
  setStyleSheet("QPlainTextEdit#report-note { background: " + theme::hex(theme::colors::page) +
                "; border: 1px solid #343A44; border-radius: " + p(8) + "; padding: " + p(6) +
                "; selection-background-color: " + theme::hex(theme::colors::accent) +
                "; selection-color: " + theme::hex(theme::colors::page) +
                "; }\n"
                "QPlainTextEdit#report-note:focus { border: " +
                p(2) + " solid " + theme::hex(theme::colors::accent) +
                "; }\n"
                "QPushButton[chip=\"true\"] { border: 1px solid #4A5160; border-radius: " +
                p(14) + "; padding: " + p(3) + " " + p(4) +
                "; }\n"
                "QPushButton[chip=\"true\"]:checked { background: " +
                theme::color(theme::colors::accent, 0.18).name(QColor::HexArgb) +
                "; border-color: " + theme::hex(theme::colors::accent) +
                "; color: " + theme::hex(theme::colors::accent) + "; }\n");
  // Three lines high; a longer note scrolls inside.
  note_->setFont(theme.font(14));
  // Three lines, plus the style sheet's padding, the document margin and a 1 px border, each at
  // top and bottom. With 17 px lines, 6 px padding and a 4 px margin that is 51 + 12 + 8 + 2 = 73.
  // The font has to be set first, since the line height is read from it.
  note_->setFixedHeight(note_->fontMetrics().lineSpacing() * 3 + theme.px(6) * 2 +
                        static_cast<int>(note_->document()->documentMargin()) * 2 + 2);
  count_->setFont(theme.font(12));
  chipsRow_->setSpacing(theme.px(6));
  // The width is measured with the chip's own font, so the font is set first. The extra 16 has to
  // hold the padding and border from the style sheet: unscaled, 4 + 1 px a side, or 10 in all.
  for (auto* chip : chips_->buttons()) {
    chip->setFont(theme.font(13));
    // As wide as their text, so the row fits the dialog.
    chip->setFixedWidth(chip->fontMetrics().horizontalAdvance(chip->text()) + theme.px(16));
  }
}

// Sets everything that depends on the note, the logs or `sending_`, so code that changes
// `sending_` has to call it afterwards. The note itself stays editable during a send, but send()
// has already copied its text.
void ReportProblemDialog::refresh() {
  count_->setText(QStringLiteral("%1/%2").arg(codePoints(note_->toPlainText())).arg(kNoteLimit));
  explanation_->setText(
      logs_.until() ? QStringLiteral("Orvel sends its detailed log of that time to your server, "
                                     "then turns detailed logs off.")
                    : QStringLiteral("Orvel sends its log of that time to your server."));
  for (auto* chip : chips_->buttons()) chip->setEnabled(!sending_);
  cancel_->setEnabled(!sending_);
  send_->setEnabled(!sending_);
  send_->setText(sending_ ? QStringLiteral("Sending…") : QStringLiteral("Send"));
}

void ReportProblemDialog::send() {
  if (sending_) return;
  sending_ = true;
  error_->hide();
  error_->clear();
  refresh();
  QPointer<ReportProblemDialog> self(this);
  // The lambda captures nothing on purpose. Parameters are copied into the coroutine frame, while
  // captures would live in the temporary lambda, which is gone after this statement although the
  // coroutine may still be waiting.
  [](QPointer<ReportProblemDialog> dialog, DetailedLogs* logs, std::string note,
     int minutes) -> QCoro::Task<> {
    auto reporting = logs->report(std::move(note), minutes);
    // Disabling Cancel does not stop Escape from closing the dialog during this wait. Afterwards
    // it may be deleted, which makes the QPointer null, or only hidden, so both are checked before
    // it is touched.
    const std::optional<std::string> failure = co_await std::move(reporting);
    // A dialog closed meanwhile shows nothing.
    if (!dialog || !dialog->isVisible()) co_return;
    // accept() emits the signal that showReportProblem() answers with its thanks. `sending_` stays
    // set, so this dialog cannot send twice.
    if (!failure) {
      dialog->accept();
      co_return;
    }
    // Cleared before refresh(), which then enables the buttons again. The note and the minutes are
    // kept for another try.
    dialog->sending_ = false;
    dialog->error_->setText(QString::fromStdString(*failure));
    dialog->error_->show();
    dialog->refresh();
  }(self, &logs_, note_->toPlainText().toStdString(), minutes_);
}

// Returns as soon as the dialog is open, without waiting for an answer. The dialog deletes itself
// when closed, so a caller that keeps the pointer needs a QPointer.
ReportProblemDialog* showReportProblem(QWidget* parent, DetailedLogs& logs, NoticeOperation notice) {
  auto* dialog = new ReportProblemDialog(logs, parent);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  // The thanks appear after the dialog has closed, so they go on the parent's window. That window
  // may be gone by then, hence the QPointer; with no parent and no `notice`, nothing is shown.
  QPointer<QWidget> place(parent ? parent->window() : nullptr);
  QObject::connect(dialog, &QDialog::accepted, dialog, [notice, place] {
    const QString text = QStringLiteral("Sent. Thank you!");
    if (notice) {
      notice(text);
      return;
    }
    if (!place) return;
    auto* label = new QLabel(text, place);
    label->setObjectName(QStringLiteral("report-sent"));
    const theme::Theme& t = theme::Theme::current();
    label->setStyleSheet(QStringLiteral("background: %1; color: %2; padding: %3px %4px; "
                                        "border-radius: %5px;")
                             .arg(theme::hex(theme::colors::highlight), theme::hex(theme::colors::text))
                             .arg(t.px(8))
                             .arg(t.px(14))
                             .arg(t.px(6)));
    // The position below needs the final size, padding included. A 160 × 36 label in a 1000 × 700
    // window lands at x 420, y 640: centred, 24 px above the bottom edge.
    label->adjustSize();
    label->move((place->width() - label->width()) / 2, place->height() - label->height() - 24);
    label->show();
    label->raise();
    // With the label as context, the timer is dropped if the window deletes the label first.
    QTimer::singleShot(4000, label, &QObject::deleteLater);
  });
  theme::dimBehind(dialog);
  dialog->open();
  return dialog;
}

// --- the strip -------------------------------------------------------------------------------

DetailedLogsStrip::DetailedLogsStrip(DetailedLogs* logs, QWidget* content, QWidget* parent)
    : QWidget(parent), logs_(logs) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  strip_ = new QWidget(this);
  strip_->setObjectName(QStringLiteral("detailed-logs-strip"));
  strip_->setAttribute(Qt::WA_StyledBackground);
  auto* row = new QHBoxLayout(strip_);
  icon_ = new QLabel(QString(QChar(glyph::bug)), strip_);
  icon_->setObjectName(QStringLiteral("detailed-logs-icon"));
  text_ = new theme::ElidedLabel(strip_);
  text_->setObjectName(QStringLiteral("detailed-logs-text"));
  auto* report = new QPushButton(QStringLiteral("Stop and report"), strip_);
  report->setObjectName(QStringLiteral("detailed-logs-report"));
  report->setProperty("kind", "link");
  row->addWidget(icon_);
  row->addWidget(text_, 1);
  row->addWidget(report);
  column->addWidget(strip_);

  auto* app = new QWidget(this);
  app->setObjectName(QStringLiteral("detailed-logs-app"));
  auto* inner = new QVBoxLayout(app);
  inner->setContentsMargins(0, 0, 0, 0);
  if (content) inner->addWidget(content);
  // The stretch gives the app all the height the strip does not use, and the whole height while
  // the strip is hidden.
  column->addWidget(app, 1);

  connect(report, &QPushButton::clicked, this, [this] {
    if (logs_) showReportProblem(this, *logs_);
  });
  // `logs_` may be null here, unlike in the dialog and the settings block; the strip then stays
  // hidden and the app shows as usual.
  if (logs_) connect(logs_, &DetailedLogs::changed, this, &DetailedLogsStrip::refresh);
  connect(&theme::Theme::current(), &theme::Theme::changed, this, &DetailedLogsStrip::restyle);
  restyle();
  refresh();
}

void DetailedLogsStrip::restyle() {
  const theme::Theme& theme = theme::Theme::current();
  // The rules are tied to the strip's name and set on the strip alone. The app is its sibling, not
  // its child, so its labels and buttons keep their own colours.
  strip_->setStyleSheet(
      QStringLiteral("#detailed-logs-strip { background: %1; }"
                     "#detailed-logs-strip QLabel { color: %2; }"
                     "#detailed-logs-strip QPushButton { color: %2; }")
          .arg(theme::hex(theme::colors::bannerAmber), theme::hex(theme::colors::amber)));
  icon_->setFont(theme.iconFont(16));
  text_->setFont(theme.font(13));
  strip_->layout()->setContentsMargins(theme.px(12), theme.px(4), theme.px(8), theme.px(4));
  strip_->layout()->setSpacing(theme.px(8));
}

void DetailedLogsStrip::refresh() {
  const auto until = logs_ ? logs_->until() : std::nullopt;
  // An engaged until() is what counts as on. While off, the old text stays in the hidden label and
  // is replaced the next time the strip shows.
  strip_->setVisible(until.has_value());
  if (!until) return;
  QString text = QStringLiteral("Detailed logs are on until ") + clockOf(*until);
  if (logs_->source() == DetailedSource::server) text += QStringLiteral(" (asked by your server)");
  text_->setText(text);
  // The label may cut the text short in a narrow window; the tooltip keeps all of it.
  text_->setToolTip(text);
}

// --- the settings block ----------------------------------------------------------------------

DetailedLogsSettings::DetailedLogsSettings(DetailedLogs& logs, QWidget* parent)
    : QWidget(parent), logs_(logs) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  switch_ = new theme::SwitchButton(this);
  switch_->setObjectName(QStringLiteral("detailed-logs"));
  switch_->setAccessibleName(QStringLiteral("Detailed logs"));
  auto* switchText = new QLabel(QStringLiteral("Detailed logs"), this);
  switchText->setObjectName(QStringLiteral("detailed-logs-text"));
  line_ = new QLabel(this);
  line_->setObjectName(QStringLiteral("detailed-logs-line"));
  line_->setProperty("role", "secondary");
  line_->setWordWrap(true);
  auto* report = new QPushButton(QStringLiteral("Report a problem"), this);
  report->setObjectName(QStringLiteral("report-problem"));
  report->setProperty("kind", "outlined");
  auto* switchRow = new QHBoxLayout();
  switchRow->setSpacing(theme::Theme::current().px(12));
  switchRow->addWidget(switch_);
  switchRow->addWidget(switchText, 1);
  column->addLayout(switchRow);
  column->addWidget(line_);
  auto* row = new QHBoxLayout();
  row->addWidget(report);
  row->addStretch(1);
  column->addLayout(row);

  // clicked comes from the user and not from setChecked(), so refresh() cannot turn the logs on or
  // off through this handler.
  connect(switch_, &QAbstractButton::clicked, this, [this](bool on) {
    if (on)
      logs_.turnOn();
    else
      logs_.turnOff();
    // The click has already flipped the switch, so it is set again from until(), in case the call
    // did not change the logs.
    refresh();
  });
  connect(report, &QPushButton::clicked, this, [this] { showReportProblem(this, logs_); });
  connect(&logs_, &DetailedLogs::changed, this, &DetailedLogsSettings::refresh);
  refresh();
}

void DetailedLogsSettings::refresh() {
  const auto until = logs_.until();
  {
    // Keeps the switch from announcing a change that only mirrors the logs.
    const QSignalBlocker block(switch_);
    switch_->setChecked(until.has_value());
  }
  // Turning logs on or off is locked while a report is under way. The lock is only as fresh as the
  // last refresh().
  switch_->setEnabled(!logs_.reporting());
  if (!until) {
    // The interval and the day are fixed wording, not read from `logs_`, so they have to be edited
    // by hand if the behaviour changes. The interval appears again in the text for logs that are
    // on.
    line_->setText(QStringLiteral(
        "Orvel writes almost everything it does to a file and sends it to your server every 10 "
        "minutes, for a day. Turn it on when something goes wrong, then Report a problem."));
    return;
  }
  // Put together from parts that bring their own punctuation, for example "On until 14:30, as your
  // server asked. Sent to your server every 10 minutes."
  QString text = QStringLiteral("On until ") + clockOf(*until);
  if (logs_.source() == DetailedSource::server) text += QStringLiteral(", as your server asked");
  text += QStringLiteral(". Sent to your server every 10 minutes.");
  line_->setText(text);
}

}  // namespace orvel::ui::diag
