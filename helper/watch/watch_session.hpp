#pragma once

// The network side of a watch, on the thread "orvel-watch-net": joins the stream room, takes the
// streamer's screen share and its sound, answers the window's commands, makes the 10 s network
// figures and leaves when the window, the app or the room ends the watch. It tells the window
// everything through events and writes no line itself.

#include <memory>
#include <string>

#include "base/channel.hpp"
#include "media/decode_thread.hpp"
#include "helper/shell/session_runtime.hpp"
#include "helper/watch/net_stats.hpp"
#include "helper/watch/sound_output.hpp"
#include "helper/watch/watch_types.hpp"
#include "rtc/room.hpp"

namespace orvel::helper::watch {

struct SessionInputs {
  std::string url;
  std::string token;
  base::Sender<media::ReceivedUnit> units;
  base::Sender<SoundBlock> sound;
  base::Receiver<WatchCommand> commands;
  base::Sender<WatchEvent> events;
  std::shared_ptr<ReceiveStats> stats;
};

// Runs to the end of the watch; long-lived receiving runs on `runtime`'s threads.
void runWatchSession(SessionInputs inputs, shell::SessionRuntime& runtime);

// One received track's statistics: its own inbound-RTP record (none before its stream came) and
// the connection's records that lead to the route.
StatsList withTrackRecord(StatsList connection, std::optional<rtc::RtcStat> track);

const char* sourceName(rtc::TrackSource source);
const char* disconnectReasonName(rtc::DisconnectReason reason);

}  // namespace orvel::helper::watch
