#pragma once

// The server answers a stream ask (`stream_start`, `stream_watch`) with a `stream_token` that
// names the streamer but not the ask, and refuses with plain error frames. So one ask is in
// flight at a time, the others wait in order, and the next token for the streamer in flight, or
// the next refusal code that fits the kind in flight, is its answer. An ask gets 10 s.

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "app/platform/clock.hpp"
#include "proto/client_frames.hpp"

namespace orvel::stream {

class StreamAsks {
 public:
  static constexpr platform::Millis kAnswerLimit{10000};

  using Send = std::function<void(const proto::ClientMsg&)>;
  using Expired = std::function<void(std::int64_t key)>;

  StreamAsks(platform::Clock& clock, Send send, Expired expired)
      : clock_(clock), send_(std::move(send)), expired_(std::move(expired)) {}

  // `key` is the streamer: my own id for a `stream_start`.
  void ask(std::int64_t key, proto::ClientMsg message);
  // False when the ask was withdrawn (from the queue, or given up in flight with `undo` to send
  // if the server answers); true when nothing was withdrawn and the caller must take back what
  // the server may have done.
  bool cancel(std::int64_t key, std::optional<proto::ClientMsg> undo = std::nullopt);
  // The token answers the ask in flight; false unless it did and the ask was still wanted.
  bool answered(std::int64_t streamer);
  // The code refuses the ask in flight: its key, or none (also for a given-up ask).
  std::optional<std::int64_t> refused(const std::string& code);
  // Every ready frame: the ask in flight is expired at once.
  void reconnected();
  // Forgets everything; nothing is sent.
  void close();

  // What a token for `key` that the ask in flight does not take may answer: an earlier ask for
  // that key that ended without its token (within the last minute), the oldest first. Its entry is
  // used up. `takenBack` when that ask expired (the asker, or its undo, took back whatever the
  // server did for it), `open` when an error frame was taken as its refusal (which may have been
  // meant for another request: then the server did open it), `none` when there is no such ask.
  enum class Late { none, takenBack, open };
  Late lateAnswer(std::int64_t key);

  bool inFlight() const { return inFlight_.has_value(); }
  std::optional<std::int64_t> inFlightKey() const;
  std::size_t queued() const { return queue_.size(); }

  static bool refusesStart(const std::string& code);
  static bool refusesWatch(const std::string& code);

 private:
  struct Ask {
    std::int64_t key = 0;
    proto::ClientMsg message;
    bool givenUp = false;
    std::optional<proto::ClientMsg> undo;
    std::uint64_t serial = 0;
  };

  struct Ended {
    std::int64_t key = 0;
    platform::Millis at{};
    bool takenBack = false;
  };

  void next();
  void expire();
  void retire();
  void ended(std::int64_t key, bool takenBack);

  platform::Clock& clock_;
  Send send_;
  Expired expired_;
  std::deque<Ask> queue_;
  std::optional<Ask> inFlight_;
  platform::Timer timer_;
  std::uint64_t serial_ = 0;
  bool closed_ = false;
  std::deque<Ended> ended_;
};

}  // namespace orvel::stream
