#pragma once

// One voice call at a time. The call asks the Orvel server for a place in a voice channel,
// connects the media room with the token the server hands out, follows the room's events,
// resumes after a loss and ends with a sentence for the user when it cannot go on. Beside its
// life it keeps the microphone gate (send modes, push-to-talk with its release tail), mute and
// deafen with their cues and voice_state reports, the senders' levels for the leveller, and the
// own and friends' cameras. Logger "call".

#include <qcoro/qcorotask.h>

#include <QObject>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "app/platform/clock.hpp"
#include "app/voice/friend_link.hpp"
#include "app/voice/limited_wait.hpp"
#include "app/voice/session_transport.hpp"
#include "app/voice/transport_events.hpp"
// moc trips over the wire-record templates; it needs none of them.
#ifndef Q_MOC_RUN
#include "app/settings/settings_values.hpp"
#include "app/sound/cue.hpp"
#include "proto/client_frames.hpp"
#include "proto/server_frames.hpp"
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
  static constexpr const char* kMovedAway = "Voice moved to your other device.";
  static constexpr const char* kLost = "Voice connection lost.";
  static constexpr const char* kNoConnect = "Could not connect to voice.";

  static constexpr platform::Millis kConnectLimit{15000};
  static constexpr platform::Millis kAskLimit{10000};
  static constexpr platform::Millis kSubscriptionTick{3000};
  static constexpr platform::Millis kRefusalRetry{5000};
  static constexpr platform::Millis kOwnSocketWait{2000};
  static constexpr platform::Millis kReadyAgainWindow{70000};
  static constexpr platform::Millis kLevelledGap{10000};
  static constexpr int kAttempts = 4;
  // The pause before each resume ask of a loss.
  static platform::Millis attemptDelay(int attempt);

  struct Deps {
    std::function<std::string(std::int64_t)> channelName;  // "voice" when unknown
    std::function<std::optional<std::string>()> livekitUrl;
    // The channel whose voice room the world lists the user in.
    std::function<std::optional<std::int64_t>()> myVoiceChannel;
    std::function<std::string(std::int64_t)> userName;
    FrameSender send;
    std::function<void(sound::Cue)> cue;  // through the sound switches
  };

  CallController(Deps deps, SessionTransport& transport, platform::Clock& clock,
                 QObject* parent = nullptr);
  ~CallController() override;

  // --- the call's life ---
  CallPhase phase() const { return phase_; }
  std::optional<std::int64_t> channel() const { return channel_; }
  bool reconnecting() const { return reconnecting_; }
  const std::set<std::int64_t>& speakers() const { return speakers_; }
  const std::optional<std::set<std::int64_t>>& remotes() const { return remotes_; }
  const std::optional<std::string>& message() const { return message_; }

  QCoro::Task<> join(std::int64_t channelId);
  QCoro::Task<> leave();
  // Every server frame, in any phase.
  void onServer(const proto::ServerMsg& frame);
  // The server link is ready again after it was lost.
  void onReadyAgain();
  // Final: nothing changes the call afterwards.
  void dispose();

  // --- microphone, mute and reports ---
  bool muted() const { return muted_; }
  bool deafened() const { return deafened_; }
  settings::PttMode mode() const { return mode_; }
  void setMode(settings::PttMode mode);
  bool pttHeld() const { return pttHeld_; }
  platform::Millis pttReleaseDelay() const { return pttReleaseDelay_; }
  void setPttReleaseDelay(platform::Millis delay) { pttReleaseDelay_ = delay; }
  // The microphone gate: whether the microphone track sends now.
  bool transmitting() const;
  bool micFailed() const { return micFailed_; }
  const std::optional<int>& levelled() const { return levelled_; }
  const std::map<std::int64_t, int>& senderLevels() const { return senderLevels_; }

  // `now`: a release without the tail.
  void setPttHeld(bool held, bool now = false);
  void setMuted(bool muted);
  void setDeafened(bool deafened);
  // Mute and deafen both off.
  void setMuteDeafen();
  void setLevelled(std::optional<int> value);

  // --- cameras and links ---
  bool cameraOn() const { return cameraOn_; }
  const std::optional<std::string>& cameraDevice() const { return cameraDevice_; }
  const std::shared_ptr<CameraTrack>& ownCamera() const { return ownCamera_; }
  const std::map<std::int64_t, RemoteCamera>& cameras() const { return cameras_; }
  const std::map<std::int64_t, FriendLink>& friendLinks() const { return friendLinks_; }
  const std::set<std::int64_t>& troubled() const { return troubled_; }
  const std::set<std::int64_t>& hiddenCameras() const { return hiddenCameras_; }
  bool paneShown() const { return paneShown_; }
  bool inBackground() const { return inBackground_; }

  QCoro::Task<> setCamera(bool on, std::optional<std::string> deviceId = std::nullopt);
  void reportCameraProblem();
  void hideCamera(std::int64_t userId, bool hidden);
  void setPaneShown(bool shown);
  void setBackground(bool background);
  void setCameraQuality(std::int64_t userId, CameraQuality quality);

  // For tests: whether a voice_state waits for the next token.
  bool reportsHeld() const { return holdReports_; }

 signals:
  void changed();

 private:
  void notify() { emit changed(); }
  void setPhase(CallPhase phase);
  void goIdle();
  void cancelCallTimers();
  void resetFlags();

  // the call's life
  void onEvent(const TransportEvent& event);
  void onConnected();
  void onDisconnected(DisconnectKind kind);
  void onToken(const proto::ServerVoiceToken& token);
  void onError(const proto::ServerError& error);
  void onRemovedBy(const proto::ServerRemovedBy& removed);
  QCoro::Task<> connectRoom(std::string token, bool resume);
  void lost();
  void scheduleAttempt();
  void ask();
  void failAttempt();
  void waitForOwnSocket();
  void handleRefusal();
  void sendJoin(bool resume);
  void giveUp(const std::string& text, bool cue);
  void unavailable();
  void moveAway();
  // Idle with `text` as the message, no leave frame and no cue.
  void endSilently(const std::string& text);
  void quietDisconnect();
  void playLossCue();
  bool listedIn(std::int64_t channel) const;
  bool listedElsewhere() const;

  // microphone, reports, levels, cameras
  void applyGate();
  void setKeyState(bool held);
  void dropPendingRelease();
  void stateChange(bool wasMuted, bool withCue);
  bool effectiveMute() const { return muted_ || deafened_; }
  void report();
  void levelledRule();
  void onVoiceState(const proto::ServerVoiceState& state);
  void onRoster(std::int64_t channel, const std::vector<std::int64_t>& members,
                const std::vector<proto::VoiceMemberState>& states, bool& changed);
  void onReady(const proto::ServerReady& ready);
  void onMutedBy(const proto::ServerMutedBy& mutedBy);
  void resetCameras();
  QCoro::Task<> publishCamera();
  void cameraFailed(std::int64_t callGeneration, std::int64_t cameraGeneration,
                    CameraProblem problem);
  void onFriendLinks(const std::map<std::int64_t, FriendLink>& links);

  Deps deps_;
  SessionTransport& transport_;
  platform::Clock& clock_;
  LimitedWaits waits_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  bool disposed_ = false;

  CallPhase phase_ = CallPhase::idle;
  std::optional<std::int64_t> channel_;
  bool reconnecting_ = false;
  std::set<std::int64_t> speakers_;
  std::optional<std::set<std::int64_t>> remotes_;
  std::optional<std::string> message_;

  std::int64_t generation_ = 0;
  int attempt_ = 0;
  bool resumeAsked_ = false;
  bool resumeConnecting_ = false;
  bool lossCuePlayed_ = false;
  bool readyAgainAsked_ = false;
  bool refusedBeforeConnected_ = false;
  bool holdReports_ = false;
  bool reportedAtToken_ = false;
  platform::Timer attemptTimer_;
  platform::Timer askTimer_;
  platform::Timer subscriptionTimer_;
  platform::Timer refusalRetryTimer_;
  platform::Timer readyAgainWindow_;

  bool muted_ = false;
  bool deafened_ = false;
  settings::PttMode mode_ = settings::PttMode::open;
  bool pttHeld_ = false;
  platform::Millis pttReleaseDelay_{0};
  platform::Timer releaseTimer_;
  std::optional<bool> micApplied_;
  std::int64_t micGeneration_ = 0;
  bool micFailed_ = false;
  std::optional<int> levelled_;
  std::optional<int> lastReportedLevelled_;
  platform::Timer levelledTimer_;
  std::map<std::int64_t, int> senderLevels_;
  std::map<std::int64_t, std::int64_t> rosterPlaces_;

  bool cameraOn_ = false;
  std::optional<std::string> cameraDevice_;
  std::int64_t cameraGeneration_ = 0;
  std::shared_ptr<CameraTrack> ownCamera_;
  std::map<std::int64_t, RemoteCamera> cameras_;
  std::map<std::int64_t, FriendLink> friendLinks_;
  LinkTrouble linkTrouble_;
  std::set<std::int64_t> troubled_;
  std::set<std::int64_t> hiddenCameras_;
  bool paneShown_ = false;
  bool inBackground_ = false;
};

}  // namespace orvel::voice
