/*
 * Turns each parsed watch line into the command that the watch session's queue carries.
 */
#include "helper/shell/session_queues.hpp"

namespace orvel::helper::shell {

WatchCommand toWatchCommand(const proto::ToWatch& message) {
  return std::visit(
      [](const auto& kind) -> WatchCommand {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, proto::ToWatchPrefs>) {
          return watch_command::Prefs{kind.showStats, static_cast<float>(kind.volume)};
        } else if constexpr (std::is_same_v<K, proto::ToWatchEnded>) {
          return watch_command::Ended{};
        } else if constexpr (std::is_same_v<K, proto::ToWatchStop>) {
          return watch_command::Stop{};
        } else if constexpr (std::is_same_v<K, proto::ToWatchShow>) {
          return watch_command::Show{};
        } else {
          // Catches every alternative not named above, so a new kind added to ToWatch would arrive
          // as Hello until it gets a branch of its own.
          return watch_command::Hello{};
        }
      },
      message);
}

}  // namespace orvel::helper::shell
