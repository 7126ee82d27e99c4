#pragma once

// The strip above the composer while a voice message is recorded: a red dot, the time so far,
// the input level, "Cancel" and "Send". It also holds a recorded message that could not go out,
// until it is sent or thrown away.

#include <QString>
#include <QWidget>
#include <functional>

class QLabel;
class QPushButton;

namespace orvel::ui::chat {

// The level bar's fill: empty at -60 dB and below, full at 0 dB.
double meterFill(double levelDb);

class RecordingStrip : public QWidget {
  Q_OBJECT

 public:
  struct View {
    QString time;
    double fill = 0;  // 0..1
    bool finishing = false;
    bool kept = false;  // a recorded message waiting to be sent again
    bool touch = false;
    friend bool operator==(const View&, const View&) = default;
  };

  explicit RecordingStrip(QWidget* parent = nullptr);
  void setView(const View& view);

  std::function<void()> onCancel;
  std::function<void()> onSend;

 private:
  class Meter;
  View view_;
  QWidget* dot_;
  QLabel* time_;
  Meter* meter_;
  QPushButton* cancel_;
  QPushButton* send_;
};

}  // namespace orvel::ui::chat
