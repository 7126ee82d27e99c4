#pragma once

// Bugs and ideas from everyone on the server: a form whose first line is the title, the list of
// entries with their votes, finished ones below a divider, and a short "Sent. Thanks!" after a
// send. A view over the feedback book, which loads, sends and votes.

#include <QDateTime>
#include <QPointer>
#include <QWidget>
#include <cstdint>
#include <functional>

#include "app/platform/clock.hpp"
#ifndef Q_MOC_RUN
#include "proto/http_bodies.hpp"
#endif

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QVBoxLayout;

namespace orvel::controller {
class AppController;
}  // namespace orvel::controller
namespace orvel {
namespace controller {
class FeedbackBook;
}
}  // namespace orvel

namespace orvel::ui::pages {

// "09:05" for a time on the local day of `now`, else "2026-12-17".
QString feedbackWhen(std::int64_t createdAtMs, const QDateTime& now = QDateTime::currentDateTime());

struct FeedbackPageConfig {
  std::function<void()> close;
  bool header = true;
};

class FeedbackPage : public QWidget {
  Q_OBJECT

 public:
  static constexpr platform::Millis kSentFor{4000};
  static constexpr int kMinTitle = 3;
  static constexpr int kMaxBody = 4000;
  // Below this logical width the side margins narrow.
  static constexpr double kWideFrom = 520;

  FeedbackPage(controller::AppController& controller, FeedbackPageConfig config,
               QWidget* parent = nullptr);
  ~FeedbackPage() override;

  proto::FeedbackKind kind() const { return kind_; }
  bool canSend() const;
  bool tooLong() const;
  bool sentShown() const { return sentTimer_.active(); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void send();
  void chooseKind(proto::FeedbackKind kind);
  void refreshForm();
  void refreshList();
  void restyle();
  QWidget* buildRow(const proto::Feedback& entry);

  controller::AppController& controller_;
  controller::FeedbackBook& book_;
  FeedbackPageConfig config_;
  proto::FeedbackKind kind_ = proto::FeedbackKind::bug;
  platform::Timer sentTimer_;

  QWidget* column_;
  QVBoxLayout* columnBox_;
  QPushButton* bugChip_;
  QPushButton* ideaChip_;
  QLabel* kindNote_;
  QPlainTextEdit* text_;
  QLabel* limit_;
  QPushButton* send_;
  QLabel* sent_;
  QLabel* error_;
  QPushButton* retry_;
  QWidget* listBox_;
  QVBoxLayout* list_;
};

}  // namespace orvel::ui::pages
