#pragma once

// One voice call at a time: asks the server for a place in a voice channel and ends the call
// with a sentence for the user when the server refuses or removes us. The media room behind the
// server's token is not part of this build; a call stays in its joining phases until it is left.

#include <qcoro/qcorotask.h>

#include <QObject>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// moc trips over the wire-record templates; it needs none of them.
#ifndef Q_MOC_RUN
#include "proto/client_frames.hpp"
#include "proto/server_frames.hpp"
#include "sound/cue.hpp"
#endif

namespace orvel::voice {

enum class CallPhase { idle, joining, connecting, connected, resuming };

// "idle"; the log and the views use the member name.
std::string_view phaseName(CallPhase phase);

using FrameSender = std::function<void(const proto::ClientMsg&)>;

class CallController : public QObject {
  Q_OBJECT

 public:
  static constexpr const char* kNoLivekit =
      "Voice is not available on this server yet (it still runs the old voice system).";

  struct Deps {
    std::function<std::string(std::int64_t)> channelName;  // "voice" when unknown
    std::function<std::optional<std::string>()> livekitUrl;
    std::function<std::string(std::int64_t)> userName;
    FrameSender send;
    std::function<void(sound::Cue)> cue;  // through the sound switches
  };

  explicit CallController(Deps deps, QObject* parent = nullptr);

  CallPhase phase() const { return phase_; }
  std::optional<std::int64_t> channel() const { return channel_; }
  bool muted() const { return muted_; }
  bool deafened() const { return deafened_; }
  const std::optional<std::string>& message() const { return message_; }

  void setMuted(bool muted);
  QCoro::Task<> join(std::int64_t channelId);
  QCoro::Task<> leave();
  // Every server frame, in any phase.
  void onServer(const proto::ServerMsg& frame);
  void onReadyAgain() {}
  // Final: nothing changes the call afterwards.
  void dispose();

 signals:
  void changed();

 private:
  void setPhase(CallPhase phase);
  void goIdle();

  Deps deps_;
  CallPhase phase_ = CallPhase::idle;
  std::optional<std::int64_t> channel_;
  bool muted_ = false;
  bool deafened_ = false;
  std::optional<std::string> message_;
  std::int64_t generation_ = 0;
  bool disposed_ = false;
};

}  // namespace orvel::voice
