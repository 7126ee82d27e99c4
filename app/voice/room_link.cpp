/*
 * Puts the blocking room client behind the event loop. A join runs on a worker and its result
 * becomes a link; once started, the link has one thread that takes events from the room and queues
 * them for the loop, where deliver updates the speaker list before it emits the signal. Publishing
 * and statistics also run on workers, which hold their own share of the room, so it outlives a
 * link destroyed meanwhile.
 */
#include "app/voice/room_link.hpp"

#include <QPointer>
#include <algorithm>

#include "app/voice/off_thread.hpp"
#include "base/thread_name.hpp"

namespace orvel::voice {

namespace {
// Both the join and the event thread wait in steps of this length, so a cancel or a stop is
// noticed after about one step.
constexpr auto kStep = std::chrono::milliseconds(50);
}

QCoro::Task<std::shared_ptr<RoomLink>> RoomLink::connect(
    std::string url, std::string token, rtc::ConnectOptions options,
    std::chrono::milliseconds limit, std::shared_ptr<std::atomic<bool>> cancelled) {
  auto work = [url = std::move(url), token = std::move(token), options = std::move(options), limit,
               cancelled]() {
    auto pending = rtc::connect(url, token, options);
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // A null flag means that the join cannot be cancelled, only time out.
      if (cancelled && cancelled->load()) throw RoomError("connect cancelled");
      if (auto result = pending.wait_for(kStep)) {
        if (auto* text = std::get_if<std::string>(&*result)) throw RoomError(*text);
        return std::make_shared<rtc::Joined>(std::move(std::get<rtc::Joined>(*result)));
      }
      // The limit is looked at after the wait, so an answer that arrives in the last step still
      // counts. The text drops fractions: 1500 ms reads as 1 s.
      if (std::chrono::steady_clock::now() >= end)
        throw RoomError("could not join the room: no answer within " +
                        std::to_string(limit.count() / 1000) + " s");
    }
  };
  // Tasks are made before they are awaited: a temporary inside a co_await is not safe with g++ 12.
  auto joining = offThread(std::move(work));
  auto joined = co_await std::move(joining);
  // The constructor is private, so std::make_shared could not reach it.
  co_return std::shared_ptr<RoomLink>(new RoomLink(std::move(joined->room), std::move(joined->events)));
}

RoomLink::RoomLink(std::unique_ptr<rtc::Room> room, std::unique_ptr<rtc::RoomEvents> events)
    : room_(std::move(room)),
      events_(std::move(events)),
      stop_(std::make_shared<std::atomic<bool>>(false)) {}

RoomLink::~RoomLink() {
  // The flag has to be set before the join, which would otherwise last until the events end. The
  // join in turn comes before the QObject base is destroyed, so the thread does not post to an
  // object that is gone.
  stop_->store(true);
  if (pump_.joinable()) pump_.join();
  room_->close();
}

void RoomLink::start() {
  // The thread stays joinable after its loop has ended, so a link starts once and a later call
  // does nothing.
  if (pump_.joinable()) return;
  // One reader hands every event to the loop in order.
  pump_ = std::thread([events = events_, stop = stop_, self = QPointer<RoomLink>(this)] {
    base::nameThisThread("orvel-room-evts");
    while (!stop->load() && !events->ended()) {
      auto event = events->next(kStep);
      if (!event) continue;
      QMetaObject::invokeMethod(
          self.data(),
          [self, e = std::move(*event)] {
            if (self) self->deliver(e);
          },
          Qt::QueuedConnection);
    }
  });
}

void RoomLink::deliver(const rtc::RoomEvent& event) {
  // An update changes just the speakers it names and the others keep their level: with a at 0.2
  // and b at 0.7, an update that ends a and brings c at 0.5 leaves b, c.
  if (auto* s = std::get_if<rtc::event::SpeakersChanged>(&event)) {
    for (const auto& info : s->speakers) {
      if (info.active) {
        speakerLevels_[info.sid] = info.level;
      } else {
        speakerLevels_.erase(info.sid);
      }
    }
    std::vector<std::pair<std::string, float>> sorted(speakerLevels_.begin(), speakerLevels_.end());
    // The map is ordered by session id, and the stable sort keeps that order among equal levels.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    activeSpeakers_.clear();
    for (const auto& [sid, level] : sorted) activeSpeakers_.push_back(sid);
  } else if (auto* gone = std::get_if<rtc::event::ParticipantDisconnected>(&event)) {
    speakerLevels_.erase(gone->sid);
    std::erase(activeSpeakers_, gone->sid);
  }
  // Emitted last, so a slot that reads activeSpeakers() sees the list with this event already in
  // it.
  emit roomEvent(event);
}

QCoro::Task<rtc::LocalTrackPublication> RoomLink::publish(rtc::LocalTrack track,
                                                          rtc::TrackPublishOptions options) {
  auto room = room_;
  auto work = [room, track = std::move(track), options]() {
    auto result = room->publishTrack(track, options, std::chrono::seconds(10));
    if (auto* text = std::get_if<std::string>(&result)) throw RoomError(*text);
    return std::get<rtc::LocalTrackPublication>(result);
  };
  auto publishing = offThread(std::move(work));
  co_return co_await std::move(publishing);
}

QCoro::Task<RoomLink::TrackReports> RoomLink::trackReports(std::string trackSid, bool publisher) {
  auto room = room_;
  auto work = [room, trackSid = std::move(trackSid), publisher]() {
    TrackReports out;
    // Without statistics for the track the SSRC stays 0 and the reports are still read. The two
    // calls have 2 s each.
    if (auto track = room->trackStats(trackSid, std::chrono::seconds(2))) out.ssrc = track->ssrc;
    out.reports = publisher ? room->publisherStats(std::chrono::seconds(2))
                            : room->subscriberStats(std::chrono::seconds(2));
    return out;
  };
  auto reading = offThread(std::move(work));
  co_return co_await std::move(reading);
}

void RoomLink::close() {
  room_->close();
}

}  // namespace orvel::voice
