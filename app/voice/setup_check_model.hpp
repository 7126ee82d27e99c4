#pragma once

// One microphone setup check: what the system says about the default microphone and speaker
// (muted, at zero, a headset in call mode, microphone access blocked) with one-click fixes, then
// listening to every microphone at once for up to 15 s, picking the one that heard the voice,
// saving that choice and sending a short "setup-check" report. Logger "setup".

#include <qcoro/qcorotask.h>

#include <QObject>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/platform/clock.hpp"
#include "app/voice/health_finding.hpp"
#include "app/voice/voice_health_io.hpp"
#include "app/voice/voice_kit.hpp"

namespace orvel::voice {

enum class SetupStep { windows, listening, heardNothing, result };

// The picked microphone: its name, and its id unless it is the system default.
struct MicPick {
  std::optional<std::string> id;
  std::string name;
  friend bool operator==(const MicPick&, const MicPick&) = default;
};

// The microphones that did not fail and heard at least 500 ms of voice, in probe order; the
// system default among them is kept, else the one with most voice (the earlier on a tie).
std::optional<MicPick> pickMic(const std::vector<native::ProbeLevel>& levels,
                               const std::optional<std::string>& defaultInput);

class SetupCheckModel : public QObject, public SetupCheck {
  Q_OBJECT

 public:
  static constexpr platform::Millis kListen{15000};
  static constexpr platform::Millis kRead{200};
  static constexpr platform::Millis kAfterVoice{2000};
  static constexpr std::int64_t kVoiceHeardMs = 1000;

  SetupCheckModel(SetupCheck::Deps deps, std::shared_ptr<HealthIo> io, platform::Clock& clock,
                  QObject* parent = nullptr);
  ~SetupCheckModel() override;

  // SetupCheck
  QCoro::Task<> start() override;
  void dispose() override;

  QCoro::Task<> retry();
  QCoro::Task<> tryHeadset();
  QCoro::Task<> fixItem(HealthLineModel item);
  void dismissItem(const HealthLineModel& item);
  void done() { close(); }
  void skip() { close(); }

  SetupStep step() const { return step_; }
  const std::vector<native::ProbeLevel>& levels() const { return levels_; }
  const std::vector<HealthLineModel>& items() const { return items_; }
  const std::optional<std::string>& result() const { return result_; }
  bool bluetoothPresent() const { return bluetoothPresent_; }
  bool handsFreeIncluded() const { return handsFreeIncluded_; }
  // "Try my headset's mic" is offered.
  bool offersHeadset() const {
    return step_ == SetupStep::heardNothing && bluetoothPresent_ && !handsFreeIncluded_;
  }
  bool closed() const { return closed_; }
  bool blocked() const { return blocked_; }
  platform::Millis elapsed() const { return elapsed_; }

 signals:
  void changed();

 private:
  QCoro::Task<> readWindows();
  QCoro::Task<> listen(bool handsFree);
  void read();
  void finish();
  void close();
  void rebuildItems();
  void notify();

  SetupCheck::Deps deps_;
  std::shared_ptr<HealthIo> io_;
  platform::Clock& clock_;
  SetupStep step_ = SetupStep::windows;
  std::vector<native::ProbeLevel> levels_;
  std::vector<HealthLineModel> items_;
  std::optional<std::string> result_;
  std::optional<std::string> defaultInput_;
  std::optional<std::string> defaultOutput_;
  std::optional<native::EndpointHealth> micEndpoint_;
  std::optional<native::EndpointHealth> speakerEndpoint_;
  bool bluetoothPresent_ = false;
  bool handsFreeIncluded_ = false;
  bool blocked_ = false;
  std::string blockedToggle_;
  std::set<HealthFinding> dismissed_;
  bool closed_ = false;
  bool disposed_ = false;
  platform::Timer timer_;
  platform::Millis elapsed_{0};
  std::optional<platform::Millis> stopAt_;
  std::int64_t generation_ = 0;
  std::int64_t finished_ = -1;  // the generation whose listen finished
  std::map<std::string, std::pair<bool, std::string>> names_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Makes the checks the controller opens.
SetupCheckFactory setupCheckFactory(std::shared_ptr<HealthIo> io, platform::Clock& clock);

}  // namespace orvel::voice
