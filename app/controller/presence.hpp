#pragma once

// What the app tells the server about the user by itself: the game being played (activity
// frames, sampled every 10 s) and online, away or do-not-disturb (status frames, checked every
// 5 s). Timers run only between a ready and the loss of the link.

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/platform/clock.hpp"
#include "app/platform/idle_source.hpp"
#include "proto/client_frames.hpp"
#include "app/state/world.hpp"

namespace orvel::controller {

// Which activity frames to send.
class ActivityReporter {
 public:
  static constexpr platform::Millis kMinGap{9500};

  explicit ActivityReporter(bool enabled) : enabled_(enabled) {}

  void connected(bool supported);
  void disconnected();
  std::optional<proto::ClientActivity> sampled(const std::optional<std::string>& name,
                                               platform::Millis now);
  std::optional<proto::ClientActivity> setEnabled(bool enabled, platform::Millis now);

  bool enabled() const { return enabled_; }
  bool active() const { return enabled_ && linkReady_ && supported_; }
  const std::optional<std::string>& lastName() const { return lastName_; }

 private:
  bool enabled_;
  bool linkReady_ = false;
  bool supported_ = false;
  std::optional<std::string> lastName_;
  std::optional<platform::Millis> lastAt_;
};

inline constexpr platform::Millis kAwayAfter{10 * 60'000};

proto::UserStatus myStatusOf(bool dnd, std::optional<platform::Millis> idle, bool inCall,
                             bool busy);

// What presence needs of the controller.
struct PresenceHost {
  std::function<state::Snapshot()> world;
  std::function<bool()> linkReady;  // a link exists and is ready
  std::function<void(const proto::ClientMsg&)> send;
  std::function<bool()> inCall;
  std::function<bool()> dnd;  // the statusDnd setting
  std::function<void()> changed;
  // The running game; none without an activity source. Throws when the sample fails.
  std::function<QCoro::Task<std::optional<std::string>>()> sample;
  platform::IdleSource* idle = nullptr;
};

class Presence {
 public:
  static constexpr platform::Millis kSampleEvery{10'000};
  static constexpr platform::Millis kCheckEvery{5'000};

  Presence(PresenceHost host, platform::Clock& clock, bool shareActivity);
  ~Presence();

  // The dispatcher on every ready: whether it carried activities and statuses lists.
  void onReady(bool activitiesSupported, bool statusesSupported);
  // The link left the ready state or was closed.
  void onLinkLost();
  // Computes my status and sends it when it changed.
  void checkStatus();
  // The sharing switch changed (the controller saved the setting).
  void setShareActivity(bool on);
  // With the app-input idle source: input arrived; the window came back on screen.
  void inputSeen();
  void backOnScreen() { checkStatus(); }

  proto::UserStatus myStatus() const;
  std::optional<std::string> myActivity() const { return reporter_.lastName(); }
  std::optional<std::string> myActivityShown() const;
  bool dndElsewhere() const { return myStatus() == proto::UserStatus::dnd && !host_.dnd(); }

  const std::optional<proto::UserStatus>& sentStatus() const { return sentStatus_; }
  bool sampling() const { return activityTimer_.active(); }
  bool checking() const { return statusTimer_.active(); }

 private:
  // The rest of checkStatus, once the idle time is known.
  void decideStatus(std::optional<platform::Millis> idle);
  void statusTimerStart();
  void statusTimerStop();
  void activityTimerFollow();
  void sampleActivity();
  void sampled(std::optional<std::string> sample);

  PresenceHost host_;
  platform::Clock& clock_;
  ActivityReporter reporter_;
  platform::Timer activityTimer_;
  platform::Timer statusTimer_;
  std::optional<proto::UserStatus> sentStatus_;
  std::optional<std::string> sampledActivity_;
  bool activitySampled_ = false;
  bool sampleFailureLogged_ = false;
  // Samples in flight hold this; they drop their answer once the presence is gone.
  std::shared_ptr<Presence*> self_;
};

}  // namespace orvel::controller
