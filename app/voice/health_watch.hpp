#pragma once

// The call's check engine. While a call is connected it reads, once a second, what the system
// says about the chosen microphone and playback device, the capture chain's counters and the
// microphone consent, and lets the rules judge them; beside those device findings it raises
// conflicts of its own (a headset in call mode, other sounds turned down during calls, a game
// whose sound is cut). It keeps at most one device finding and one conflict, shows one line for
// them with a fix and its undo, an alternative microphone and a dismissal, keeps a timeline of
// notes, and reports every finding that ends. Logger "health".

#include <qcoro/qcorotask.h>

#include <QObject>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/diag/health_reports.hpp"
#include "app/platform/clock.hpp"
#include "app/voice/audio_watch.hpp"
#include "app/voice/game_cut_rule.hpp"
#include "app/voice/health_finding.hpp"
#include "app/voice/health_rules.hpp"
#include "app/voice/owned_sleeps.hpp"
#include "app/voice/voice_health_io.hpp"
// moc trips over the wire-record templates; it needs none of them.
#ifndef Q_MOC_RUN
#include "app/settings/windows_change.hpp"
#endif

namespace orvel::voice {

// One ended finding, for the "audio-health" report.
struct HealthOutcome {
  std::optional<std::string> key;  // none: the sender builds it from the member and the device id
  HealthFinding finding{};
  std::string device;  // the label
  std::optional<std::string> deviceId;
  std::string ending;
  platform::Millis duration{};
  std::vector<std::string> lines;    // the notes
  std::vector<std::string> context;  // mic id, speaker id, output selection
  friend bool operator==(const HealthOutcome&, const HealthOutcome&) = default;
};

// The outcome as the report sender takes it.
diag::HealthOutcome healthReportOf(const HealthOutcome& outcome);

class HealthWatch : public QObject {
  Q_OBJECT

 public:
  static constexpr platform::Millis kTick{1000};
  static constexpr platform::Millis kRecheck{2000};
  static constexpr platform::Millis kFixedShown{5000};
  static constexpr platform::Millis kReadBack{2000};
  static constexpr platform::Millis kProbeListen{3000};
  static constexpr platform::Millis kGoneWatch{900000};
  static constexpr std::size_t kTimeline = 60;

  // What the voice session hands in.
  struct Deps {
    std::shared_ptr<HealthIo> io;
    std::function<std::optional<std::string>()> micId;
    std::function<std::optional<std::string>()> speakerId;
    std::function<bool()> transmitting;
    std::function<QCoro::Task<>()> selectAgain;  // the current microphone, selected again
    std::function<QCoro::Task<>(std::optional<std::string>)> switchMicrophone;
    std::function<void(settings::WindowsChange)> recordChange;
    std::function<void(settings::WindowsChange)> forgetChange;
    std::function<void(HealthOutcome)> report;
    // The transport's last output selection, as a JSON object; none without one.
    std::function<std::optional<proto::Json>()> outputSelection;
    std::function<std::int64_t()> ownPid;  // 0 without the audio watch
    // Restarts the app and rejoins the call, given the cut game's name; throws when it fails.
    std::function<QCoro::Task<>(std::optional<std::string> game)> restart;
    std::function<std::set<std::string>()> dismissedKeys;
    std::function<void(std::string)> dismissKey;
    std::function<std::int64_t()> wallNow;  // ms since the epoch, for the recorded changes
  };

  HealthWatch(Deps deps, platform::Clock& clock, QObject* parent = nullptr);
  ~HealthWatch() override;

  // Set by the automatic rejoin after a restart for a game cut, before the call starts.
  bool afterRestart = false;
  std::optional<std::string> restartGame;
  // The game of the latest game cut, handed to the restart.
  const std::optional<std::string>& cutGame() const { return cutGame_; }

  bool running() const { return running_; }
  void start();
  void stop();
  // One mixer snapshot of the audio watch, about once a second.
  void mixer(const MixerSnapshot& snapshot);

  std::optional<HealthLineModel> line() const;
  // The four buttons of the health line.
  QCoro::Task<> fix();
  QCoro::Task<> alt();
  void dismiss();
  QCoro::Task<> undo();

  const std::deque<std::string>& timeline() const { return timeline_; }
  bool reading() const { return reading_; }
  bool probing() const { return probing_; }

 signals:
  void changed();

 private:
  struct Active {
    HealthFinding finding{};
    platform::Millis since{};
    std::string label;
    std::optional<std::string> deviceId;
    bool fixed = false;
    bool writing = false;
    bool dismissed = false;
    bool reported = false;
  };
  using ActivePtr = std::shared_ptr<Active>;

  QCoro::Task<> tick();
  void set(std::optional<HealthFinding> finding);
  HealthLineModel lineFor(HealthFinding finding) const;
  HealthLineModel conflictLine(const Active& conflict) const;
  bool shownDevice() const;
  QCoro::Task<> write(ActivePtr active, settings::WindowsChangeKind kind,
                      std::optional<std::string> deviceId, std::string label,
                      settings::ChangeValue before, settings::ChangeValue after,
                      std::function<QCoro::Task<>()> writing);
  QCoro::Task<> writeInner(ActivePtr active, settings::WindowsChange change,
                           std::function<QCoro::Task<>()> writing);
  void resolved(const ActivePtr& active);
  void showFixed(HealthFinding finding);
  void holdFixed();
  void clearFixed();
  QCoro::Task<> recheck(ActivePtr active);
  QCoro::Task<> probeAlt(ActivePtr active);
  QCoro::Task<> fixConflict();
  QCoro::Task<> checkHandsFree(native::EndpointHealth mic);
  bool raiseConflict(const ActivePtr& active);
  void onDuck(bool ducked);
  void raiseGameCut(const GameCut& cut, const MixerSnapshot& snapshot);
  void reportGone(const std::string& game);
  void end(const Active& active, const std::string& ending, std::optional<std::string> key = std::nullopt,
           std::optional<std::vector<std::string>> ownLines = std::nullopt);
  std::vector<std::string> context() const;
  std::string note(const std::string& text);
  std::unique_ptr<GameCutRule> newRule();
  FindingSubjects subjects() const;

  Deps deps_;
  platform::Clock& clock_;
  OwnedSleeps sleeps_;
  platform::Timer timer_;
  bool running_ = false;
  bool reading_ = false;
  std::int64_t generation_ = 0;
  HealthRules rules_;
  std::unique_ptr<GameCutRule> gameCutRule_;
  std::optional<GameGoneRule> gameGone_;
  bool restartFailed_ = false;
  bool gameHeardAgain_ = false;
  std::optional<std::string> cutGame_;
  ActivePtr device_;
  ActivePtr conflict_;
  std::set<HealthFinding> dismissed_;
  bool selectedAgain_ = false;
  std::optional<std::pair<std::string, std::string>> alternative_;          // id, name
  std::optional<std::pair<std::string, std::string>> conflictAlternative_;  // id, name
  std::optional<std::string> lastMicId_;
  std::optional<std::string> lastSpeakerId_;
  bool lastTransmitting_ = false;
  std::optional<native::EndpointHealth> micEndpoint_;
  std::optional<native::EndpointHealth> speakerEndpoint_;
  native::Consent consent_;
  bool probing_ = false;
  platform::Timer recheck_;
  std::optional<HealthFinding> fixedFinding_;
  std::optional<std::string> fixedText_;
  std::optional<settings::WindowsChange> lastChange_;
  platform::Timer fixedTimer_;
  std::optional<native::Stream<bool>> ducks_;
  std::optional<platform::Millis> startedAt_;
  std::deque<std::string> timeline_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace orvel::voice
