#pragma once

// The voice section's card of how the capture chain cleans the microphone before it is sent:
// noise filter, click filter, automatic gain, echo cancellation, compressor and microphone level,
// and under the filter choice a line of what the chosen filter does (and, for the strong one,
// whether it loads, fell behind or could not start). Shown while the capture chain runs.

#include <QLabel>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>
#include <utility>

#include "app/platform/clock.hpp"
#include "app/voice/chain_control.hpp"
#ifndef Q_MOC_RUN
#include "app/settings/settings_values.hpp"
#endif

namespace orvel::ui::pages {

class SliderRow;

// The line under the filter choice and whether it warns; none for no filter.
std::optional<std::pair<QString, bool>> strongLine(settings::NoiseFilter filter,
                                                   std::optional<orvel::voice::StrongState> state);

// Reads the strong filter's state once a second while shown and redraws when it moved.
class StrongStateLine : public QLabel {
  Q_OBJECT

 public:
  static constexpr platform::Millis kRead{1000};
  using StateReader = std::function<std::optional<orvel::voice::StrongState>()>;

  StrongStateLine(settings::NoiseFilter filter, StateReader read, platform::Clock& clock,
                  QWidget* parent = nullptr);
  void setFilter(settings::NoiseFilter filter);
  std::optional<orvel::voice::StrongState> held() const { return held_; }

 private:
  void draw();

  settings::NoiseFilter filter_;
  StateReader read_;
  std::optional<orvel::voice::StrongState> held_;
  platform::Timer timer_;
};

class ProcessingCard : public QWidget {
  Q_OBJECT

 public:
  // `set` gets the processing read here with one field changed.
  ProcessingCard(settings::VoiceProcessing processing,
                 std::function<void(settings::VoiceProcessing)> set,
                 StrongStateLine::StateReader strongState, platform::Clock& clock,
                 QWidget* parent = nullptr);
  SliderRow* micLevel() const { return micLevel_; }

 private:
  settings::VoiceProcessing processing_;
  std::function<void(settings::VoiceProcessing)> set_;
  SliderRow* micLevel_;
};

}  // namespace orvel::ui::pages
