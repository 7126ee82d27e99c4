// The media transport end to end, in a private network namespace: app-side transports in one
// voice room of the stand-in servers, talking through a private sound server.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <utility>

#include "app/log/logging.hpp"
#include "app/native/native_bridge.hpp"
#include "app/native/native_chains.hpp"
#include "app/platform/qt_clock.hpp"
#include "app/testing/run_task.hpp"
#include "app/voice/camera_track.hpp"
#include "app/voice/livekit_transport.hpp"
#include "app/voice/media_hardware.hpp"
#include "app/voice/room_link.hpp"
#include "app/voice/tests/voice_rig.hpp"
#include "base/log.hpp"
#include "rtc/room.hpp"

namespace orvel::voice {
namespace {

using testing::Player;
using testing::Recorder;
using testing::SoundServer;
using testing::VoiceServer;
using testing::waitUntil;

// Speech is well above this on the ear it reaches; silence far below.
constexpr double kHeardDb = -45;
constexpr double kSilentDb = -70;

// Runs a task on the event loop to its end (bounded).
template <class T>
T finish(QCoro::Task<T> task, int ms = 20000) {
  return net::testing::finish(std::move(task), ms);
}
inline void finish(QCoro::Task<> task, int ms = 20000) {
  net::testing::finish(std::move(task), ms);
}

// One participant: its transport, the events it announced, its ticket.
struct Participant {
  Participant(VoiceServer& server, const QString& username, const std::string& name,
              platform::QtClock& clock, LiveKitTransport::Options options = {})
      : name(name), ticket(server.ticket(username)) {
    transport = std::make_unique<LiveKitTransport>(options, clock);
    QObject::connect(transport.get(), &LiveKitTransport::event, transport.get(),
                     [this](const TransportEvent& e) { events.push_back(e); });
  }
  void connect() {
    finish(transport->connect(ticket.url, ticket.token, "mic_" + name, "ear_" + name));
  }
  // Waits for an event that `match` accepts among those after `from`; answers its index.
  template <class E>
  std::optional<std::size_t> waitFor(std::size_t from, const std::function<bool(const E&)>& match,
                                     int ms = 10000) {
    std::optional<std::size_t> found;
    waitUntil(
        [&] {
          for (std::size_t i = from; i < events.size(); ++i) {
            if (auto* e = std::get_if<E>(&events[i]); e && match(*e)) {
              found = i;
              return true;
            }
          }
          return false;
        },
        ms);
    return found;
  }

  std::string name;
  VoiceServer::Ticket ticket;
  std::unique_ptr<LiveKitTransport> transport;
  std::vector<TransportEvent> events;
};

class TransportMedia : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    net::testing::app();  // into the network namespace first
    ::setenv(kTestCameraVariable, "1", 1);
    if (std::getenv("ORVEL_TEST_VERBOSE")) {
      // Every event of the room client, for a failure that needs them.
      base::setLogSink({[](base::LogLevel, std::string_view) { return true; },
                        [](base::LogLevel, std::string_view target, std::string_view message,
                           std::span<const base::LogField> fields) {
                          std::string line(target);
                          line += ": ";
                          line += message;
                          for (const auto& f : fields) line += " " + std::string(f.name) + "=" + f.value;
                          std::fprintf(stderr, "%s\n", line.c_str());
                        }});
      // And the app's own lines, as its log file would have them.
      log::subscribeRecords(
          [](const log::LogRecord& r) { std::fprintf(stderr, "%s\n", log::fileLine(r).c_str()); });
    }
    sound_ = new SoundServer({"a", "b", "c"});
    server_ = new VoiceServer();
    speech_ = new std::string(testing::speechFile(sound_->dir(), "speech",
                                                  "Hello there, can you hear me? One two three."));
    library_ = new std::shared_ptr<native::NativeLibrary>(
        net::testing::finish(native::NativeLibrary::load(ORVEL_NATIVE_LIBRARY)));
  }
  static void TearDownTestSuite() {
    delete library_;
    native::NativeLibrary::shutdown();
    delete server_;
    delete sound_;
    delete speech_;
  }

  // Plays the speech into a participant's mouth and answers the loudest level its ear heard.
  double heard(const std::string& from, const std::string& ear) {
    Recorder recorder("ear_" + ear + ".monitor");
    Player player("mouth_" + from, *speech_);
    EXPECT_TRUE(player.waitDone(15000));
    waitUntil([] { return false; }, 300);  // the tail of the speech on its way
    return recorder.loudestDb(0);
  }

  // Waits until the ear has been quiet for a second (at most 15 s). On a loaded machine the
  // room's path runs late, and speech of an earlier step still arriving would be counted against
  // the next one.
  void settle(const std::string& ear) {
    Recorder recorder("ear_" + ear + ".monitor");
    constexpr std::size_t kQuiet = 48000;
    waitUntil(
        [&] {
          const auto n = recorder.size();
          return n >= kQuiet && recorder.loudestDb(n - kQuiet) < kSilentDb;
        },
        15000);
  }

  static SoundServer* sound_;
  static VoiceServer* server_;
  static std::string* speech_;
  static std::shared_ptr<native::NativeLibrary>* library_;
  platform::QtClock clock_;
};

SoundServer* TransportMedia::sound_ = nullptr;
VoiceServer* TransportMedia::server_ = nullptr;
std::string* TransportMedia::speech_ = nullptr;
std::shared_ptr<native::NativeLibrary>* TransportMedia::library_ = nullptr;

// Alice's microphone goes through the native capture chain; Bob's mix through the native render
// hook and its limiter.
TEST_F(TransportMedia, TwoTransportsHearEachOtherAndVolumeZeroAndMuteAreSilent) {
  const auto& library = *library_;
  LiveKitTransport::Options alice;
  alice.captureChainPresent = true;
  alice.captureHook = library->captureHook();
  alice.hooksOwner = library;
  LiveKitTransport::Options bob;
  bob.renderHook = library->renderHook();
  bob.hooksOwner = library;
  bob.renderChain = renderChainOver(std::make_shared<native::RenderChainControl>());
  Participant a(*server_, "alice", "a", clock_, alice);
  Participant b(*server_, "bob", "b", clock_, bob);
  native::CaptureChainControl chain;
  const auto chainFrames = chain.state().frames;
  a.connect();
  b.connect();
  ASSERT_TRUE(a.waitFor<TransportConnected>(0, [](auto&) { return true; }));
  ASSERT_TRUE(b.waitFor<RemotesChanged>(0, [&](const RemotesChanged& e) {
    return e.users.contains(a.ticket.user);
  }));
  finish(a.transport->setMicEnabled(true));
  finish(b.transport->setMicEnabled(true));

  const double aToB = heard("a", "b");
  const double bToA = heard("b", "a");
  EXPECT_GT(aToB, kHeardDb);
  EXPECT_GT(bToA, kHeardDb);
  EXPECT_GT(chain.state().frames, chainFrames + 100);
  // Bob's mix runs through the limiter: Alice's track is 18 dB lower, given back by the hook.
  EXPECT_EQ(b.transport->limiter(), LiveKitTransport::kLimiterDb);
  for (const auto& p : b.transport->room()->remotes()) {
    for (const auto& pub : p.publications) {
      EXPECT_LE(b.transport->audio().trackVolume(pub.sid).value_or(0), 1.0);
    }
  }

  // Bob turns Alice down to nothing.
  b.transport->setVolume(a.ticket.user, 0);
  EXPECT_LT(heard("a", "b"), kSilentDb);
  b.transport->setVolume(a.ticket.user, 1);
  EXPECT_GT(heard("a", "b"), kHeardDb);

  // Alice mutes: nothing reaches Bob, while her capture keeps running.
  finish(a.transport->setMicEnabled(false));
  const auto framesBefore = a.transport->audio().micFrames();
  settle("b");
  EXPECT_LT(heard("a", "b"), kSilentDb);
  EXPECT_TRUE(a.transport->audio().micRunning());
  EXPECT_GT(a.transport->audio().micFrames(), framesBefore + 100);

  finish(a.transport->disconnect());
  finish(b.transport->disconnect());
}

// One transport over two calls: each connection runs the after-connect check once, and a call
// given no speaker plays on the sound server's default, not on the sink of the call before. A
// microphone that cannot be opened leaves the capture on the one it had, and choosing it again
// tries again.
TEST_F(TransportMedia, ACallPlaysWhereItIsToldAndAMicrophoneThatWillNotOpenKeepsTheOneBefore) {
  int checks = 0;
  LiveKitTransport::Options options;
  options.afterConnect = [&] { ++checks; };
  Participant a(*server_, "alice", "a", clock_, options);
  auto& audio = a.transport->audio();
  finish(a.transport->connect(a.ticket.url, a.ticket.token, "mic_a", "ear_b"));
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(audio.outputSink(), "ear_b");
  finish(a.transport->disconnect());
  finish(a.transport->connect(a.ticket.url, a.ticket.token, "mic_a", std::nullopt));
  EXPECT_EQ(checks, 2);
  EXPECT_TRUE(audio.outputRunning());
  EXPECT_EQ(audio.outputSink(), std::nullopt);

  finish(a.transport->setMicEnabled(true));
  ASSERT_TRUE(audio.micRunning());
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_THROW(finish(a.transport->setInputDevice("mic_unplugged")), sound::PulseError) << attempt;
    EXPECT_TRUE(audio.micRunning());
    EXPECT_EQ(audio.micOptions().deviceId, "mic_a");
  }
  const auto frames = audio.micFrames();
  EXPECT_TRUE(waitUntil([&] { return audio.micFrames() > frames + 50; }, 10000));
  finish(a.transport->setInputDevice("mic_b"));
  EXPECT_EQ(audio.micOptions().deviceId, "mic_b");
  EXPECT_TRUE(audio.micRunning());
  finish(a.transport->disconnect());
}

// Who spoke and who is there, as Alice's transport announced it: a third friend comes, speaks and
// goes; a guest whose identity names no user is played but never announced.
TEST_F(TransportMedia, AThirdParticipantComesSpeaksAndGoesInOrderAndAGuestIsOnlyHeard) {
  Participant a(*server_, "alice", "a", clock_);
  Participant b(*server_, "bob", "b", clock_);
  a.connect();
  b.connect();
  auto both = a.waitFor<RemotesChanged>(0, [&](const RemotesChanged& e) {
    return e.users == std::set<std::int64_t>{b.ticket.user};
  });
  ASSERT_TRUE(both);

  Participant c(*server_, "carol", "c", clock_);
  c.connect();
  finish(c.transport->setMicEnabled(true));
  auto three = a.waitFor<RemotesChanged>(*both + 1, [&](const RemotesChanged& e) {
    return e.users == std::set<std::int64_t>{b.ticket.user, c.ticket.user};
  });
  ASSERT_TRUE(three);

  // Carol speaks: she is among the speakers while she does, and out of them once she stops.
  Player carol("mouth_c", *speech_);
  auto speaking = a.waitFor<SpeakersChanged>(*three + 1, [&](const SpeakersChanged& e) {
    return e.users.contains(c.ticket.user);
  });
  ASSERT_TRUE(speaking);
  EXPECT_TRUE(carol.waitDone(15000));
  auto quiet = a.waitFor<SpeakersChanged>(*speaking + 1, [&](const SpeakersChanged& e) {
    return !e.users.contains(c.ticket.user);
  });
  ASSERT_TRUE(quiet);

  finish(c.transport->disconnect());
  auto left = a.waitFor<RemotesChanged>(*quiet + 1, [&](const RemotesChanged& e) {
    return e.users == std::set<std::int64_t>{b.ticket.user};
  });
  ASSERT_TRUE(left);

  // A guest of the room server: heard at the volume of a user without settings, never named.
  const std::size_t before = a.events.size();
  auto joining = rtc::connect(a.ticket.url, testing::roomToken("voice-" + std::to_string(server_->channel()), "guest"), {});
  auto joined = joining.wait_for(std::chrono::seconds(10));
  ASSERT_TRUE(joined && std::holds_alternative<rtc::Joined>(*joined));
  auto& guest = std::get<rtc::Joined>(*joined);
  auto tone = std::make_shared<rtc::NativeAudioSource>();
  rtc::TrackPublishOptions options;
  options.source = static_cast<int>(rtc::TrackSource::microphone);
  auto published = guest.room->publishTrack(rtc::localAudioTrack("microphone", tone), options);
  ASSERT_TRUE(std::holds_alternative<rtc::LocalTrackPublication>(published));
  Recorder ear("ear_a.monitor");
  std::vector<std::int16_t> frame(960);
  for (int n = 0; n < 200; ++n) {
    for (int i = 0; i < 480; ++i)
      frame[2 * i] = frame[2 * i + 1] =
          static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * (n * 480 + i) / 48000.0));
    tone->captureFrame(frame);
    waitUntil([] { return false; }, 10);
  }
  EXPECT_GT(ear.loudestDb(0), kHeardDb);
  guest.room->close();
  waitUntil([] { return false; }, 500);
  for (std::size_t i = before; i < a.events.size(); ++i) {
    if (auto* r = std::get_if<RemotesChanged>(&a.events[i])) {
      EXPECT_EQ(r->users, std::set<std::int64_t>{b.ticket.user});
    }
  }

  finish(a.transport->disconnect());
  finish(b.transport->disconnect());
}

// 5 % of the packets lost on the way to the subscribers: speech still comes through, and the
// link figures carry the loss that neither a repair nor the redundant sound brought back, which
// is well under the path's.
TEST_F(TransportMedia, FivePercentLossStillCarriesSpeechAndTheLinkShowsIt) {
  Participant a(*server_, "alice", "a", clock_);
  Participant b(*server_, "bob", "b", clock_);
  a.connect();
  b.connect();
  finish(a.transport->setMicEnabled(true));
  server_->room("media", {{"drop", 0.05}});
  const std::size_t from = b.events.size();
  Recorder ear("ear_b.monitor");
  // Speech keeps coming for a link tick or two.
  double loudest = -200;
  std::optional<std::size_t> measured;
  for (int round = 0; round < 4 && !measured; ++round) {
    Player talk("mouth_a", *speech_);
    talk.waitDone(15000);
    measured = b.waitFor<FriendLinksChanged>(from, [&](const FriendLinksChanged& e) {
      return e.links.contains(a.ticket.user);
    }, 10);
  }
  loudest = ear.loudestDb(0);
  server_->room("media", {{"drop", 0}});
  EXPECT_GT(loudest, kHeardDb);
  ASSERT_TRUE(measured);
  const auto& link = std::get<FriendLinksChanged>(b.events[*measured]).links.at(a.ticket.user);
  EXPECT_GE(link.loss, 0.0);
  EXPECT_LT(link.loss, 5.0);

  finish(a.transport->disconnect());
  finish(b.transport->disconnect());
}

// The picture size a VP8 keyframe's own header gives (14 bits each, after the start code).
std::pair<int, int> vp8KeyframeSize(const rtc::RemoteVideoUnit& unit) {
  const auto d = unit.view();
  if (d.size() < 10 || d[3] != 0x9d || d[4] != 0x01 || d[5] != 0x2a) return {0, 0};
  return {(d[6] | d[7] << 8) & 0x3fff, (d[8] | d[9] << 8) & 0x3fff};
}

// Alice's test camera reaches Bob as VP8 while he wants cameras, in simulcast: three layers
// reach the room server, Bob gets the full one, and the quality his tile asks for takes him to
// the small layer and back, on both signalling paths.
TEST_F(TransportMedia, ATestCameraPublishesThreeLayersAndTheQualityAskedPicksTheOneReceived) {
  const auto room = "voice-" + std::to_string(server_->channel());
  const auto full = cameraCaptureOptions(std::nullopt);
  for (const bool v1 : {true, false}) {
    SCOPED_TRACE(v1 ? "/rtc/v1" : "/rtc");
    Participant a(*server_, "alice", "a", clock_);
    Participant b(*server_, "bob", "b", clock_);
    // Refused on /rtc/v1, the client joins on /rtc.
    server_->room("v1", {{"enabled", v1}});
    a.connect();
    b.connect();
    b.transport->setCamerasSubscribed(true);
    const std::size_t from = b.events.size();
    finish(a.transport->setCameraEnabled(true, std::string(kTestCameraId)));
    ASSERT_TRUE(a.waitFor<OwnCameraChanged>(0, [](const OwnCameraChanged& e) { return e.track != nullptr; }));

    auto shown = b.waitFor<CamerasChanged>(from, [&](const CamerasChanged& e) {
      auto it = e.cameras.find(a.ticket.user);
      return it != e.cameras.end() && it->second.track && !it->second.hidden;
    });
    ASSERT_TRUE(shown);
    auto track = std::get<CamerasChanged>(b.events[*shown]).cameras.at(a.ticket.user).track;
    // Waits for a keyframe of that size among the units Bob receives.
    const auto keyframeOf = [&](int width, int height) {
      std::optional<rtc::RemoteVideoUnit> seen;
      waitUntil([&] {
        while (auto u = track->nextUnit(std::chrono::milliseconds(0))) {
          if (u->keyframe && vp8KeyframeSize(*u) == std::pair{width, height}) seen = std::move(u);
        }
        return seen.has_value();
      }, 15000);
      return seen;
    };
    const auto bobsLayer = [&] {
      const auto layers = server_->room("layers", {{"room", room}});
      for (auto& [sid, got] : layers["subscribers"]["u" + std::to_string(b.ticket.user)].items())
        if (got["rid"].is_string()) return got["rid"].get<std::string>();
      return std::string();
    };

    // By default, the full size.
    const int fw = static_cast<int>(full.width), fh = static_cast<int>(full.height);
    auto unit = keyframeOf(fw, fh);
    ASSERT_TRUE(unit);
    EXPECT_EQ(unit->codec, base::EncodedVideoCodec::VP8);
    EXPECT_GT(unit->size(), 100u);
    EXPECT_EQ(bobsLayer(), "f");

    // The server sees three layers, each its own stream with packets.
    proto::Json published;
    waitUntil([&] {
      published = server_->room("layers", {{"room", room}})["published"];
      if (published.size() != 1) return false;
      for (auto& [sid, layers] : published.items()) {
        if (layers.size() != 3) return false;
        for (auto& l : layers)
          if (!l["packets"].is_number() || l["packets"].get<int>() == 0) return false;
      }
      return true;
    }, 10000);
    ASSERT_EQ(published.size(), 1u) << published.dump();
    const auto& layers = published.begin().value();
    ASSERT_EQ(layers.size(), 3u) << layers.dump();
    const struct { const char* rid; const char* quality; int div; } expected[] = {
        {"q", "LOW", 4}, {"h", "MEDIUM", 2}, {"f", "HIGH", 1}};
    std::set<std::uint32_t> ssrcs;
    for (const auto& e : expected) {
      auto it = std::find_if(layers.begin(), layers.end(), [&](const auto& l) { return l["rid"] == e.rid; });
      ASSERT_NE(it, layers.end()) << e.rid << " in " << layers.dump();
      EXPECT_EQ((*it)["quality"], e.quality) << e.rid;
      EXPECT_EQ((*it)["width"], fw / e.div) << e.rid;
      EXPECT_EQ((*it)["height"], fh / e.div) << e.rid;
      EXPECT_GT((*it)["packets"].get<int>(), 0) << e.rid;
      ssrcs.insert((*it)["ssrc"].get<std::uint32_t>());
    }
    EXPECT_EQ(ssrcs.size(), 3u) << layers.dump();

    // Bob's tile asks for the small picture: the room server hears of it and sends him the
    // quarter-size layer, from its keyframe on; asked for the big one, the full size is back.
    b.transport->setCameraQuality(a.ticket.user, CameraQuality::low);
    std::string asked;
    waitUntil([&] {
      auto settings = server_->room("track_settings", {{"room", room}});
      for (auto& [sid, s] : settings["u" + std::to_string(b.ticket.user)].items()) asked = s["quality"];
      return !asked.empty();
    }, 5000);
    EXPECT_EQ(asked, "LOW");
    EXPECT_TRUE(keyframeOf(fw / 4, fh / 4));
    EXPECT_EQ(bobsLayer(), "q");
    b.transport->setCameraQuality(a.ticket.user, CameraQuality::high);
    EXPECT_TRUE(keyframeOf(fw, fh));
    EXPECT_EQ(bobsLayer(), "f");

    // Hidden, the camera is no longer received.
    const std::size_t hiding = b.events.size();
    b.transport->setCameraHidden(a.ticket.user, true);
    EXPECT_TRUE(b.waitFor<CamerasChanged>(hiding, [&](const CamerasChanged& e) {
      auto it = e.cameras.find(a.ticket.user);
      return it != e.cameras.end() && !it->second.track && it->second.hidden;
    }));

    finish(a.transport->setCameraEnabled(false));
    EXPECT_TRUE(a.waitFor<OwnCameraChanged>(0, [](const OwnCameraChanged& e) { return e.track == nullptr; }));
    finish(a.transport->disconnect());
    finish(b.transport->disconnect());
  }
  server_->room("v1", {{"enabled", true}});
}

}  // namespace
}  // namespace orvel::voice
