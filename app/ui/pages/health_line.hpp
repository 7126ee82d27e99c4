#pragma once

// One audio-health finding as a line: its sentence (green once fixed, else amber) with a dismiss
// mark, and under it the fix, the other way out and "Undo", each only when the finding offers
// it. The voice panel and the setup-check card show findings this way.

#include <QWidget>
#include <functional>

#include "app/voice/health_finding.hpp"

namespace orvel::ui::pages {

class HealthLine : public QWidget {
  Q_OBJECT

 public:
  struct Actions {
    std::function<void()> fix;
    std::function<void()> alt;
    std::function<void()> undo;
    std::function<void()> dismiss;
  };

  HealthLine(orvel::voice::HealthLineModel model, Actions actions, bool touch, QWidget* parent = nullptr);
  const orvel::voice::HealthLineModel& model() const { return model_; }

 private:
  orvel::voice::HealthLineModel model_;
  Actions actions_;
};

}  // namespace orvel::ui::pages
