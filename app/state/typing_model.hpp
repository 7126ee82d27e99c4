#pragma once

// Typing notices both ways: who is typing where (6 s per notice), and the 3 s per-channel throttle
// of the user's own notices. Times are microseconds on the app's clock.

#include <QObject>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app/state/id_map.hpp"
#include "app/platform/clock.hpp"

namespace orvel::state {

struct World;

using Micros = std::chrono::microseconds;

inline constexpr Micros kTypingLasts = std::chrono::seconds(6);
inline constexpr Micros kTypingThrottle = std::chrono::seconds(3);

class TypingModel : public QObject {
  Q_OBJECT

 public:
  explicit TypingModel(QObject* parent = nullptr) : QObject(parent) {}

  void onTyping(Id channel, Id user, Micros now);
  void onMessage(Id channel, Id user);
  void onOffline(Id user);
  // In the order they started typing.
  std::vector<Id> typers(Id channel, Micros now) const;
  std::optional<Micros> nextExpiry() const;
  void prune(Micros now);
  void reset();

 signals:
  void changed();

 private:
  struct Typer {
    Id user;
    Micros expiry;
  };
  struct ChannelTypers {
    Id channel;
    std::vector<Typer> typers;
  };

  std::vector<ChannelTypers> channels_;  // in insertion order
};

class TypingSender {
 public:
  // False while a notice for the channel went out less than 3 s before `now`.
  bool admit(Id channel, Micros now);
  // After a message send the next edit is announced at once.
  void sent(Id channel);
  void reset() { lastSent_ = {}; }

 private:
  IdMap<Micros> lastSent_;
};

// The one timer that wakes at the next expiry, drops expired typers and re-arms.
class TypingTimer {
 public:
  TypingTimer(platform::Clock& clock, TypingModel& model) : clock_(clock), model_(model) {}

  Micros now() const { return std::chrono::duration_cast<Micros>(clock_.now()); }
  void follow();
  void cancel() { timer_.cancel(); }
  bool armed() const { return timer_.active(); }

 private:
  platform::Clock& clock_;
  TypingModel& model_;
  platform::Timer timer_;
};

// Display names of typers: nickname, else username, else "#" and the id.
std::vector<std::string> typerNames(const World& world, const std::vector<Id>& typers);

// The line under the chat: "a is typing…", "a and b are typing…", ... ; none for no names.
std::optional<std::string> typingLine(const std::vector<std::string>& names);

}  // namespace orvel::state
