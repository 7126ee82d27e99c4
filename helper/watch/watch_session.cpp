/*
 * Joins a stream room, subscribes to one participant's screen share and its sound, and feeds both
 * into the channels of the decoder and the sound output. A single thread goes through joining, the
 * loop and leaving; in the loop it takes turns between the statistics tick, the room's events and
 * the window's commands. Media does not pass through that loop: each subscribed track gets a
 * blocking task of its own on the runtime, which is cancelled when the track is replaced or ends.
 * Results and failures go back to the window as events.
 */
#include "helper/watch/watch_session.hpp"

#include <algorithm>
#include <array>
#include <random>
#include <thread>

#include "base/log.hpp"
#include "helper/watch/received_video.hpp"
#include "rtc/connect_options.hpp"
#include "rtc/redactor.hpp"

namespace orvel::helper::watch {
namespace {

using std::chrono::milliseconds;

constexpr std::chrono::seconds kJoinLimit{20};
// Keyframe asks closer together than this are dropped, not queued: of asks at 0, 100 and 260 ms,
// the first and the third go out.
constexpr milliseconds kKeyframeSpacing{250};
constexpr std::chrono::seconds kStatsPeriod{10};
constexpr milliseconds kResubscribePause{500};
constexpr milliseconds kCloseLimit{1000};
// Longest rest of the loops when nothing is waiting, and so about how late an idle session notices
// a command.
constexpr milliseconds kSlice{5};

void log(base::LogLevel level, std::string_view message, std::initializer_list<base::LogField> fields = {}) {
  base::logEvent(level, kWatchTarget, message, fields);
}

// The receiving of one track: its task, and the track for statistics and keyframe asks.
struct VideoReceiving {
  shell::TaskHandle task;
  std::string sid;
  std::shared_ptr<rtc::RemoteVideoTrack> track;
};
// The same for the sound. The sid tells whether a later unsubscribe event concerns this track or
// an older one.
struct AudioReceiving {
  shell::TaskHandle task;
  std::string sid;
  std::shared_ptr<rtc::RemoteAudioTrack> track;
};

// Its members are used on the thread that calls run(), so they have no lock; tasks work on
// captured copies of what they need. The runtime is held by reference and has to outlive the
// session.
class Session {
 public:
  Session(SessionInputs in, shell::SessionRuntime& runtime)
      : in_(std::move(in)), runtime_(runtime), random_(std::random_device{}()) {}

  // leave() is reached only after a successful join, so it can rely on room_ being set. The
  // earlier returns have no room to close.
  void run() {
    auto options = rtc::connectOptions();
    if (auto* error = std::get_if<std::string>(&options)) {
      post(watch_event::JoinFailed{*error});
      return;
    }
    if (!join(std::get<rtc::ConnectOptions>(options))) return;
    loop();
    leave();
  }

 private:
  void post(WatchEvent event) { in_.events.send(std::move(event)); }

  // Polls the pending connection in 5 ms slices so that a Close is noticed while joining. The
  // random order keeps either side from always winning when a result and a Close are both ready.
  // Other commands read here are used up without effect, as there is no room to apply them to.
  // True means room_ and roomEvents_ are set; a Close returns false without an event, while a
  // failure or the 20 s limit posts JoinFailed.
  bool join(rtc::ConnectOptions options) {
    auto pending = rtc::connect(in_.url, in_.token, std::move(options));
    const auto deadline = Clock::now() + kJoinLimit;
    for (;;) {
      // The join and the commands, the one looked at first chosen at random each time.
      const bool commandsFirst = coin();
      for (int side = 0; side < 2; ++side) {
        if ((side == 0) == commandsFirst) {
          auto command = in_.commands.tryRecv();
          if (!command && in_.commands.ended()) command = WatchCommand::Close;
          if (command && *command == WatchCommand::Close) {
            log(base::LogLevel::info, "watch: closed while joining");
            return false;
          }
        } else if (auto result = pending.wait_for(kSlice)) {
          if (auto* error = std::get_if<std::string>(&*result)) {
            // The error text goes both to the log and to the window, so it passes through
            // rtc::scrub with the token first.
            const auto text = rtc::scrub(*error, in_.token);
            log(base::LogLevel::warn, "watch: could not join", {{"error", text}});
            post(watch_event::JoinFailed{"could not join the stream room: " + text});
            return false;
          }
          auto joined = std::get<rtc::Joined>(std::move(*result));
          room_ = std::move(joined.room);
          roomEvents_ = std::move(joined.events);
          return true;
        }
      }
      if (Clock::now() >= deadline) {
        log(base::LogLevel::warn, "watch: joining took too long");
        post(watch_event::JoinFailed{"joining the stream room took too long"});
        return false;
      }
    }
  }

  // Handles at most one item per pass and shuffles the sources anew each time, so a steady stream
  // of room events cannot starve the commands or the tick. Returning leads to leave() in run().
  void loop() {
    log(base::LogLevel::info, "watch: joined",
        {{"room", room_->name()}, {"identity", room_->localParticipant().identity}});
    post(watch_event::Joined{});
    remembered_.reset();
    // Tracks published before the join are picked up here; later ones arrive as TrackPublished and
    // go through the same rule.
    scanPublications();
    // Due at once, so the first figures are asked for right after the join and not 10 s later.
    auto nextTick = Clock::now();
    std::array<int, 3> order{0, 1, 2};
    for (;;) {
      std::shuffle(order.begin(), order.end(), random_);
      bool handled = false;
      for (const int source : order) {
        if (source == 0 && Clock::now() >= nextTick) {
          statsTick();
          // A late tick moves the following ones; missed ones are not made up.
          nextTick = Clock::now() + kStatsPeriod;
          handled = true;
        } else if (source == 1) {
          if (auto event = roomEvents_->next(milliseconds(0))) {
            if (!onRoomEvent(*event)) return;
            handled = true;
          } else if (roomEvents_->ended()) {
            // The event stream ended without a Disconnected event. It counts as a lost room all
            // the same, so leave() will not try to close it.
            roomGone_ = true;
            post(watch_event::RoomEnded{false});
            return;
          }
        } else if (source == 2) {
          auto command = in_.commands.tryRecv();
          if (!command && in_.commands.ended()) command = WatchCommand::Close;
          if (command) {
            if (!onCommand(*command)) return;
            handled = true;
          }
        }
        if (handled) break;
      }
      if (!handled) {
        // Nothing waiting: rest on the room's events for a moment.
        if (auto event = roomEvents_->next(kSlice)) {
          if (!onRoomEvent(*event)) return;
        }
      }
    }
  }

  // The streamer is the participant whose screen share was taken first. The token keeps viewers
  // from publishing; where a server grants more than it should, another participant's screen
  // share or sound still does not replace the streamer's while the streamer is in the room.
  bool fromStreamer(const std::string& participant, const rtc::TrackPublicationInfo& publication) {
    // While no streamer is set, everyone passes. That matters for sound listed ahead of its screen
    // share, since only a screen share sets streamer_.
    if (!streamer_ || *streamer_ == participant) return true;
    log(base::LogLevel::warn, "watch: a track of someone who is not the streamer; not taken",
        {{"from", participant}, {"source", sourceName(publication.source)}});
    return false;
  }

  void subscribeRule(const std::string& participant, const rtc::TrackPublicationInfo& publication) {
    if (publication.source == rtc::TrackSource::screen_share) {
      if (!fromStreamer(participant, publication)) return;
      streamer_ = participant;
      // Noted even when the track is already subscribed or asked for, because RequestPicture needs
      // the sid to subscribe it again.
      remembered_ = publication.sid;
      if (!publication.subscribed && !asked(publication.sid)) {
        room_->setSubscribed(publication.sid, true);
        asked_.push_back(publication.sid);
      }
    } else if (publication.source == rtc::TrackSource::screen_share_audio) {
      if (!fromStreamer(participant, publication)) return;
      if (!publication.subscribed && !asked(publication.sid)) {
        room_->setSubscribed(publication.sid, true);
        asked_.push_back(publication.sid);
      }
    }
  }

  // An entry outlives a successful subscription. It goes when the track is unsubscribed, fails or
  // is unpublished, or when RequestPicture finds no screen share; until then the rule does not ask
  // for that sid again.
  bool asked(const std::string& sid) const { return std::find(asked_.begin(), asked_.end(), sid) != asked_.end(); }

  void scanPublications() {
    for (const auto& participant : room_->remoteParticipants()) {
      for (const auto& publication : participant.publications) subscribeRule(participant.identity, publication);
    }
  }

  // False once the session is to leave.
  bool onRoomEvent(const rtc::RoomEvent& event) {
    using namespace rtc::event;
    if (const auto* e = std::get_if<ParticipantDisconnected>(&event)) {
      log(base::LogLevel::info, "watch: the streamer left", {{"who", e->identity}});
      // Frees the place, so that the next screen share can make its participant the streamer.
      if (streamer_ && *streamer_ == e->identity) streamer_.reset();
    } else if (const auto* e = std::get_if<TrackSubscribed>(&event)) {
      const auto& p = e->publication;
      if (p.kind == rtc::TrackKind::video && p.source == rtc::TrackSource::screen_share) {
        // Checked again here, because the streamer may have changed between the ask and this
        // answer.
        if (fromStreamer(e->participant, p)) startVideo(p.sid);
      } else if (p.kind == rtc::TrackKind::audio && p.source == rtc::TrackSource::screen_share_audio) {
        if (fromStreamer(e->participant, p)) startAudio(p.sid);
      }
    } else if (const auto* e = std::get_if<TrackUnsubscribed>(&event)) {
      std::erase(asked_, e->track_sid);
      const char* source = "Unknown";
      // Comparing sids keeps a late event about an earlier track from stopping the one now being
      // received.
      if (video_ && video_->sid == e->track_sid) {
        source = "Screenshare";
        stopVideo();
      } else if (audio_ && audio_->sid == e->track_sid) {
        source = "ScreenshareAudio";
        stopAudio();
      }
      log(base::LogLevel::info, "watch: unsubscribed", {{"source", source}});
    } else if (const auto* e = std::get_if<TrackSubscriptionFailed>(&event)) {
      std::erase(asked_, e->track_sid);
      log(base::LogLevel::warn, "watch: a subscription failed", {{"error", rtc::scrub(e->error, in_.token)}});
    } else if (const auto* e = std::get_if<TrackPublished>(&event)) {
      log(base::LogLevel::info, "watch: published",
          {{"from", e->participant}, {"source", sourceName(e->publication.source)}});
      subscribeRule(e->participant, e->publication);
    } else if (const auto* e = std::get_if<TrackUnpublished>(&event)) {
      const char* source = remembered_ && *remembered_ == e->track_sid ? "Screenshare" : "other";
      log(base::LogLevel::info, "watch: unpublished", {{"source", source}});
      std::erase(asked_, e->track_sid);
      // With the sid gone, a later RequestPicture looks through the publications instead of
      // resubscribing a track that no longer exists.
      if (remembered_ && *remembered_ == e->track_sid) remembered_.reset();
    } else if (const auto* e = std::get_if<Disconnected>(&event)) {
      log(base::LogLevel::warn, "watch: disconnected", {{"reason", watch::disconnectReasonName(e->reason)}});
      roomGone_ = true;
      // The flag is true for a deleted room and false for all other reasons.
      post(watch_event::RoomEnded{e->reason == rtc::DisconnectReason::room_deleted});
      return false;
    } else if (std::holds_alternative<Reconnecting>(event)) {
      log(base::LogLevel::info, "watch: reconnecting");
    } else if (std::holds_alternative<Reconnected>(event)) {
      log(base::LogLevel::info, "watch: reconnected");
    }
    return true;
  }

  void startVideo(const std::string& sid) {
    // The earlier task is cancelled before video_ is overwritten; otherwise its handle would be
    // replaced without a cancel.
    stopVideo();
    auto track = room_->remoteVideoTrack(sid);
    VideoReceiving r{{}, sid, track};
    // The task owns copies of the track pointer, the unit sender and the counters, so it does not
    // touch the session's members from its own thread.
    r.task = runtime_.spawnBlocking([track, units = in_.units, stats = in_.stats](std::stop_token stop) mutable {
      receiveVideo(stop, std::move(track), std::move(units), std::move(stats));
    });
    video_ = std::move(r);
    log(base::LogLevel::info, "watch: screen share subscribed", {{"track", sid}});
    post(watch_event::ScreenShareSubscribed{});
  }

  void startAudio(const std::string& sid) {
    stopAudio();
    auto track = room_->remoteAudioTrack(sid);
    // An empty block opens the output now, so that no sound waits for the device.
    in_.sound.send(SoundBlock{});
    AudioReceiving r{{}, sid, track};
    r.task = runtime_.spawnBlocking([track, sound = in_.sound](std::stop_token stop) mutable {
      forwardGameSound(stop, *track, sound);
    });
    audio_ = std::move(r);
    log(base::LogLevel::info, "watch: game audio subscribed", {{"track", sid}});
    post(watch_event::GameAudioSubscribed{});
  }

  // The 50 ms wait bounds how long a stop request goes unseen. Empty frames are skipped, since an
  // empty block is what startAudio() uses to open the output. An odd count cannot be split into
  // left and right: 960 samples are 480 pairs and pass, 961 are dropped. The loop also ends when
  // the track does or when the sound channel takes no more.
  static void forwardGameSound(std::stop_token stop, rtc::RemoteAudioTrack& track, base::Sender<SoundBlock>& sound) {
    while (!stop.stop_requested()) {
      auto frame = track.nextFrame(milliseconds(50));
      if (!frame) {
        if (track.ended()) return;
        continue;
      }
      // The room client gives 48 kHz stereo; any other shape would be a whole number of pairs.
      if (frame->samples.empty() || frame->samples.size() % 2 != 0) continue;
      if (!sound.send(std::move(frame->samples))) return;
    }
  }

  void stopVideo() {
    if (!video_) return;
    video_->task.cancel();
    video_.reset();
  }
  void stopAudio() {
    if (!audio_) return;
    audio_->task.cancel();
    audio_.reset();
  }

  // Returns false for Close alone, which ends the loop. A keyframe ask without a running video is
  // dropped and not kept for later.
  bool onCommand(WatchCommand command) {
    switch (command) {
      case WatchCommand::RequestKeyframe: {
        if (!video_) return true;
        const auto now = Clock::now();
        if (lastKeyframeAsk_ && now - *lastKeyframeAsk_ < kKeyframeSpacing) return true;
        // Set only when an ask really goes out. If dropped asks moved it too, a steady run of them
        // could hold back keyframes for good.
        lastKeyframeAsk_ = now;
        video_->track->requestKeyframe();
        return true;
      }
      case WatchCommand::RequestPicture:
        if (remembered_) {
          log(base::LogLevel::warn, "watch: no picture; resubscribing the screen share");
          // Done in a task because the 500 ms pause would otherwise stall the loop, which has to
          // handle the unsubscribe and subscribe events this causes. The task copies the room
          // pointer and the sid, as both members may change meanwhile. It calls the room directly,
          // so an entry in asked_ does not block it. A stop during the pause leaves the track
          // unsubscribed.
          runtime_.spawn([room = room_, sid = *remembered_](std::stop_token stop) {
            room->setSubscribed(sid, false);
            const auto until = Clock::now() + kResubscribePause;
            while (Clock::now() < until && !stop.stop_requested()) std::this_thread::sleep_for(kSlice);
            if (!stop.stop_requested()) room->setSubscribed(sid, true);
          });
        } else {
          log(base::LogLevel::warn, "watch: no picture and no screen share; looking again");
          // Without the clearing, the scan would skip tracks whose earlier ask is still on the
          // list.
          asked_.clear();
          scanPublications();
        }
        // Posted in both cases and without waiting for a picture: it says that the request was
        // acted on, not that it worked.
        post(watch_event::PictureRequestHandled{});
        return true;
      case WatchCommand::Close:
        return false;
    }
    return true;
  }

  // The two sources read audio_ and video_ without a check, which holds because a null pointer is
  // passed in place of a source whose track is absent. memory_ is handed to each step, and no Net
  // event goes out when a step gives no figures.
  void statsTick() {
    StatsSource audio = [this]() -> base::Result<StatsList> { return trackStats(audio_->sid); };
    StatsSource video = [this]() -> base::Result<StatsList> { return trackStats(video_->sid); };
    auto figures = statsStep(memory_, audio_ ? &audio : nullptr, video_ ? &video : nullptr,
                             in_.stats->afterGap.load(std::memory_order_relaxed));
    if (figures) post(watch_event::Net{*figures});
  }

  // An empty connection list is an error, but a missing record of the track is not: the list is
  // then returned without any inbound-rtp entry.
  base::Result<StatsList> trackStats(const std::string& sid) {
    auto all = room_->subscriberStats(std::chrono::seconds(2));
    if (all.empty()) return base::Error{"no statistics came"};
    auto track = room_->trackStats(sid, std::chrono::seconds(2));
    return withTrackRecord(std::move(all), track ? std::optional<rtc::RtcStat>(track->rtp) : std::nullopt);
  }

  // The receiving tasks are cancelled before the room is closed.
  void leave() {
    stopVideo();
    stopAudio();
    if (roomGone_) {
      log(base::LogLevel::info, "watch: the room is gone; close skipped");
    } else {
      const auto began = Clock::now();
      auto room = room_;
      // Closing may block, so it runs as a task and is waited for no longer than 1 s. The captured
      // pointer keeps the room alive for that task even after room_ is reset below.
      auto closing = runtime_.spawnBlocking([room](std::stop_token) { room->close(); });
      if (closing.waitFor(kCloseLimit)) {
        log(base::LogLevel::info, "watch: left the room",
            {{"ms", static_cast<long long>(
                        std::chrono::duration_cast<milliseconds>(Clock::now() - began).count())},
             {"units", in_.stats->units.load()},
             {"after_gap", in_.stats->afterGap.load()}});
      } else {
        log(base::LogLevel::warn, "watch: the room did not close in time");
      }
    }
    roomEvents_.reset();
    room_.reset();
  }

  bool coin() { return std::uniform_int_distribution<int>(0, 1)(random_) == 1; }

  SessionInputs in_;
  shell::SessionRuntime& runtime_;
  std::mt19937 random_;
  // Shared with the resubscribing and closing tasks, which may still hold it after the session
  // lets go.
  std::shared_ptr<rtc::Room> room_;
  std::unique_ptr<rtc::RoomEvents> roomEvents_;
  // The sid of the screen share taken last, until it is unpublished.
  std::optional<std::string> remembered_;
  // The identity whose tracks are accepted; empty until a screen share is taken and again once
  // that participant leaves.
  std::optional<std::string> streamer_;
  std::vector<std::string> asked_;  // subscriptions asked for and not yet answered or ended
  std::optional<VideoReceiving> video_;
  std::optional<AudioReceiving> audio_;
  std::optional<Instant> lastKeyframeAsk_;
  // Set when the room ended from the other side, so that leave() skips the close.
  bool roomGone_ = false;
  StatsMemory memory_;
};

}  // namespace

// Puts the track's own record first and drops the connection's inbound-rtp entries, which may
// belong to other tracks. From transport, inbound-rtp, inbound-rtp and candidate-pair plus a track
// record comes track record, transport, candidate-pair; without a track record just transport and
// candidate-pair remain.
StatsList withTrackRecord(StatsList connection, std::optional<rtc::RtcStat> track) {
  StatsList out;
  if (track) out.push_back(std::move(*track));
  for (auto& stat : connection) {
    if (stat.type != "inbound-rtp") out.push_back(std::move(stat));
  }
  return out;
}

// There is no default branch, so a compiler that checks switches can point out a newly added
// source. The unknown source and values outside the enum share the final return.
const char* sourceName(rtc::TrackSource source) {
  switch (source) {
    case rtc::TrackSource::camera:
      return "Camera";
    case rtc::TrackSource::microphone:
      return "Microphone";
    case rtc::TrackSource::screen_share:
      return "Screenshare";
    case rtc::TrackSource::screen_share_audio:
      return "ScreenshareAudio";
    case rtc::TrackSource::unknown:
      break;
  }
  return "Unknown";
}

// Built like sourceName(), but its fallback is "UnknownReason", which keeps the two apart in the
// log.
const char* disconnectReasonName(rtc::DisconnectReason reason) {
  switch (reason) {
    case rtc::DisconnectReason::client_initiated:
      return "ClientInitiated";
    case rtc::DisconnectReason::duplicate_identity:
      return "DuplicateIdentity";
    case rtc::DisconnectReason::server_shutdown:
      return "ServerShutdown";
    case rtc::DisconnectReason::participant_removed:
      return "ParticipantRemoved";
    case rtc::DisconnectReason::room_deleted:
      return "RoomDeleted";
    case rtc::DisconnectReason::state_mismatch:
      return "StateMismatch";
    case rtc::DisconnectReason::join_failure:
      return "JoinFailure";
    case rtc::DisconnectReason::migration:
      return "Migration";
    case rtc::DisconnectReason::signal_close:
      return "SignalClose";
    case rtc::DisconnectReason::room_closed:
      return "RoomClosed";
    case rtc::DisconnectReason::unknown:
      break;
  }
  return "UnknownReason";
}

// Blocks until the session is over. The temporary Session is destroyed before the return, and its
// own channel senders with it, so the caller may shut the runtime down afterwards.
void runWatchSession(SessionInputs inputs, shell::SessionRuntime& runtime) {
  Session(std::move(inputs), runtime).run();
}

}  // namespace orvel::helper::watch
