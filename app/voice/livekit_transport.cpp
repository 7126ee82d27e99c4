/*
 * Runs the media side of a call: it joins a room, publishes the microphone muted, plays the
 * friends' tracks at their volumes and turns room events into transport events. connect drops the
 * old room, attaches the new one, opens the speaker and the microphone, and only then calls
 * roomUp, which starts the timers and reports the state. room_ names the current room; coroutines
 * that waited compare against it and check alive_ before they touch members again. Microphone
 * changes queue in the room's MicSerializer, so publishing, muting and device switches do not
 * overlap. dropRoom undoes what attach and roomUp set up.
 */
#include "app/voice/livekit_transport.hpp"

#include <algorithm>
#include <cmath>
#include <coroutine>
#include <deque>
#include <nlohmann/json.hpp>

#include "app/log/logging.hpp"
#include "app/voice/camera_track.hpp"
#include "app/voice/media_hardware.hpp"
#include "app/voice/off_thread.hpp"
#include "app/voice/rejoin.hpp"
#include "app/voice/room_link.hpp"

namespace orvel::voice {

namespace {

// The listed device of `kind` with `deviceId`, or the first of that kind when none is asked
// for; an unlisted id is still tried.
std::optional<std::string> pickDevice(const std::vector<MediaDevice>& devices, DeviceKind kind,
                                      const std::optional<std::string>& deviceId) {
  for (const auto& d : devices) {
    if (d.kind == kind && (!deviceId || d.deviceId == *deviceId)) return d.deviceId;
  }
  // With no id asked for and no device of this kind listed, this is none, and the device setters
  // then leave everything as it is.
  return deviceId;
}

const log::Logger& lk() {
  static const log::Logger logger("voice.lk");
  return logger;
}

bool isMicrophone(const rtc::TrackPublicationInfo& p) {
  return p.kind == rtc::TrackKind::audio && p.source == rtc::TrackSource::microphone;
}

DisconnectKind kindOf(rtc::DisconnectReason reason) {
  switch (reason) {
    case rtc::DisconnectReason::duplicate_identity:
      return DisconnectKind::duplicateIdentity;
    case rtc::DisconnectReason::participant_removed:
      return DisconnectKind::removed;
    // Only the two reasons above are told apart; the rest count as a lost connection.
    default:
      return DisconnectKind::lost;
  }
}

}  // namespace

// --- the microphone's order ---------------------------------------------------------------------

// A first-come lock for coroutines: each waiter resumes when the one before it unlocked.
class CoMutex {
 public:
  struct Awaiter {
    CoMutex& m;
    bool await_ready() {
      // A free lock is taken without suspending, so the caller runs straight on.
      if (m.locked_) return false;
      m.locked_ = true;
      return true;
    }
    void await_suspend(std::coroutine_handle<> h) { m.waiters_.push_back(h); }
    void await_resume() {}
  };
  Awaiter lock() { return Awaiter{*this}; }
  // The next waiter runs inside this call, until it suspends or ends. locked_ stays true
  // meanwhile, so a newcomer queues up instead of slipping in, and the waiter leaves the queue
  // before it resumes because it may unlock in turn.
  void unlock() {
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    auto next = waiters_.front();
    waiters_.pop_front();
    next.resume();  // the lock passes on, still taken
  }

 private:
  bool locked_ = false;
  std::deque<std::coroutine_handle<>> waiters_;
};

MicSerializer::MicSerializer(Apply apply) : apply_(std::move(apply)), gate_(std::make_unique<CoMutex>()) {}
MicSerializer::~MicSerializer() = default;

QCoro::Task<> MicSerializer::exclusive(std::function<QCoro::Task<>()> action) {
  // Keeps the serializer and its lock alive while the action waits, since dropRoom may release the
  // transport's reference in the meantime.
  auto self = shared_from_this();
  auto lock = gate_->lock();
  co_await lock;
  std::exception_ptr failure;
  try {
    auto acting = action();
    co_await std::move(acting);
  } catch (...) {
    // The failure is held back until the lock has been passed on; thrown from here, it would leave
    // the lock taken and block later microphone changes.
    failure = std::current_exception();
  }
  gate_->unlock();
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<> MicSerializer::request(bool on) {
  // The step reads the wish when its turn comes, not when it was queued, so the latest one wins.
  // If off and then on are requested while on is still being applied, both queued steps find on
  // wanted and on applied, and do nothing.
  wanted_ = on;
  auto self = shared_from_this();
  auto step = [self]() -> QCoro::Task<> {
    const auto wish = self->wanted_;
    if (!wish || wish == self->applied_) co_return;
    try {
      auto applying = self->apply_(*wish);
      co_await std::move(applying);
      self->applied_ = wish;
    } catch (...) {
      // After a failure the real state is unknown. With nothing recorded as applied, the next
      // request is carried out whichever way it goes.
      self->applied_.reset();
      throw;
    }
  };
  auto queued = exclusive(std::move(step));
  co_await std::move(queued);
}

QCoro::Task<> PendingRestart::run(std::function<QCoro::Task<>()> restart) {
  if (!pending || !restart) co_return;
  auto restarting = restart();
  co_await std::move(restarting);
  // Reached only when the restart succeeded; if it throws, the restart stays pending for the next
  // attempt.
  pending = false;
}

// --- values -------------------------------------------------------------------------------------

std::string outputSelectionJson(const OutputSelection& r) {
  // The ordered type keeps the fields in the order written here, and a missing value appears as
  // null instead of being left out.
  nlohmann::ordered_json j;
  j["when"] = r.when;
  j["result"] = r.result;
  j["index"] = r.index ? nlohmann::ordered_json(*r.index) : nlohmann::ordered_json(nullptr);
  j["moduleCount"] =
      r.moduleCount ? nlohmann::ordered_json(*r.moduleCount) : nlohmann::ordered_json(nullptr);
  j["com"] = r.com ? nlohmann::ordered_json(*r.com) : nlohmann::ordered_json(nullptr);
  j["error"] = r.error ? nlohmann::ordered_json(*r.error) : nlohmann::ordered_json(nullptr);
  return j.dump();
}

double clampVolume(double volume) {
  // std::clamp would hand NaN on, so it becomes full volume here.
  if (std::isnan(volume)) return 1;
  return std::clamp(volume, 0.0, 2.0);
}

// The volume is clamped before the gain and the product again after it: volume 2 with 15 dB gives
// about 11.2 and is cut to 10. A gain that is not finite counts as none.
double effectiveVolume(bool playing, double gainDb, double volume) {
  if (!playing) return 0;
  const double v = clampVolume(volume);
  const double factor = std::isfinite(gainDb) ? std::pow(10.0, gainDb / 20.0) : 1.0;
  return std::clamp(v * factor, 0.0, 10.0);
}

// --- construction -------------------------------------------------------------------------------

LiveKitTransport::LiveKitTransport(Options options, platform::Clock& clock, QObject* parent)
    : MediaTransport(parent),
      options_(std::move(options)),
      clock_(clock),
      audio_(std::make_shared<CallAudio>(options_.captureHook, options_.renderHook,
                                         options_.hooksOwner)),
      alive_(std::make_shared<bool>(true)) {}

// Coroutines may still be suspended with a pointer to this object. They share the alive flag and
// look at it when they wake, so it is cleared before the rest is taken down.
LiveKitTransport::~LiveKitTransport() {
  *alive_ = false;
  if (connectCancel_) connectCancel_->store(true);
  stopTicks();
  cameraLogTimer_.cancel();
  mixTimer_.cancel();
  if (ownCamera_) ownCamera_->stop();
}

// Events are queued, so listeners run from the event loop and not in the middle of a state change
// here, and they arrive in the order they were emitted. Those still queued when the transport is
// destroyed are dropped with it.
void LiveKitTransport::emitEvent(TransportEvent e) {
  QMetaObject::invokeMethod(
      this, [this, e = std::move(e)] { emit event(e); }, Qt::QueuedConnection);
}

std::optional<std::int64_t> LiveKitTransport::ownUser() const {
  if (!room_) return std::nullopt;
  return userOfIdentity(room_->local().identity);
}

// --- connect ------------------------------------------------------------------------------------

QCoro::Task<> LiveKitTransport::connect(std::string url, std::string token,
                                        std::optional<std::string> inputDevice,
                                        std::optional<std::string> outputDevice) {
  auto alive = alive_;
  // A connect still under way is overtaken by this one.
  if (connectCancel_) connectCancel_->store(true);
  // Each attempt has its own flag. A connect that is overtaken finds its own flag set when it
  // wakes and throws, while the newer one goes on with a fresh flag.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  connectCancel_ = cancel;
  if (room_) {
    auto dropping = dropRoom(room_, true);
    co_await std::move(dropping);
  }
  if (!*alive) co_return;
  if (cancel->load()) throw RoomError("connect cancelled");

  roomInputDevice_ = inputDevice;
  std::optional<std::string> outputName = outputDevice;
  if (!outputName && options_.defaultOutput) outputName = "default";
  // This call plays where it was told: a sink chosen during an earlier call does not carry over.
  selectedOutput_ = outputName;
  if (outputName) {
    // Before connecting: the hardware layer remembers the choice; the binding's answer is noted.
    MediaHardware::shared()->setSelectedOutput(*outputName);
    noteSelection("before", false, {});
  }

  rtc::ConnectOptions connectOptions;
  connectOptions.auto_subscribe = true;
  connectOptions.adaptive_stream = false;
  connectOptions.dynacast = true;
  std::shared_ptr<RoomLink> room;
  auto joining = RoomLink::connect(std::move(url), std::move(token), connectOptions,
                                   options_.clientLimit, cancel);
  room = co_await std::move(joining);
  if (!*alive) co_return;
  if (cancel->load()) {
    // Another connect or a disconnect came meanwhile: this room goes without a leave.
    room.reset();
    throw RoomError("connect cancelled");
  }
  attach(room);

  if (outputName) {
    auto selecting = selectOutput(outputName);
    co_await std::move(selecting);
    if (!*alive) co_return;
  }
  // The publish queues with mute requests, which are possible as soon as attach has made the
  // serializer. A failure here does not end the call: mic_ stays empty, and applyMic publishes
  // again when the microphone is turned on.
  if (current(room)) {
    try {
      auto serializer = serializer_;
      auto publishing = serializer->exclusive([this, room, alive]() -> QCoro::Task<> {
        if (!*alive) co_return;
        auto step = publishMuted(room);
        co_await std::move(step);
      });
      co_await std::move(publishing);
    } catch (const std::exception& e) {
      if (!*alive) co_return;
      lk().warning("microphone publish failed: " + log::errorTypeName(e));
    }
    if (!*alive) co_return;
  }
  if (!current(room)) {
    auto dropping = dropRoom(room, false);
    co_await std::move(dropping);
    throw RoomError("connect cancelled");
  }
  // The room may have gone while speaker and microphone were being set up. The caller then gets an
  // exception and no connected event.
  if (!room->connected()) {
    auto dropping = dropRoom(room, false);
    co_await std::move(dropping);
    throw RoomError("room disconnected during connect");
  }
  // Without an output name nothing has opened the speaker yet, and an earlier attempt may have
  // failed. selectedOutput_ is used instead of outputName because setOutputDevice may have changed
  // it during the publish.
  if (!audio_->outputRunning()) {
    auto selecting = selectOutput(selectedOutput_);
    co_await std::move(selecting);
    if (!*alive) co_return;
    if (!current(room)) throw RoomError("connect cancelled");
  }
  roomUp(room);
  if (options_.afterConnect) options_.afterConnect();
  if (options_.statisticsLog) {
    statsLogTimer_ = clock_.startRepeating(kLogTick, [this] { statisticsLog(); });
  }
}

void LiveKitTransport::attach(const std::shared_ptr<RoomLink>& room) {
  ++levelGeneration_;
  spokeSinceTick_.clear();
  room_ = room;
  connected_ = false;
  reconnecting_ = false;
  roomGone_ = false;
  serverSpeakerMarks_.clear();
  lastSpeakers_.reset();
  // The serializer and the event handler hold the room weakly. The handler is stored with the
  // room's own connection, so a strong pointer in it would keep the room alive for good.
  std::weak_ptr<RoomLink> weak = room;
  serializer_ = std::make_shared<MicSerializer>([this, weak, alive = alive_](bool on) -> QCoro::Task<> {
    auto room = weak.lock();
    if (!*alive || !room) co_return;
    auto applying = applyMic(room, on);
    co_await std::move(applying);
  });
  QObject::connect(room.get(), &RoomLink::roomEvent, this, [this, weak](const rtc::RoomEvent& e) {
    if (auto room = weak.lock()) onRoomEvent(room, e);
  });
  // Started only after the handler is connected and the state above is reset, so its events meet
  // both.
  room->start();
}

// Tracks subscribed during the connect are put into the mix here. startMix comes before
// applyVolumes because it resets limiter_, which volumeOf reads. The friends present are reported
// before TransportConnected, so listeners already know them when the call comes up.
void LiveKitTransport::roomUp(const std::shared_ptr<RoomLink>& room) {
  connected_ = true;
  for (const auto& t : friendTracks()) mixTrack(t.identity, t.sid, t.track);
  startMix();
  applyVolumes();
  startTicks(room);
  reportRemotes(room);
  reportSpeakers(room, "connect");
  reportCameras(room);
  emitEvent(TransportConnected{});
  cameraLogTimer_ = clock_.startRepeating(kLogTick, [this] { cameraLog(); });
}

void LiveKitTransport::reportRemotes(const std::shared_ptr<RoomLink>& room) {
  std::set<std::int64_t> users;
  for (const auto& p : room->remotes()) {
    if (auto u = userOfIdentity(p.identity)) users.insert(*u);
  }
  emitEvent(RemotesChanged{users});
}

// --- room events --------------------------------------------------------------------------------

void LiveKitTransport::onRoomEvent(const std::shared_ptr<RoomLink>& room, const rtc::RoomEvent& e) {
  if (!current(room)) return;  // a late event of a dropped room
  namespace ev = rtc::event;
  if (std::holds_alternative<ev::ParticipantConnected>(e)) {
    // Joins and leaves during a reconnect are not reported one by one; the Reconnected branch
    // reports the whole set once.
    if (live(room) && !reconnecting_) {
      reportRemotes(room);
      reportSpeakers(room, "participant joined");
    }
  } else if (auto* gone = std::get_if<ev::ParticipantDisconnected>(&e)) {
    // The mark goes even while reconnecting, so that no mark of a departed session stays behind.
    serverSpeakerMarks_.erase(gone->sid);
    if (live(room) && !reconnecting_) {
      reportRemotes(room);
      reportSpeakers(room, "participant left");
    }
  } else if (auto* speakers = std::get_if<ev::SpeakersChanged>(&e)) {
    // The server's speaker update: marks by session id, and the client's own list moved too.
    for (const auto& s : speakers->speakers) {
      if (s.active) {
        serverSpeakerMarks_.insert(s.sid);
      } else {
        serverSpeakerMarks_.erase(s.sid);
      }
    }
    reportSpeakers(room, nullptr);
  } else if (auto* sub = std::get_if<ev::TrackSubscribed>(&e)) {
    if (sub->publication.kind == rtc::TrackKind::audio) {
      auto track = room->room().remoteAudioTrack(sub->publication.sid);
      if (track) {
        // The true passed to applyVolume marks the track as fresh, so its leveller does not
        // measure against totals of an earlier subscription.
        mixTrack(sub->participant, sub->publication.sid, track);
        applyVolume({sub->participant, sub->publication.sid, userOfIdentity(sub->participant), track},
                    true);
      }
    } else if (sub->publication.source == rtc::TrackSource::camera) {
      for (const auto& pub : cameraPublications()) {
        if (pub.publication.sid != sub->publication.sid) continue;
        // The lambda captures nothing and takes what it needs as parameters. Those live in the
        // coroutine's frame, whereas captures would vanish with the temporary lambda at its first
        // suspension.
        [](LiveKitTransport* self, CameraPublication pub, std::shared_ptr<bool> alive) -> QCoro::Task<> {
          auto step = self->cameraSubscriptionStep(pub);
          co_await std::move(step);
          if (!*alive) co_return;
          // Looked up only after the wait, because the wish for this friend's camera or its
          // quality may have changed meanwhile.
          auto it = self->cameraQualities_.find(pub.user);
          if (it != self->cameraQualities_.end() && self->cameraSubscriptions_.wants(pub.user) &&
              pub.allowed)
            self->askCameraQuality(pub, it->second);
        }(this, pub, alive_);
      }
      reportCameras(room);
    }
  } else if (auto* unsub = std::get_if<ev::TrackUnsubscribed>(&e)) {
    unmixTrack(unsub->track_sid);
    reportCameras(room);
  } else if (std::holds_alternative<ev::TrackPublished>(e)) {
    reportCameras(room);
  } else if (auto* unpub = std::get_if<ev::TrackUnpublished>(&e)) {
    unmixTrack(unpub->track_sid);
    reportCameras(room);
  } else if (std::holds_alternative<ev::Reconnecting>(e)) {
    if (live(room)) {
      reconnecting_ = true;
      emitEvent(TransportReconnecting{});
    }
  } else if (std::holds_alternative<ev::Reconnected>(e)) {
    if (live(room)) {
      reconnecting_ = false;
      applyVolumes();
      reportRemotes(room);
      reportSpeakers(room, "reconnect");
      emitEvent(TransportReconnected{});
    }
  } else if (auto* end = std::get_if<ev::Disconnected>(&e)) {
    // Set even when the call is not up yet; from here on reportSpeakers stays silent for this
    // room.
    roomGone_ = true;
    if (live(room)) {
      // The room object itself stays until the next connect or disconnect drops it. As connected_
      // is already false, a later disconnect emits no second event.
      connected_ = false;
      statsLogTimer_.cancel();
      stopTicks();
      stopMix();
      emitEvent(TransportDisconnected{kindOf(end->reason)});
    }
  }
}

void LiveKitTransport::reportSpeakers(const std::shared_ptr<RoomLink>& room, const char* why) {
  if (roomGone_) return;
  const auto local = room->local();
  const auto remotes = room->remotes();
  std::set<std::string> identities;
  // Two sources are joined: the client's own speaker list and the server's marks. Both use session
  // ids, which are turned into identities and then users; an id without a present participant
  // falls away.
  for (const auto& sid : room->activeSpeakers()) {
    if (sid == local.sid) {
      identities.insert(local.identity);
      continue;
    }
    for (const auto& p : remotes) {
      if (p.sid == sid) identities.insert(p.identity);
    }
  }
  if (serverSpeakerMarks_.contains(local.sid)) identities.insert(local.identity);
  for (const auto& p : remotes) {
    if (serverSpeakerMarks_.contains(p.sid)) identities.insert(p.identity);
  }
  std::set<std::int64_t> users;
  for (const auto& identity : identities) {
    if (auto u = userOfIdentity(identity)) users.insert(*u);
  }
  if (why) {
    lk().fine([&] { return "voice speakers at " + std::string(why) + ": " + std::to_string(users.size()); });
  }
  // Gathered before the comparison below, so a friend counts as having spoken since the tick even
  // if the set did not change. lastSpeakers_ is empty after attach, so the first report goes out
  // even with nobody speaking.
  spokeSinceTick_.insert(users.begin(), users.end());
  if (lastSpeakers_ == users) return;
  lastSpeakers_ = users;
  emitEvent(SpeakersChanged{users});
}

// --- leaving ------------------------------------------------------------------------------------

QCoro::Task<> LiveKitTransport::dropRoom(std::shared_ptr<RoomLink> room, bool disconnect) {
  // The room comes in by value because callers pass room_ itself, which is reset below. If another
  // room has taken over, the shared state belongs to that one and stays untouched; only the
  // closing can still apply.
  if (current(room)) {
    QObject::disconnect(room.get(), nullptr, this, nullptr);
    room_.reset();
    serializer_.reset();
    serverSpeakerMarks_.clear();
    lastSpeakers_.reset();
    cameraSubscriptions_.clear();
    cameraQualities_.clear();
    ++cameraGeneration_;
    if (ownCamera_) {
      // Taken out of the member first, so code that runs during stop already sees no own camera.
      auto camera = std::exchange(ownCamera_, nullptr);
      ownCameraSid_.clear();
      camera->stop();
      emitEvent(OwnCameraChanged{});
    }
    connected_ = false;
    reconnecting_ = false;
    statsLogTimer_.cancel();
    cameraLogTimer_.cancel();
    stopTicks();
    cameraCounters_.clear();
    linkCounters_.clear();
    rxCounters_.clear();
    levelTotals_.clear();
    stopMix();
    ++levelGeneration_;
    spokeSinceTick_.clear();
    levels_.keep({});
    // The microphone and the speaker belong to the room.
    mic_.reset();
    audio_->setSending(false);
    audio_->setMicTarget(nullptr);
    audio_->stopMic();
    audio_->stopOutput();
    // Loops over a copy, since unmixTrack erases from mixed_ as it goes.
    const auto mixed = mixed_;
    for (const auto& [sid, identity] : mixed) unmixTrack(sid);
  }
  if (disconnect) room->close();
  co_return;
}

QCoro::Task<> LiveKitTransport::disconnect() {
  if (connectCancel_) connectCancel_->store(true);
  if (!room_) co_return;
  // Read beforehand because dropRoom clears it. Breaking off a connect that never came up emits no
  // disconnected event.
  const bool wasConnected = connected_;
  auto alive = alive_;
  auto dropping = dropRoom(room_, true);
  co_await std::move(dropping);
  if (!*alive) co_return;
  if (wasConnected) emitEvent(TransportDisconnected{DisconnectKind::left});
}

QCoro::Task<> LiveKitTransport::ensureSubscribed() {
  if (!room_ || !connected_) co_return;
  for (const auto& p : room_->remotes()) {
    for (const auto& pub : p.publications) {
      if (!isMicrophone(pub) || pub.subscribed) continue;
      lk().info("voice resubscribe " + log::logExcerpt(p.identity));
      room_->room().setSubscribed(pub.sid, true);
    }
  }
  applyVolumes();
}

// --- microphone ---------------------------------------------------------------------------------

bool LiveKitTransport::chainActive() const {
  // A chain that is present but has no query counts as active.
  if (!options_.captureChainPresent) return false;
  return !options_.chainHookQuery || options_.chainHookQuery();
}

MicOptions LiveKitTransport::captureOptions(const std::optional<std::string>& inputDevice) const {
  MicOptions o;
  o.deviceId = inputDevice;
  o.echoCancellation = echoCancellation_;
  // Either the capture chain or libwebrtc handles noise suppression and gain control, never both.
  // Since this is read at publish time, a later change of the chain does not alter a microphone
  // already published.
  o.noiseSuppression = !chainActive();
  o.autoGainControl = !chainActive();
  o.highPassFilter = false;
  return o;
}

QCoro::Task<> LiveKitTransport::setMicEnabled(bool on) {
  if (!serializer_ || !room_) co_return;
  auto serializer = serializer_;
  auto requesting = serializer->request(on);
  co_await std::move(requesting);
}

QCoro::Task<> LiveKitTransport::publishMuted(std::shared_ptr<RoomLink> room) {
  // A second call for the same room ends here once a microphone exists, so connect and applyMic
  // can both ask for one.
  if (!current(room) || mic_) co_return;
  if (options_.captureChainPresent && !chainActive())
    lk().warning("capture chain without its hook: libwebrtc noise suppression and gain control instead");
  auto mic = std::make_shared<MicTrack>();
  mic->options = captureOptions(roomInputDevice_);
  auto alive = alive_;
  try {
    // The capture starts now and keeps running while muted; only the sending waits.
    audio_->setSending(false);
    // The work on the other thread holds the audio object and a copy of the options but not the
    // transport, which may be destroyed before it ends.
    auto starting = offThread([audio = audio_, options = mic->options] { audio->startMic(options); });
    co_await std::move(starting);
    if (!*alive) co_return;
    audio_->setMicTarget(mic->source);
    if (!current(room)) throw RoomError("connect cancelled");
    rtc::TrackPublishOptions publish;
    // Mono speech: 32 kbit/s is full band, with room for the in-band repair of lost packets.
    publish.audio_encoding = rtc::AudioEncoding{32'000};
    publish.dtx = true;
    publish.red = false;
    publish.source = static_cast<int>(rtc::TrackSource::microphone);
    auto publishing = room->publish(rtc::localAudioTrack("microphone", mic->source), publish);
    auto published = co_await std::move(publishing);
    if (!*alive) co_return;
    mic->sid = published.sid;
    // The track is muted before mic_ names it, so applyMic finds only a published microphone whose
    // state matches its muted flag.
    room->room().setTrackMuted(mic->sid, true);
    if (!current(room)) co_return;
    mic_ = mic;
  } catch (...) {
    // The audio object is shared by successive rooms. Once another room is current, the capture
    // may already be its own, and stopping it here would silence that call.
    if (*alive && current(room)) {
      audio_->setMicTarget(nullptr);
      audio_->stopMic();
    }
    throw;
  }
}

QCoro::Task<> LiveKitTransport::restartMic() {
  if (!mic_) co_return;
  auto starting = offThread([audio = audio_, options = mic_->options] { audio->startMic(options); });
  co_await std::move(starting);
}

// Turning on first publishes a missing microphone, then carries out a delayed restart, unmutes the
// track, and lets sound through last. If the restart throws, the track stays muted and the request
// fails. Turning off mutes the track before it stops the sending, and does nothing without a
// microphone.
QCoro::Task<> LiveKitTransport::applyMic(std::shared_ptr<RoomLink> room, bool on) {
  if (!current(room)) co_return;
  auto alive = alive_;
  if (!mic_) {
    if (!on) co_return;
    auto publishing = publishMuted(room);
    co_await std::move(publishing);
    if (!*alive || !current(room) || !mic_) co_return;
  }
  auto mic = mic_;
  if (on) {
    auto restarting = pendingRestart_.run([this, alive]() -> QCoro::Task<> {
      if (!*alive) co_return;
      auto restart = restartMic();
      co_await std::move(restart);
    });
    co_await std::move(restarting);
    if (!*alive || !current(room)) co_return;
    room->room().setTrackMuted(mic->sid, false);
    mic->muted = false;
    audio_->setSending(true);
  } else {
    room->room().setTrackMuted(mic->sid, true);
    mic->muted = true;
    audio_->setSending(false);
  }
}

QCoro::Task<> LiveKitTransport::setEchoCancellation(bool on) {
  if (on == echoCancellation_) co_return;
  // Stored even outside a call, since captureOptions reads it for the next microphone.
  echoCancellation_ = on;
  if (!room_ || !serializer_) co_return;
  auto serializer = serializer_;
  auto alive = alive_;
  auto switching = serializer->exclusive([this, on, alive]() -> QCoro::Task<> {
    if (!*alive || !mic_) co_return;
    mic_->options.echoCancellation = on;
    // While muted the capture keeps its old setting and the restart waits for the next unmute. If
    // a restart fails while unmuted, it is logged and also left pending, so the caller sees no
    // exception.
    if (mic_->muted) {
      pendingRestart_.pending = true;
      co_return;
    }
    try {
      auto restart = restartMic();
      co_await std::move(restart);
    } catch (const std::exception& e) {
      lk().warning("echo cancellation restart failed: " + log::errorTypeName(e));
      pendingRestart_.pending = true;
    }
  });
  co_await std::move(switching);
}

QCoro::Task<> LiveKitTransport::setInputDevice(std::optional<std::string> deviceId) {
  if (!room_ || !serializer_) co_return;
  auto room = room_;
  auto alive = alive_;
  auto listing = MediaHardware::shared()->enumerateAsync();
  auto devices = co_await std::move(listing);
  // The call may have ended or moved to another room while the devices were listed; the choice is
  // then dropped.
  if (!*alive || !current(room)) co_return;
  const auto device = pickDevice(devices, DeviceKind::audioInput, deviceId);
  if (!device) co_return;
  // Remembered for the room as well, so a microphone published later opens on this device.
  roomInputDevice_ = device;
  auto serializer = serializer_;
  auto switching = serializer->exclusive([this, device, alive]() -> QCoro::Task<> {
    if (!*alive || !mic_) co_return;
    if (mic_->options.deviceId == device) co_return;
    auto mic = mic_;
    const auto before = mic->options.deviceId;
    mic->options.deviceId = device;
    // Mute changes go through the same serializer, so the flag cannot flip between this check and
    // the restart. A muted microphone only notes the device and opens it on the next unmute.
    if (mic->muted) {
      pendingRestart_.pending = true;
      co_return;
    }
    try {
      auto restart = restartMic();
      co_await std::move(restart);
    } catch (...) {
      // The capture still runs on the device before, and a later switch to this one tries again.
      mic->options.deviceId = before;
      throw;
    }
  });
  co_await std::move(switching);
}

QCoro::Task<> LiveKitTransport::setOutputDevice(std::optional<std::string> deviceId) {
  if (!room_) co_return;
  auto room = room_;
  auto alive = alive_;
  auto listing = MediaHardware::shared()->enumerateAsync();
  auto devices = co_await std::move(listing);
  if (!*alive || !current(room)) co_return;
  const auto device = pickDevice(devices, DeviceKind::audioOutput, deviceId);
  if (!device) co_return;
  // Unlike selectOutput, this makes no second attempt on the default output: a failed start
  // reaches the caller as an exception.
  selectedOutput_ = device;
  MediaHardware::shared()->setSelectedOutput(*device);
  auto starting = offThread([audio = audio_, device] { audio->startOutput(device); });
  co_await std::move(starting);
}

QCoro::Task<> LiveKitTransport::selectOutput(std::optional<std::string> name) {
  // After connecting: the speaker stream opens on the chosen sink; a failure is noted and the
  // server's default plays instead.
  selectedOutput_ = name;
  auto alive = alive_;
  std::optional<std::string> failure;
  try {
    auto starting = offThread([audio = audio_, name] { audio->startOutput(name); });
    co_await std::move(starting);
  } catch (const std::exception& e) {
    failure = log::errorTypeName(e) + " " + e.what();
  }
  if (!*alive) co_return;
  // Noted before the fallback below, so the record keeps the failure of the chosen sink even if
  // the default then opens.
  if (name) noteSelection("after", failure.has_value(), failure.value_or(""));
  if (!failure) co_return;
  try {
    auto starting = offThread([audio = audio_] { audio->startOutput(std::nullopt); });
    co_await std::move(starting);
  } catch (const std::exception& again) {
    if (*alive) lk().warning("output not opened: " + log::errorTypeName(again));
  }
}

void LiveKitTransport::noteSelection(const std::string& when, bool failed, const std::string& error) {
  OutputSelection record;
  record.when = when;
  if (failed) {
    record.result = "failed";
    record.error = error;
    lk().warning("output selection " + when + " connect failed: " + error);
  } else {
    // The binding here answers without a map: a plain "ok".
    record.result = "ok";
  }
  // A plain "ok" after connecting keeps what the "before" step found out.
  if (when == "after" && record.result == "ok" && lastOutputSelection_ &&
      lastOutputSelection_->when == "before" &&
      (lastOutputSelection_->result == "fallback" || lastOutputSelection_->result == "default"))
    return;
  lastOutputSelection_ = record;
}

std::optional<proto::Json> LiveKitTransport::outputSelection() const {
  if (!lastOutputSelection_) return std::nullopt;
  return proto::Json::parse(outputSelectionJson(*lastOutputSelection_));
}

// --- volumes ------------------------------------------------------------------------------------

std::vector<LiveKitTransport::FriendTrack> LiveKitTransport::friendTracks() const {
  std::vector<FriendTrack> out;
  if (!room_) return out;
  for (const auto& p : room_->remotes()) {
    for (const auto& pub : p.publications) {
      // A publication that is not subscribed or has no track object yet is left out; its
      // TrackSubscribed event adds it to the mix later.
      if (!isMicrophone(pub) || !pub.subscribed) continue;
      auto track = room_->room().remoteAudioTrack(pub.sid);
      if (!track) continue;
      out.push_back({p.identity, pub.sid, userOfIdentity(p.identity), track});
    }
  }
  return out;
}

void LiveKitTransport::setVolume(std::int64_t user, double volume) {
  // Kept by user and not by track, so it also holds for tracks the friend opens later.
  volumes_[user] = clampVolume(volume);
  applyVolumes();
}

void LiveKitTransport::setPlaybackEnabled(bool on) {
  playback_ = on;
  applyVolumes();
}

void LiveKitTransport::setLevelling(bool on) {
  if (on == levelling_) return;
  levelling_ = on;
  applyVolumes();
}

void LiveKitTransport::setSenderLevels(std::map<std::int64_t, int> levels) {
  if (levels == senderLevels_) return;
  senderLevels_ = std::move(levels);
  applyVolumes();
}

double LiveKitTransport::volumeOf(const std::string& identity) const {
  // An identity that names no user plays at volume 1 without any gain.
  const auto user = userOfIdentity(identity);
  double userVolume = 1;
  if (user) {
    if (auto it = volumes_.find(*user); it != volumes_.end()) userVolume = it->second;
  }
  const double gain = user ? playedGain(*user) : 0;
  double v = effectiveVolume(playback_, gain, userVolume);
  if (limiter_) {
    // While the limiter runs, tracks are turned down by kLimiterDb and the render chain adds the
    // same amount back, so boosted voices have headroom before it. The cap at 1.0 means a boost
    // beyond kLimiterDb is lost in this mode.
    v *= std::pow(10.0, -kLimiterDb / 20.0);
    if (v > 1.0) v = 1.0;  // NaN stays NaN
  }
  return v;
}

// Only the identity, the sid and the user are read here, so applyVolumes can pass no track. The
// levels are told the volume as well, because they subtract it from what they measure next.
void LiveKitTransport::applyVolume(const FriendTrack& t, bool fresh) {
  const double v = volumeOf(t.identity);
  try {
    audio_->setTrackVolume(t.sid, v);
  } catch (const std::exception& e) {
    lk().fine("setVolume failed: " + log::errorTypeName(e));
  }
  if (t.user) levels_.played(t.identity + "/" + t.sid, *t.user, fresh, v);
}

void LiveKitTransport::mixTrack(const std::string& identity, const std::string& sid,
                                std::shared_ptr<rtc::RemoteAudioTrack> track) {
  audio_->addTrack(sid, std::move(track));
  // applyVolumes walks this map, so a track needs its entry here to follow later volume changes.
  mixed_[sid] = identity;
}

void LiveKitTransport::unmixTrack(const std::string& sid) {
  audio_->removeTrack(sid);
  mixed_.erase(sid);
}

void LiveKitTransport::applyVolumes() {
  // Every track that plays, not only those the room lists as subscribed microphones at this
  // moment: a track left out would keep playing at its old volume.
  for (const auto& [sid, identity] : mixed_)
    applyVolume({identity, sid, userOfIdentity(identity), nullptr}, false);
}

// --- the mix limiter ----------------------------------------------------------------------------

void LiveKitTransport::startMix() {
  if (!options_.renderChain) return;
  mixing_ = true;
  options_.renderChain->configure(true, 0);
  // The first state is the baseline against which mixCheck compares the counters.
  lastRenderState_ = options_.renderChain->state();
  limiter_.reset();
  mixTimer_ = clock_.startRepeating(kMixCheck, [this] { mixCheck(); });
}

void LiveKitTransport::stopMix() {
  // mixing_ is set only when there is a render chain, so the pointer can be used below without
  // another test.
  if (!mixing_) return;
  mixing_ = false;
  mixTimer_.cancel();
  limiter_.reset();
  lastRenderState_.reset();
  options_.renderChain->configure(false, 0);
}

// The limiter turns on when the chain's frames count has grown since the last check, and off when
// only passed has grown. If neither moved, it stays as it is: frames going from 100 to 200 turns
// it on, and a next check that still reads 200 changes nothing. A missing, uninstalled or
// switched-off chain turns it off.
void LiveKitTransport::mixCheck() {
  if (!options_.renderChain) return;
  // The chain wrapper never throws: a failed read is none.
  const auto state = options_.renderChain->state();
  bool wanted = false;
  if (state && state->installed && state->on) {
    wanted = limiter_.has_value();
    if (lastRenderState_ && state->frames > lastRenderState_->frames) {
      wanted = true;
    } else if (lastRenderState_ && state->passed > lastRenderState_->passed) {
      wanted = false;
    }
  }
  lastRenderState_ = state;
  if (wanted == limiter_.has_value()) return;
  if (wanted) {
    lk().info("mix limiter: on, +" + std::to_string(static_cast<int>(kLimiterDb)) + " dB");
    // limiter_ is set first because volumeOf reads it. The tracks are turned down before the chain
    // adds its gain, as the other order would play them too loud for a moment.
    limiter_ = kLimiterDb;
    applyVolumes();
    options_.renderChain->configure(true, kLimiterDb);
  } else {
    lk().info("mix limiter: off, " + (state ? state->text() : std::string("no state")));
    // The reverse order for the same reason: the chain's gain goes before the tracks return to
    // full volume.
    limiter_.reset();
    options_.renderChain->configure(true, 0);
    applyVolumes();
  }
}

}  // namespace orvel::voice
