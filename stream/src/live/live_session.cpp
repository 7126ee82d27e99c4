/*
 * Drains the input queue until something ends the session and returns the reason for it;
 * announcing that end is a separate function. Until then, other app messages are only noted in the
 * debug log.
 */
#include "live_session.hpp"

#include "ipc.hpp"
#include "log.hpp"

namespace orvel::stream {
namespace {

constexpr const char* kTarget = "orvel_stream::live";

// Kinds without a static tag carry theirs as data. The returned view may then point into
// `message`, so it must not outlive it.
std::string_view kindName(const proto::ToLive& message) {
  return std::visit(
      [](const auto& kind) -> std::string_view {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (proto::UnionKind<K>) {
          return K::kTag;
        } else {
          return kind.tag;
        }
      },
      message);
}

}  // namespace

LiveEnd run_live_session(Receiver<LiveInput> inputs, Sender<LiveInput> self,
                         std::uint32_t /*appPid*/) {
  self.reset();  // the session needs no sender of its own until it has work that posts
  while (auto input = inputs.recv()) {
    if (std::holds_alternative<InputEnded>(*input)) return {"stop", false};
    // The only ending that sets appGone; the reason text is the same for all of them.
    if (std::holds_alternative<AppGone>(*input)) return {"stop", true};
    // Both other kinds of input were handled above; std::get would throw on a further alternative
    // without its own test.
    const auto& message = std::get<proto::ToLive>(*input);
    if (std::holds_alternative<proto::ToLiveStop>(message)) return {"stop", false};
    log_event(Level::debug, kTarget, "live: line not handled", {{"kind", kindName(message)}});
  }
  // A queue that yields nothing more counts as an ordinary stop.
  return {"stop", false};
}

void report_live_ended(const std::string& reason) {
  log_event(Level::info, kTarget, "live: ended", {{"reason", reason}});
  send_from_live(ipc_sender(),
                 proto::FromLive{proto::FromLiveState{proto::LiveState::ended, reason}});
}

}  // namespace orvel::stream
