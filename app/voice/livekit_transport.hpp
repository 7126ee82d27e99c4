#pragma once

// The media transport of a voice call: joins the media room the server named, publishes the
// microphone, plays every friend's microphone at the volume the app computes, carries cameras,
// reads the room's statistics, and turns what happens in the room into TransportEvents, each
// delivered in a later turn of the app's event loop, in order. One per voice session; it holds
// at most one room.

#include <qcoro/qcorotask.h>

#include <QObject>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/platform/clock.hpp"
#include "app/voice/call_audio.hpp"
#include "app/voice/chain_control.hpp"
#include "app/voice/friend_link.hpp"
#include "app/voice/leveller.hpp"
#include "app/voice/media_transport.hpp"
#include "app/voice/transport_events.hpp"
#include "native/native_types.hpp"
#include "rtc/room.hpp"

namespace orvel::voice {

class RoomLink;
class CoMutex;

// The record of the output selection at a connect, for reports.
struct OutputSelection {
  std::string when;    // "before" or "after"
  std::string result;  // "ok", "fallback", "default" or "failed"
  std::optional<std::int64_t> index;
  std::optional<std::int64_t> moduleCount;
  std::optional<std::string> com;  // 8 lower-case hexadecimal digits
  std::optional<std::string> error;
  bool operator==(const OutputSelection&) const = default;
};
// {"when", "result", "index", "moduleCount", "com", "error"}, absent values null.
std::string outputSelectionJson(const OutputSelection& record);

// The microphone operations of one room, one at a time. A failure never blocks the next.
class MicSerializer : public std::enable_shared_from_this<MicSerializer> {
 public:
  using Apply = std::function<QCoro::Task<>(bool on)>;
  explicit MicSerializer(Apply apply);
  ~MicSerializer();

  // Runs `action` once every earlier one ended; its own result or failure is the caller's.
  QCoro::Task<> exclusive(std::function<QCoro::Task<>()> action);
  // The latest wish wins: a queued step that finds it applied does nothing.
  QCoro::Task<> request(bool on);

  std::optional<bool> wanted() const { return wanted_; }
  std::optional<bool> applied() const { return applied_; }

 private:
  Apply apply_;
  std::unique_ptr<CoMutex> gate_;
  std::optional<bool> wanted_;
  std::optional<bool> applied_;
};

// A capture restart owed to the next unmute.
struct PendingRestart {
  bool pending = false;
  QCoro::Task<> run(std::function<QCoro::Task<>()> restart);
};

// NaN: 1; otherwise 0..2.
double clampVolume(double volume);
// 0 when not playing; else the user volume times the gain, 0..10.
double effectiveVolume(bool playing, double gainDb, double volume);

// Receive figures kept between two statistics passes.
struct RxCounters {
  double energy = 0;
  double duration = 0;
  double concealed = 0;
  double samples = 0;
  bool operator==(const RxCounters&) const = default;
};
struct RxWindow {
  double levelDb = -120;
  double concealedPercent = 0;
};
RxWindow rxWindow(const std::optional<RxCounters>& previous, const RxCounters& current);
std::optional<double> audioLevelOf(const std::vector<rtc::RtcStat>& reports);
struct AudioTotalsOf {
  double duration = 0;
  double energy = 0;
};
std::optional<AudioTotalsOf> audioTotals(const std::vector<rtc::RtcStat>& reports);
// The codec name in lower case ("opus"), or "?".
std::string codecOf(const std::vector<rtc::RtcStat>& reports, const std::string& type);

class LiveKitTransport : public MediaTransport {
  Q_OBJECT

 public:
  struct Options {
    std::function<void()> afterConnect;      // once after each successful connect
    bool captureChainPresent = false;        // the native capture chain runs
    std::function<bool()> chainHookQuery;    // whether its hook is installed; none: no query
    bool defaultOutput = false;              // no output chosen: select "default" by name
    bool loudspeaker = false;                // ask for the loudspeaker first (phones)
    std::shared_ptr<RenderChain> renderChain;  // the playback-side hook of the mix limiter
    bool statisticsLog = false;              // the 10 s statistics log
    // The voice path's native hooks and what keeps them loaded.
    AudioHook captureHook = nullptr;
    AudioHook renderHook = nullptr;
    std::shared_ptr<const void> hooksOwner;
    // The room client's time limit for each of its waits.
    platform::Millis clientLimit{10000};
  };

  static constexpr double kLimiterDb = 18;
  static constexpr platform::Millis kLevelTick{250};
  static constexpr platform::Millis kMixCheck{250};
  static constexpr platform::Millis kLinkTick{5000};
  static constexpr platform::Millis kLogTick{10000};

  LiveKitTransport(Options options, platform::Clock& clock, QObject* parent = nullptr);
  ~LiveKitTransport() override;

  // --- connection and room ---
  // Completes when the room is up; throws RoomError (the client's text, "connect cancelled" or
  // "room disconnected during connect").
  QCoro::Task<> connect(std::string url, std::string token,
                        std::optional<std::string> inputDevice = std::nullopt,
                        std::optional<std::string> outputDevice = std::nullopt) override;
  QCoro::Task<> disconnect() override;
  QCoro::Task<> ensureSubscribed() override;
  bool connected() const { return connected_; }
  bool hasRoom() const { return room_ != nullptr; }

  // --- microphone, output and mixing ---
  QCoro::Task<> setMicEnabled(bool on) override;
  QCoro::Task<> setEchoCancellation(bool on) override;
  QCoro::Task<> setInputDevice(std::optional<std::string> deviceId) override;
  QCoro::Task<> setOutputDevice(std::optional<std::string> deviceId) override;
  void setVolume(std::int64_t user, double volume) override;
  void setPlaybackEnabled(bool on) override;
  void setLevelling(bool on) override;
  double volumeOf(const std::string& identity) const;
  std::optional<OutputSelection> lastOutputSelection() const { return lastOutputSelection_; }
  std::optional<proto::Json> outputSelection() const override;
  bool echoCancellation() const { return echoCancellation_; }
  std::optional<double> limiter() const { return limiter_; }

  // --- levels ---
  void setSenderLevels(std::map<std::int64_t, int> levels) override;
  const std::map<std::int64_t, int>& senderLevels() const { return senderLevels_; }
  void seedLevels(const std::map<std::int64_t, settings::LevelMemory>& memory) override;
  std::map<std::int64_t, settings::LevelMemory> levelMemory() const override;
  // The gain that enters a friend's playback volume now, dB.
  double playedGain(std::int64_t user) const;

  // --- cameras ---
  bool cameraAllowed() const override;
  QCoro::Task<> setCameraEnabled(bool on, std::optional<std::string> deviceId = std::nullopt) override;
  void setCameraPaused(bool paused) override;
  void switchCamera() override;
  void setCamerasSubscribed(bool on) override;
  void setCameraHidden(std::int64_t user, bool hidden) override;
  void setCameraQuality(std::int64_t user, CameraQuality quality) override;
  const std::shared_ptr<CameraTrack>& ownCamera() const { return ownCamera_; }

  // The call's sound, for the views and tests.
  CallAudio& audio() { return *audio_; }
  RoomLink* room() const { return room_.get(); }

 private:
  // The published microphone: the capture's options and the publication's state.
  struct MicTrack {
    // Speech goes as mono.
    std::shared_ptr<rtc::NativeAudioSource> source = std::make_shared<rtc::NativeAudioSource>(1);
    MicOptions options;  // what a restart takes
    std::string sid;     // the publication, once published
    bool muted = true;
  };

  void emitEvent(TransportEvent e);
  void attach(const std::shared_ptr<RoomLink>& room);
  void roomUp(const std::shared_ptr<RoomLink>& room);
  void onRoomEvent(const std::shared_ptr<RoomLink>& room, const rtc::RoomEvent& event);
  void reportSpeakers(const std::shared_ptr<RoomLink>& room, const char* why);
  void reportRemotes(const std::shared_ptr<RoomLink>& room);
  QCoro::Task<> dropRoom(std::shared_ptr<RoomLink> room, bool disconnect);
  bool current(const std::shared_ptr<RoomLink>& room) const { return room && room == room_; }
  bool live(const std::shared_ptr<RoomLink>& room) const { return current(room) && connected_; }
  std::optional<std::int64_t> ownUser() const;

  // microphone
  bool chainActive() const;
  MicOptions captureOptions(const std::optional<std::string>& inputDevice) const;
  QCoro::Task<> applyMic(std::shared_ptr<RoomLink> room, bool on);
  QCoro::Task<> publishMuted(std::shared_ptr<RoomLink> room);
  QCoro::Task<> restartMic();
  void noteSelection(const std::string& when, bool failed, const std::string& error);
  QCoro::Task<> selectOutput(std::optional<std::string> name);

  // volumes and mix
  struct FriendTrack {
    std::string identity;
    std::string sid;
    std::optional<std::int64_t> user;
    std::shared_ptr<rtc::RemoteAudioTrack> track;
  };
  std::vector<FriendTrack> friendTracks() const;
  void applyVolumes();
  void applyVolume(const FriendTrack& t, bool fresh);
  void mixTrack(const std::string& identity, const std::string& sid,
                std::shared_ptr<rtc::RemoteAudioTrack> track);
  void unmixTrack(const std::string& sid);
  void startMix();
  void stopMix();
  void mixCheck();

  // levels, links, logs
  void startTicks(const std::shared_ptr<RoomLink>& room);
  void stopTicks();
  QCoro::Task<> levelTick();
  QCoro::Task<> linkTick();
  QCoro::Task<> statisticsLog();
  QCoro::Task<> cameraLog();
  // The statistics of one received track in the statistics' own names, with the figures the
  // engine lacks filled in from our own playout.
  QCoro::Task<std::optional<std::vector<rtc::RtcStat>>> trackStats(std::shared_ptr<RoomLink> room,
                                                                    std::string sid, bool audio);
  QCoro::Task<std::vector<rtc::RtcStat>> micStats(std::shared_ptr<RoomLink> room);

  // cameras
  struct CameraPublication {
    std::string identity;
    std::int64_t user = 0;
    rtc::TrackPublicationInfo publication;
    bool allowed = true;
  };
  std::vector<CameraPublication> cameraPublications() const;
  QCoro::Task<> applyCameraSubscriptions();
  QCoro::Task<> cameraSubscriptionStep(CameraPublication pub);
  void askCameraQuality(const CameraPublication& pub, CameraQuality quality);
  void reportCameras(const std::shared_ptr<RoomLink>& room);

  Options options_;
  platform::Clock& clock_;
  std::shared_ptr<CallAudio> audio_;

  std::shared_ptr<RoomLink> room_;
  std::shared_ptr<std::atomic<bool>> connectCancel_;
  bool connected_ = false;
  bool reconnecting_ = false;
  bool roomGone_ = false;
  std::set<std::string> serverSpeakerMarks_;
  std::optional<std::set<std::int64_t>> lastSpeakers_;
  std::shared_ptr<MicSerializer> serializer_;
  std::shared_ptr<MicTrack> mic_;
  std::optional<std::string> roomInputDevice_;  // the room's default capture device
  PendingRestart pendingRestart_;

  bool echoCancellation_ = true;
  std::map<std::int64_t, double> volumes_;
  // Every track in the mix, by sid, with its sender's identity: the volumes go to each of them,
  // whatever the room's list says of the track now.
  std::map<std::string, std::string> mixed_;
  bool playback_ = true;
  bool levelling_ = true;
  std::optional<double> limiter_;
  std::optional<RenderChainState> lastRenderState_;
  bool mixing_ = false;
  std::optional<OutputSelection> lastOutputSelection_;
  std::optional<std::string> selectedOutput_;

  std::map<std::int64_t, int> senderLevels_;
  FriendLevels levels_;
  int levelGeneration_ = 0;
  std::optional<int> runningMark_;
  std::set<std::int64_t> spokeSinceTick_;
  struct LevelTotal {
    platform::Millis at{0};
    double duration = 0;
    double energy = 0;
  };
  std::map<std::string, LevelTotal> levelTotals_;
  std::map<std::string, LinkCounters> linkCounters_;
  std::map<std::string, RxCounters> rxCounters_;
  struct CameraCounters {
    double decoded = 0, dropped = 0, nack = 0, pli = 0;
  };
  std::map<std::string, CameraCounters> cameraCounters_;
  platform::Timer levelTimer_;
  platform::Timer linkTimer_;
  platform::Timer cameraLogTimer_;
  platform::Timer statsLogTimer_;
  platform::Timer mixTimer_;

  std::shared_ptr<CameraTrack> ownCamera_;
  std::string ownCameraSid_;
  int cameraGeneration_ = 0;
  bool cameraFront_ = true;
  CameraSubscriptions cameraSubscriptions_;
  std::map<std::int64_t, CameraQuality> cameraQualities_;

  std::shared_ptr<bool> alive_;
};

}  // namespace orvel::voice
