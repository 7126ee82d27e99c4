/*
 * Delays the making of the call's transport and the clip player until a call needs them, and
 * passes calls through from then on. Each shell owns a maker function and the real object, and its
 * made() runs the maker at most once, remembering a failure. The transport shell stores settings
 * that arrive early as steps and replays them on the new transport before the call that caused its
 * making goes through. The clip shell stores nothing, as each of its calls makes the player. An
 * empty maker counts as one that gave no object.
 */
#include "app/boot/media_shells.hpp"

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/sound/audio_file_player.hpp"

namespace orvel::boot {

namespace {

// The connect's failure without the library, as the call shows it.
class MediaMissing : public std::runtime_error {
 public:
  MediaMissing() : std::runtime_error("the media library is not loaded") {}
};

// Calls fall into three groups while real_ is null: connect, setCameraEnabled and, with settings
// waiting, levelMemory make the real transport; settings are kept as steps; the rest do nothing or
// answer with a default. A new override has to be put in one of these groups.
class LazyTransport final : public voice::MediaTransport {
 public:
  using Make = std::function<std::unique_ptr<voice::MediaTransport>()>;
  explicit LazyTransport(Make make) : make_(std::move(make)) {}

  QCoro::Task<> connect(std::string url, std::string token, std::optional<std::string> inputDevice,
                        std::optional<std::string> outputDevice) override {
    if (auto* real = made()) return real->connect(std::move(url), std::move(token),
                                                  std::move(inputDevice), std::move(outputDevice));
    return missing();
  }
  // Without a room these do nothing, as on the real transport before its connect.
  QCoro::Task<> disconnect() override { return real_ ? real_->disconnect() : done(); }
  QCoro::Task<> ensureSubscribed() override { return real_ ? real_->ensureSubscribed() : done(); }
  QCoro::Task<> setMicEnabled(bool on) override { return real_ ? real_->setMicEnabled(on) : done(); }
  QCoro::Task<> setInputDevice(std::optional<std::string> deviceId) override {
    return real_ ? real_->setInputDevice(std::move(deviceId)) : done();
  }
  QCoro::Task<> setOutputDevice(std::optional<std::string> deviceId) override {
    return real_ ? real_->setOutputDevice(std::move(deviceId)) : done();
  }
  void setCameraPaused(bool paused) override {
    if (real_) real_->setCameraPaused(paused);
  }
  void switchCamera() override {
    if (real_) real_->switchCamera();
  }

  // Kept by hand and not through give(), because the real call returns a task. Before the real
  // transport exists the caller's task finishes at once, and the outcome of the later, replayed
  // call does not reach that caller.
  QCoro::Task<> setEchoCancellation(bool on) override {
    if (real_) return real_->setEchoCancellation(on);
    keep("echo", [on](MediaTransport& t) { detach(t.setEchoCancellation(on)); });
    return done();
  }
  // The user is part of the key, so each user keeps a volume of their own: 0.5 and then 0.8 for
  // user 7 leave one step "volume 7" with 0.8, beside any "volume 8".
  void setVolume(std::int64_t user, double volume) override {
    give("volume " + std::to_string(user), [=](MediaTransport& t) { t.setVolume(user, volume); });
  }
  void setPlaybackEnabled(bool on) override {
    give("playback", [on](MediaTransport& t) { t.setPlaybackEnabled(on); });
  }
  void setLevelling(bool on) override {
    give("levelling", [on](MediaTransport& t) { t.setLevelling(on); });
  }
  // The step holds a copy of the map, since the caller's may be gone by the time of the replay.
  void seedLevels(const std::map<std::int64_t, settings::LevelMemory>& memory) override {
    give("seed", [memory](MediaTransport& t) { t.seedLevels(memory); });
  }
  void setSenderLevels(std::map<std::int64_t, int> levels) override {
    give("senders", [levels](MediaTransport& t) { t.setSenderLevels(levels); });
  }
  void setCamerasSubscribed(bool on) override {
    give("cameras", [on](MediaTransport& t) { t.setCamerasSubscribed(on); });
  }
  void setCameraHidden(std::int64_t user, bool hidden) override {
    give("hidden " + std::to_string(user), [=](MediaTransport& t) { t.setCameraHidden(user, hidden); });
  }
  void setCameraQuality(std::int64_t user, voice::CameraQuality quality) override {
    give("quality " + std::to_string(user),
         [=](MediaTransport& t) { t.setCameraQuality(user, quality); });
  }

  // A transport that was never used answers as a new one: no levels, no output chosen, the
  // camera allowed (no room forbids it).
  std::map<std::int64_t, settings::LevelMemory> levelMemory() const override {
    // A kept seed would be missed by the empty map, so waiting settings cause the real transport
    // to be made and the steps replayed before the answer. With nothing kept, asking costs no
    // library load. The cast is needed because made() changes members.
    if (!real_ && !kept_.empty()) const_cast<LazyTransport*>(this)->made();
    return real_ ? real_->levelMemory() : std::map<std::int64_t, settings::LevelMemory>{};
  }
  std::optional<proto::Json> outputSelection() const override {
    return real_ ? real_->outputSelection() : std::nullopt;
  }
  bool cameraAllowed() const override { return real_ ? real_->cameraAllowed() : true; }
  // Makes the real transport for switching off as well as on.
  QCoro::Task<> setCameraEnabled(bool on, std::optional<std::string> deviceId) override {
    if (auto* real = made()) return real->setCameraEnabled(on, std::move(deviceId));
    return missing();
  }

 private:
  using Step = std::function<void(MediaTransport&)>;

  static QCoro::Task<> done() { co_return; }
  // The co_return after the throw is never reached, but it makes this a coroutine: the exception
  // is stored in the task and appears when the caller awaits it. Without it the throw would leave
  // connect() itself.
  static QCoro::Task<> missing() {
    throw MediaMissing();
    co_return;
  }
  // The wrapper's frame owns the task until it ends, so nobody has to hold or await it. A failure
  // ends in the dropped wrapper task.
  static void detach(QCoro::Task<> task) {
    [](QCoro::Task<> t) -> QCoro::Task<> { co_await std::move(t); }(std::move(task));
  }

  // A setting: to the real transport, or kept for it, the last of each key in the order first
  // given.
  void give(const std::string& key, Step step) {
    if (real_) return step(*real_);
    keep(key, std::move(step));
  }
  // A repeated key replaces its step in place and keeps its position: playback on, levelling on,
  // playback off replays as playback off, then levelling on.
  void keep(const std::string& key, Step step) {
    for (auto& [k, s] : kept_) {
      if (k == key) {
        s = std::move(step);
        return;
      }
    }
    kept_.emplace_back(key, std::move(step));
  }

  // Null means there is no real transport and there will be none: tried_ is set before the maker
  // runs, so a failed attempt is not repeated.
  MediaTransport* made() {
    if (real_ || tried_) return real_.get();
    tried_ = true;
    real_ = make_ ? make_() : nullptr;
    if (!real_) return nullptr;
    // Connected before the replay, so that events raised by the kept steps already reach the
    // shell's listeners.
    QObject::connect(real_.get(), &MediaTransport::event, this, &MediaTransport::event);
    // The exchange empties kept_ before the first step runs; from here on give() goes straight to
    // real_.
    for (auto& [key, step] : std::exchange(kept_, {})) step(*real_);
    return real_.get();
  }

  Make make_;
  bool tried_ = false;
  std::unique_ptr<MediaTransport> real_;
  // A vector and not a map, because the order of the steps matters in the replay.
  std::vector<std::pair<std::string, Step>> kept_;
};

// Differs from the transport in that made() always has a player to return, so the calls need no
// null check.
class LazyClipPlayer final : public sound::ClipPlayer {
 public:
  using Make = std::function<std::unique_ptr<sound::ClipPlayer>()>;
  explicit LazyClipPlayer(Make make) : make_(std::move(make)) {}

  QCoro::Task<> play(QString path, platform::Millis position) override {
    return made().play(std::move(path), position);
  }
  QCoro::Task<> pause() override { return made().pause(); }
  QCoro::Task<> resume() override { return made().resume(); }
  QCoro::Task<> seek(platform::Millis position) override { return made().seek(position); }
  QCoro::Task<> stop() override { return made().stop(); }
  QCoro::Task<> setVolume(double volume) override { return made().setVolume(volume); }

 private:
  // Fails every call: the clip player's stand-in without the library.
  class Missing final : public sound::ClipPlayer {
   public:
    QCoro::Task<> play(QString, platform::Millis) override { return fail(); }
    QCoro::Task<> pause() override { return fail(); }
    QCoro::Task<> resume() override { return fail(); }
    QCoro::Task<> seek(platform::Millis) override { return fail(); }
    QCoro::Task<> stop() override { return fail(); }
    QCoro::Task<> setVolume(double) override { return fail(); }

   private:
    static QCoro::Task<> fail() {
      throw sound::PlaybackError("the media library is not loaded");
      co_return;
    }
  };

  // When the maker gives nothing, a Missing takes the place in real_. That also ends the attempts,
  // since real_ is then set.
  sound::ClipPlayer& made() {
    if (!real_) {
      real_ = make_ ? make_() : nullptr;
      if (!real_) real_ = std::make_unique<Missing>();
      // The voice player listens to this shell; the real player tells it through these.
      real_->onPosition = [this](platform::Millis at) {
        // Looked up at each call and not copied, so a listener set or changed after the player was
        // made is still reached.
        if (onPosition) onPosition(at);
      };
      real_->onComplete = [this] {
        if (onComplete) onComplete();
      };
    }
    return *real_;
  }

  Make make_;
  std::unique_ptr<sound::ClipPlayer> real_;
};

}  // namespace

std::unique_ptr<voice::MediaTransport> lazyTransport(
    std::function<std::unique_ptr<voice::MediaTransport>()> make) {
  return std::make_unique<LazyTransport>(std::move(make));
}

std::unique_ptr<sound::ClipPlayer> lazyClipPlayer(
    std::function<std::unique_ptr<sound::ClipPlayer>()> make) {
  return std::make_unique<LazyClipPlayer>(std::move(make));
}


}  // namespace orvel::boot
