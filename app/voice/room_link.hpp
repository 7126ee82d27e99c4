#pragma once

// The media-room client as the app's event loop sees it: a joined room whose events arrive on
// the loop in their order, and the client's blocking calls (join, publish, statistics) run on a
// worker thread. The client keeps its own network thread (rtc/network_loop.hpp).

#include <qcoro/qcorotask.h>

#include <QObject>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "rtc/room.hpp"

namespace orvel::voice {

// A failure of the room client, with its text.
class RoomError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class RoomLink : public QObject {
  Q_OBJECT

 public:
  // Joins the room; at most `limit`. `cancelled` set meanwhile abandons the join (RoomError).
  static QCoro::Task<std::shared_ptr<RoomLink>> connect(std::string url, std::string token,
                                                        rtc::ConnectOptions options,
                                                        std::chrono::milliseconds limit,
                                                        std::shared_ptr<std::atomic<bool>> cancelled);

  ~RoomLink() override;

  // Events start flowing once this is called, each in a later turn of the event loop.
  void start();

  rtc::Room& room() { return *room_; }
  bool connected() const { return room_->connected(); }
  rtc::ParticipantInfo local() const { return room_->localParticipant(); }
  std::vector<rtc::ParticipantInfo> remotes() const { return room_->remoteParticipants(); }

  // The client's list of who speaks now (session ids), loudest first, from the server's updates.
  const std::vector<std::string>& activeSpeakers() const { return activeSpeakers_; }

  QCoro::Task<rtc::LocalTrackPublication> publish(rtc::LocalTrack track,
                                                  rtc::TrackPublishOptions options);
  // The statistics of the connection that carries a track (ours: the sending one), with the
  // track's SSRC (0 while it has no stream); empty when there are none.
  struct TrackReports {
    std::uint32_t ssrc = 0;
    std::vector<rtc::RtcStat> reports;
  };
  QCoro::Task<TrackReports> trackReports(std::string trackSid, bool publisher);

  // Leaves the room; the events end.
  void close();

 signals:
  void roomEvent(const orvel::rtc::RoomEvent& event);

 private:
  RoomLink(std::unique_ptr<rtc::Room> room, std::unique_ptr<rtc::RoomEvents> events);
  void deliver(const rtc::RoomEvent& event);

  std::shared_ptr<rtc::Room> room_;
  std::shared_ptr<rtc::RoomEvents> events_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::thread pump_;
  std::vector<std::string> activeSpeakers_;
  std::map<std::string, float> speakerLevels_;
};

}  // namespace orvel::voice
