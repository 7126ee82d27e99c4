#pragma once

// The face of the microphone setup check: a card over the bottom-right corner of the main
// screen while a check is open, with the system findings, the probed microphones' bars, the
// result and the actions. It keeps nothing of its own and redraws at every change of the check.

#include <QPointer>
#include <QWidget>
#include <functional>

#include "app/voice/setup_check_model.hpp"

class QVBoxLayout;

namespace orvel::ui::pages {

class SetupCheckCard : public QWidget {
  Q_OBJECT

 public:
  static constexpr double kMaxWidth = 440;
  SetupCheckCard(orvel::voice::SetupCheckModel& check, bool touch, QWidget* parent = nullptr);

 private:
  void rebuild();

  QPointer<orvel::voice::SetupCheckModel> check_;
  bool touch_;
  QVBoxLayout* column_;
  QWidget* body_ = nullptr;
};

// The main screen with the card of the open check (if any) laid over its bottom-right corner.
class SetupCheckLayer : public QWidget {
  Q_OBJECT

 public:
  SetupCheckLayer(QWidget* content, bool touch, QWidget* parent = nullptr);
  // The open check, or none; the card comes and goes with it.
  void follow(orvel::voice::SetupCheckModel* check);
  SetupCheckCard* card() const { return card_; }
  // The area (in global coordinates) the card keeps clear of; an invalid one is none.
  void setKeepClear(std::function<QRect()> area) { keepClear_ = std::move(area); }
  // Takes the keyboard when the card goes while one of its buttons had it.
  void setRefocus(std::function<void()> refocus) { refocus_ = std::move(refocus); }
  // Lays the card out again, as after a change of what it keeps clear of.
  void place();

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  QWidget* content_;
  bool touch_;
  QPointer<orvel::voice::SetupCheckModel> check_;
  SetupCheckCard* card_ = nullptr;
  std::function<QRect()> keepClear_;
  std::function<void()> refocus_;
};

}  // namespace orvel::ui::pages
