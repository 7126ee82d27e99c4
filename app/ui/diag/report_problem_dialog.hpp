#pragma once

// The problem report dialog, the strip that runs across the home view while detailed logs are
// on, and the detailed-log block of the settings page. All work is done by DetailedLogs.

#include <QDialog>
#include <QPointer>
#include <QWidget>
#include <chrono>
#include <functional>

#include "app/diag/detailed_logs.hpp"

class QButtonGroup;
class QHBoxLayout;
class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace orvel::ui::theme {
class SwitchButton;
}  // namespace orvel::ui::theme

namespace orvel::ui::diag {

using ::orvel::diag::DetailedLogs;
using ::orvel::diag::DetailedSource;

// "09:05" for an instant on today's local date, else "02.01 09:05".
QString clockOf(std::chrono::system_clock::time_point instant,
                std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

class ReportProblemDialog : public QDialog {
  Q_OBJECT

 public:
  static constexpr int kNoteLimit = 2000;

  explicit ReportProblemDialog(DetailedLogs& logs, QWidget* parent = nullptr);

  int minutes() const { return minutes_; }
  bool sending() const { return sending_; }

 private:
  void send();
  void refresh();
  void restyle();

  DetailedLogs& logs_;
  QLabel* heading_;
  QWidget* content_;
  int minutes_ = 15;
  bool sending_ = false;
  QPlainTextEdit* note_;
  QLabel* count_;
  QButtonGroup* chips_;
  QHBoxLayout* chipsRow_;
  QLabel* explanation_;
  QLabel* error_;
  QPushButton* cancel_;
  QPushButton* send_;
};

// Opens the dialog (window-modal, deleted when closed); after a sent report, `notice` shows
// "Sent. Thank you!" for 4 seconds, or a small label on the parent's window without one.
using NoticeOperation = std::function<void(const QString& text)>;
ReportProblemDialog* showReportProblem(QWidget* parent, DetailedLogs& logs,
                                       NoticeOperation notice = {});

// The home view under a strip that shows while detailed logs are on.
class DetailedLogsStrip : public QWidget {
  Q_OBJECT

 public:
  // `logs` may be none: only the content shows.
  DetailedLogsStrip(DetailedLogs* logs, QWidget* content, QWidget* parent = nullptr);

 private:
  void refresh();
  void restyle();

  QPointer<DetailedLogs> logs_;
  QWidget* strip_;
  QLabel* icon_;
  QLabel* text_;
};

// The "Detailed logs" switch, its line and "Report a problem", for the settings page.
class DetailedLogsSettings : public QWidget {
  Q_OBJECT

 public:
  explicit DetailedLogsSettings(DetailedLogs& logs, QWidget* parent = nullptr);

 private:
  void refresh();

  DetailedLogs& logs_;
  theme::SwitchButton* switch_;
  QLabel* line_;
};

}  // namespace orvel::ui::diag
