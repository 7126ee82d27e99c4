#pragma once

// A stream session of the demo user against the stand-in server on loopback, with the fake
// helper behind its launcher and the app's clock faked. The call is the rig's to set (the voice
// media path is not part of these tests); the server's own voice rooms are joined for real.

#include <gtest/gtest.h>

#include <memory>

#include "app/net/orvel_connection.hpp"
#include "app/net/tests/stand_in.hpp"
#include "app/state/world_model.hpp"
#include "app/stream/stream_session.hpp"
#include "app/stream/tests/stream_test_support.hpp"
#include "proto/json_text.hpp"

namespace orvel::stream::testing {

inline constexpr std::int64_t kDemo = 1;
inline constexpr std::int64_t kAlice = 2;
inline constexpr std::int64_t kBob = 3;
inline constexpr std::int64_t kLounge = 3;

// Starts helpers only after the fake clock has moved `delay` on: a helper "still starting".
class SlowStartLauncher final : public HelperLauncher {
 public:
  SlowStartLauncher(std::shared_ptr<HelperLauncher> inner, platform::Clock& clock,
                    platform::Millis delay)
      : inner_(std::move(inner)), clock_(clock), delay_(delay) {}
  QCoro::Task<std::shared_ptr<HelperProcess>> start(std::vector<std::string> args) override {
    co_await clock_.sleep(delay_);
    auto starting = inner_->start(std::move(args));
    co_return co_await std::move(starting);
  }
  QCoro::Task<std::optional<std::string>> runOnce(std::vector<std::string> args) override {
    return inner_->runOnce(std::move(args));
  }

 private:
  std::shared_ptr<HelperLauncher> inner_;
  platform::Clock& clock_;
  platform::Millis delay_;
};

struct RigOptions {
  std::map<std::string, std::string> helperEnv;
  std::optional<platform::Millis> slowStart;
  proto::Probe probe{.encoders = {proto::VideoCodec::h264, proto::VideoCodec::av1},
                     .decoders = {proto::VideoCodec::h264, proto::VideoCodec::av1},
                     .x264 = true};
};

class Rig {
 public:
  explicit Rig(RigOptions options = {})
      : helper("normal", options.helperEnv), probe(options.probe) {
    launcher = helper.launcher(clock);
    if (options.slowStart)
      launcher = std::make_shared<SlowStartLauncher>(launcher, clock, *options.slowStart);
    link = std::make_unique<net::OrvelConnection>(server.url(), server.token("demo"), clock);
    QObject::connect(link.get(), &net::OrvelConnection::message, [this](const proto::ServerMsg& m) {
      world.onMessage(m);
      if (session) session->onServer(m);
    });
    makeSession();
    link->start();
    EXPECT_TRUE(waitFor([&] { return link->state() == net::LinkState::ready; }));
  }

  ~Rig() {
    if (session && !session->closed()) net::testing::finish(session->close());
    // Helpers that ignore their input are killed on the fake clock.
    clock.advance(platform::Millis(5000));
    settle(20);
    if (link) net::testing::finish(link->close());
  }

  void makeSession() {
    StreamSession::Deps deps;
    deps.call = [this] { return call; };
    deps.playCue = [this](sound::Cue cue) { cues.push_back(cue); };
    deps.launcher = launcher;
    deps.livekitUrl = [this]() -> std::optional<std::string> {
      const auto& backend = world.world()->voiceBackend;
      if (!backend) return std::nullopt;
      if (const auto* lk = std::get_if<proto::VoiceBackendLivekit>(&*backend)) return lk->url;
      return std::nullopt;
    };
    deps.probeRetry = [this] { ++probeRetries; };
    deps.probe = [this] { return probe; };
    deps.writeSettings = [this](settings::AppSettings s) { settings = std::move(s); };
    deps.send = [this](const proto::ClientMsg& m) {
      sent.push_back(m);
      link->send(m);
    };
    deps.settings = [this] { return settings; };
    deps.decoders = [this]() -> std::optional<std::vector<proto::VideoCodec>> {
      if (!probe) return std::nullopt;
      return probe->decoders;
    };
    deps.opener = helperWatchOpener(launcher, 4242, clock, [](std::int64_t) { return true; });
    deps.sendWatchReport = [this](const WatchReport& r) { reports.push_back(r); };
    deps.world = [this] { return world.world(); };
    deps.appPid = 4242;
    deps.wallNow = [this] { return clock.now().count() * 1000; };
    session = std::make_unique<StreamSession>(std::move(deps), clock);
  }

  LiveController& live() { return session->live(); }
  WatchController& watch() { return session->watch(); }

  // The demo user in the Lounge, on the server and in the call the session sees.
  void joinVoice(std::int64_t channel = kLounge) {
    link->send(proto::ClientVoiceJoin{.channelId = channel});
    EXPECT_TRUE(waitFor([&] { return world.world()->voiceChannelOf(kDemo) == channel; }));
    call = {voice::CallPhase::connected, channel};
    session->callChanged();
  }

  // A scripted user's frame, as if sent from its own app.
  proto::Json act(const std::string& user, proto::Json frame) {
    return server.control("act", {{"username", user}, {"frame", std::move(frame)}});
  }
  void joinVoiceAs(const std::string& user, std::int64_t channel = kLounge) {
    act(user, {{"t", "voice_join"}, {"d", {{"channel_id", channel}, {"livekit", true}}}});
  }
  void goLiveAs(const std::string& user, const std::string& title = "Blockfall") {
    act(user, {{"t", "stream_start"}, {"d", {{"title", title}}}});
  }

  // What the demo user's app sent that reached the server, by tag.
  std::vector<proto::Json> framesTo(const std::string& tag) {
    std::vector<proto::Json> out;
    // Kept in a local: a loop over a member of the temporary answer would read freed memory.
    const auto all = server.control("counters");
    for (const auto& f : all["frames"])
      if (f["user"] == kDemo && f["frame"]["t"] == tag) out.push_back(f["frame"]);
    return out;
  }
  int sentCount(const std::string& tag) const {
    int n = 0;
    for (const auto& m : sent)
      if (proto::toJson(m)["t"] == tag) ++n;
    return n;
  }

  proto::SourceInfo window() const {
    return {.id = "w:42",
            .kind = proto::SourceKind::window,
            .title = "Blockfall",
            .width = 1280,
            .height = 720,
            .detected = true,
            .exe = "blockfall"};
  }
  proto::StreamQuality quality() const { return {.fps = 60, .maxKbps = 16000, .maxHeight = 1080}; }

  // Go live with the window and wait for the helper's start line.
  void goLive(proto::StreamEncoder encoder = proto::StreamEncoder::auto_) {
    live().goLive(window(), quality(), encoder, true);
    EXPECT_TRUE(waitFor([&] { return helper.received("\"t\":\"start\""); }));
  }
  bool waitPhase(LivePhase phase) {
    return waitFor([&] { return live().phase() == phase; });
  }

  net::testing::StandIn server;
  platform::FakeClock clock;
  FakeHelper helper;
  std::optional<proto::Probe> probe;
  std::shared_ptr<HelperLauncher> launcher;
  state::WorldModel world;
  settings::AppSettings settings;
  CallView call;
  std::vector<sound::Cue> cues;
  std::vector<proto::ClientMsg> sent;
  std::vector<WatchReport> reports;
  int probeRetries = 0;
  std::unique_ptr<net::OrvelConnection> link;
  std::unique_ptr<StreamSession> session;
};

}  // namespace orvel::stream::testing
