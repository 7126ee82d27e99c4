#pragma once

// Watching a stream inside the app (phone and headset builds): the in-app viewer's model. It is
// the watch controller's viewer (`WatchView`), joins the stream's media room through a stream
// room, and answers with the same lines a watch helper writes (status every second, volume,
// statistics switch, closed), so the controller, its reports and its settings work unchanged.
// `InAppWatchHost` holds the one in-app watch and tells the shell when there is one to show.

#include <qcoro/qcorotask.h>

#include <QObject>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/platform/clock.hpp"
#include "app/stream/stream_room.hpp"
#include "app/stream/watch_controller.hpp"

namespace orvel::voice {
class PictureSource;
}

namespace orvel::stream {

enum class InAppPhase { connecting, showing, notReaching, ended };

class InAppWatch : public QObject,
                   public WatchView,
                   public std::enable_shared_from_this<InAppWatch> {
  Q_OBJECT

 public:
  static constexpr platform::Millis kTick{1000};
  static constexpr platform::Millis kNoPicture{8000};
  static constexpr platform::Millis kEndDelay{4000};
  static constexpr platform::Millis kVolumeSave{400};

  struct Hooks {
    // The watch controller's message callback.
    std::function<void(const proto::FromWatch&)> message;
    // This watch has stopped.
    std::function<void(InAppWatch*)> closed;
    // Hidden or shown changed.
    std::function<void(InAppWatch*)> shown;
  };

  InAppWatch(std::shared_ptr<StreamRoom> room, Hooks hooks, platform::Clock& clock);
  ~InAppWatch() override;

  // --- the watch controller ---
  void send(const proto::ToWatch& message) override;
  QCoro::Task<> show() override;
  // No message reaches the controller after this, not even `closed`.
  QCoro::Task<> close() override;

  // --- the viewer ---
  // Closes as the user: "no_picture" while not reaching, "ended" once ended, else "user".
  void userClose();
  // The viewer goes; the watch keeps running until shown again.
  void hide();
  void setBackground(bool background);
  void setVolume(double volume);
  void setMuted(bool muted);
  void setShowStats(bool on);

  const std::string& streamer() const { return streamer_; }
  const std::string& title() const { return title_; }
  InAppPhase phase() const { return phase_; }
  const std::optional<proto::FromWatchStatus>& lastStatus() const { return lastStatus_; }
  bool showStats() const { return showStats_; }
  double volume() const { return volume_; }
  bool muted() const { return muted_; }
  const std::shared_ptr<voice::PictureSource>& video() const { return video_; }
  bool hidden() const { return hidden_; }
  bool stopped() const { return stopped_; }
  bool videoPaused() const { return videoPaused_; }

 signals:
  void changed();

 private:
  QCoro::Task<> join(proto::ToWatchHello hello);
  void tick();
  QCoro::Task<> runTick();
  void newPicture();
  void armNoPicture();
  void noPicture();
  void onRoomEvent(const StreamRoomEvent& event);
  void streamEnded();
  void applyVolume();
  void repause(const char* cause);
  void finish(const std::string& reason);
  void stop();
  void releaseRoom();
  void deliver(proto::FromWatch message);
  void notify();

  std::shared_ptr<StreamRoom> room_;
  Hooks hooks_;
  platform::Clock& clock_;
  std::string streamer_;
  std::string title_;
  InAppPhase phase_ = InAppPhase::connecting;
  std::optional<proto::FromWatchStatus> lastStatus_;
  bool showStats_ = false;
  double volume_ = 1.0;
  bool muted_ = false;
  std::shared_ptr<voice::PictureSource> video_;
  std::uint64_t framesBefore_ = 0;
  std::uint64_t framesNow_ = 0;
  bool helloSeen_ = false;
  bool connecting_ = false;
  bool joined_ = false;
  bool stopped_ = false;
  bool closedByApp_ = false;
  bool roomReleased_ = false;
  bool resubscribedOnce_ = false;
  bool tickRunning_ = false;
  bool background_ = false;
  bool hidden_ = false;
  bool videoPaused_ = false;
  bool ended_ = false;
  platform::Timer tick_;
  platform::Timer noPicture_;
  platform::Timer end_;
  platform::Timer volumeSave_;
};

class InAppWatchHost : public QObject {
  Q_OBJECT

 public:
  // A fresh room for each watch of this streamer.
  using RoomFactory = std::function<std::shared_ptr<StreamRoom>(std::int64_t streamer)>;

  InAppWatchHost(RoomFactory rooms, platform::Clock& clock);

  // The watch controller's opener: every open replaces the current watch.
  WatchOpener opener();
  // The current watch, none when there is none or it is hidden: the shell shows the viewer
  // exactly while this is set.
  InAppWatch* current() const;
  // The open watch, hidden or not.
  InAppWatch* open() const { return current_.get(); }

 signals:
  void changed();

 private:
  std::shared_ptr<InAppWatch> make(std::int64_t streamer,
                                   std::function<void(const proto::FromWatch&)> onMessage);
  void closed(InAppWatch* watch);

  RoomFactory rooms_;
  platform::Clock& clock_;
  std::shared_ptr<InAppWatch> current_;
};

}  // namespace orvel::stream
