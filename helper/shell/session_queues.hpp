#pragma once

// What the stdin reader and the app watcher post to the sessions: the live input queue and the
// watch command queue, and the first-message hand-over of a watch.

#include <string>
#include <variant>

#include "base/channel.hpp"
#include "proto/helper_lines.hpp"

namespace orvel::helper::shell {

// Standard input ended or failed; posted once.
struct InputEnded {
  friend bool operator==(const InputEnded&, const InputEnded&) = default;
};
// The app's process is gone; posted once.
struct AppGone {
  friend bool operator==(const AppGone&, const AppGone&) = default;
};

// One input of the live session, in the order posted.
using LiveInput = std::variant<proto::ToLive, InputEnded, AppGone>;

// The watch session's commands once its hello has come.
namespace watch_command {
struct Prefs {
  bool showStats{};
  float volume{};
  friend bool operator==(const Prefs&, const Prefs&) = default;
};
struct Ended {
  friend bool operator==(const Ended&, const Ended&) = default;
};
struct Stop {
  friend bool operator==(const Stop&, const Stop&) = default;
};
struct Show {
  friend bool operator==(const Show&, const Show&) = default;
};
// A repeated hello; its contents are dropped.
struct Hello {
  friend bool operator==(const Hello&, const Hello&) = default;
};
struct Eof {
  friend bool operator==(const Eof&, const Eof&) = default;
};
}  // namespace watch_command

using WatchCommand =
    std::variant<watch_command::Prefs, watch_command::Ended, watch_command::Stop,
                 watch_command::Show, watch_command::Hello, watch_command::Eof, AppGone>;

// A ToWatch line read after the first hello, as the watch session takes it; cannot fail.
WatchCommand toWatchCommand(const proto::ToWatch& message);

// What ends the wait for a watch's first message: its hello, or a close reason ("eof", "stop").
using FirstWatchMessage = std::variant<proto::ToWatchHello, std::string>;

}  // namespace orvel::helper::shell
