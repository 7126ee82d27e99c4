// The voice session on the fake clock with a scripted transport, device lists, capture chain and
// key hook: the rejoin offer and the last-call record, volumes, sounds and the notice, the
// transport adapter's connect and tick, the device scripts with their log lines, the microphone
// gains, and the keys, send modes and shortcuts.

#include "app/voice/voice_session.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "app/log/logging.hpp"
#include "app/platform/fake_clock.hpp"
#include "app/testing/run_task.hpp"
#include "app/voice/audio_watch.hpp"
#include "app/voice/tests/mixer_builders.hpp"
#include "app/voice/tests/scripted_health.hpp"
#include "app/voice/tests/scripted_voice.hpp"

namespace orvel::voice {
namespace {

using proto::Json;
using sound::Cue;
using namespace testing;

// The fixture's settings name this server. Last calls and friend levels are stored with their
// server, so records under another address must not be used.
constexpr const char* kServer = "https://a.example";
constexpr std::int64_t kEpoch = 1'800'000'000'000;  // wall time when the fake clock reads 0

// Lets a test write a server message as JSON text and feed it to onServer().
proto::ServerMsg frame(const std::string& json) {
  return proto::readUnion<proto::ServerMsg>(proto::Json::parse(json));
}

class VoiceSessionTest : public ::testing::Test {
 protected:
  VoiceSessionTest() {
    orvel::testing::app();
    settings_.server = kServer;
    // The log is shared with the player, so a test can still read it after the session has
    // disposed of the player. The kept query asks for the deafened state just as the player would.
    kit_->cuePlayerFactory = [this](std::function<bool()> deafened) {
      deafenedQuery_ = std::move(deafened);
      cues_ = std::make_shared<CueLog>();
      return std::make_unique<RecordingCues>(cues_);
    };
    // The session owns the transport; media_ only observes it and must not be used once that
    // object is gone. The next open() that builds a transport points it at the new one.
    kit_->newTransport = [this] {
      auto media = std::make_unique<ScriptedMedia>();
      media_ = media.get();
      return media;
    };
    // The lists are copied when the object is created. To change devices during a session, a test
    // edits devices_->ins or outs and calls change(); editing ins_ alone does nothing to it.
    kit_->newDevices = [this] {
      auto devices = std::make_unique<ScriptedDevices>();
      devices_ = devices.get();
      devices_->ins = ins_;
      devices_->outs = outs_;
      return devices;
    };
    // Copies: QCoro moves from an lvalue given to co_return.
    kit_->defaultInput = [this]() -> QCoro::Task<std::optional<std::string>> {
      // Read at the time of the call, so a test can move the system default in the middle of a
      // session. An empty value plays a default that could not be read.
      co_return std::optional<std::string>(defaultMic_);
    };
    kit_->defaultOutput = [this]() -> QCoro::Task<std::optional<std::string>> {
      co_return std::optional<std::string>(defaultSpeaker_);
    };
    kit_->pttHook = hook_;
    // Warnings are collected from every logger, info lines just from "voice" and at exactly that
    // level. Subscribing before a session exists catches what its constructor logs too.
    logSub_ = log::subscribeRecords([this](const log::LogRecord& r) {
      if (r.level >= base::LogLevel::warn) warnings_.push_back(r.message);
      if (r.level == base::LogLevel::info && r.logger == "voice") infos_.push_back(r.message);
    });
  }
  ~VoiceSessionTest() override {
    // With DEBUG_VOICE set, a run prints the info lines and the transport calls. This has to come
    // before the reset below, because the session owns the transport behind media_.
    if (getenv("DEBUG_VOICE")) {
      for (auto& i : infos_) fprintf(stderr, "info: %s\n", i.c_str());
      if (media_) for (auto& c : media_->calls) fprintf(stderr, "call: %s\n", c.c_str());
    }
    // The session goes before the subscription, so what it logs on its way down still lands in the
    // vectors. The subscription must end here, as its callback uses members that are destroyed
    // after this body.
    session_.reset();
    log::unsubscribeRecords(logSub_);
  }

  // Moves with the fake clock, so advancing it also ages a last-call record.
  std::int64_t wallNow() const { return kEpoch + clock_.now().count(); }

  // May be called again in a test to play a restart: the new session starts from whatever the old
  // one left in settings_.
  VoiceSession& open() {
    // Without this, make_unique would build the new session, and repoint media_, devices_ and
    // cues_, while the old one was still alive.
    session_.reset();
    session_ = std::make_unique<VoiceSession>(
        VoiceSession::Deps{
            .channelName = [](std::int64_t id) { return id == 5 ? "Lounge" : "voice"; },
            .kit = kit_,
            .livekitUrl = [this] { return livekit_; },
            .myVoiceChannel = [] { return std::nullopt; },
            .userName = [](std::int64_t id) { return "user" + std::to_string(id); },
            .writeSettings =
                [this](settings::AppSettings s) {
                  settings_ = std::move(s);
                  ++writes_;
                },
            .send = [this](const proto::ClientMsg& m) { sent_.push_back(proto::toJson(m)); },
            .settings = [this] { return settings_; },
            .wallNow = [this] { return wallNow(); },
        },
        clock_);
    // Connected after construction, so signals from the constructor are not counted in notified_.
    QObject::connect(session_.get(), &VoiceSession::changed, [this] { ++notified_; });
    return *session_;
  }

  // Joins channel 5 and brings the room up.
  void connect(VoiceSession& voice) {
    ASSERT_TRUE(voice.join(5).isReady());
    voice.onServer(frame(R"({"t":"voice_token","d":{"channel_id":5,"room":"r","token":"t"}})"));
    media_->raise(TransportConnected{});
    ASSERT_EQ(voice.call().phase(), CallPhase::connected);
  }

  // Writes a record that is ms old by the fake wall clock. A negative age puts it in the future.
  void lastCallAgo(std::int64_t ms, std::int64_t channel = 5, std::string server = kServer) {
    settings_.lastCall = settings::LastCall{std::move(server), channel, wallNow() - ms};
  }

  // Static and with a session argument, so it can close whichever session a test holds. It expects
  // the close to finish without a clock step.
  static void closeNow(VoiceSession& session) { ASSERT_TRUE(session.close().isReady()); }

  // Compares the whole message, not a part of it.
  bool logged(const std::string& text) const {
    return std::find(infos_.begin(), infos_.end(), text) != infos_.end();
  }
  int loggedCount(const std::string& text) const {
    return static_cast<int>(std::count(infos_.begin(), infos_.end(), text));
  }

  platform::FakeClock clock_;
  settings::AppSettings settings_;
  std::shared_ptr<orvel::voice::VoiceKit> kit_ = std::make_shared<orvel::voice::VoiceKit>();
  std::shared_ptr<ScriptedHook> hook_ = std::make_shared<ScriptedHook>();
  // Asked for through Deps at use, so resetting it takes effect on the next join even in an open
  // session.
  std::optional<std::string> livekit_ = "ws://127.0.0.1:7880";
  std::vector<DeviceEntry> ins_ = {{"default", "Default"}, {"usb", "USB Mic"}, {"cam-mic", "Webcam"}};
  std::vector<DeviceEntry> outs_ = {{"default", "Default"}, {"phones", "Headphones"}};
  std::optional<std::string> defaultMic_ = "default";
  std::optional<std::string> defaultSpeaker_ = "default";
  std::shared_ptr<CueLog> cues_;
  std::function<bool()> deafenedQuery_;
  ScriptedMedia* media_ = nullptr;
  ScriptedDevices* devices_ = nullptr;
  std::unique_ptr<VoiceSession> session_;
  std::vector<proto::Json> sent_;
  std::vector<std::string> warnings_;
  std::vector<std::string> infos_;
  int writes_ = 0;
  int notified_ = 0;
  int logSub_ = 0;
};

// --- the last call and the rejoin offer ------------------------------------------------------

TEST_F(VoiceSessionTest, OfferLastsUntilTenMinutesAfterTheRecord) {
  // 540000 ms are nine minutes, which leaves 60000 of the ten: the offer stands after 59999 ms and
  // is gone one millisecond later.
  lastCallAgo(540000);
  auto& voice = open();
  EXPECT_EQ(voice.rejoinOffer(), 5);
  clock_.advance(platform::Millis(59999));
  EXPECT_EQ(voice.rejoinOffer(), 5);
  EXPECT_EQ(notified_, 0);
  clock_.advance(platform::Millis(1));
  EXPECT_EQ(voice.rejoinOffer(), std::nullopt);
  // The timer at the end of the offer raises the one notification; the check before showed none
  // while the offer stood.
  EXPECT_EQ(notified_, 1);
  EXPECT_TRUE(settings_.lastCall);  // the end of the offer forgets nothing
  EXPECT_EQ(clock_.pendingTimers(), 0u);
}

TEST_F(VoiceSessionTest, NoOfferForAnOldRecordOrAnotherServer) {
  // One millisecond past ten minutes, a fresh call on another server, and a record 5 ms in the
  // future.
  for (const auto& [ago, server] : std::vector<std::pair<std::int64_t, std::string>>{
           {600001, kServer}, {1000, "https://b.example"}, {-5, kServer}}) {
    lastCallAgo(ago, 5, server);
    auto& voice = open();
    EXPECT_EQ(voice.rejoinOffer(), std::nullopt) << ago << " " << server;
    // Where no offer is made, no timer for its end may be left running either.
    EXPECT_EQ(clock_.pendingTimers(), 0u);
  }
}

TEST_F(VoiceSessionTest, RejoinJoinsTheOfferAndTheCallKeepsItsRecordFresh) {
  lastCallAgo(120000);
  auto& voice = open();
  voice.rejoin();
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0],
            proto::Json::parse(R"({"t":"voice_join","d":{"channel_id":5,"admin_frames":true,
                                      "livekit":true}})"));
  EXPECT_EQ(voice.rejoinOffer(), std::nullopt);
  // Joining replaces the two minutes old record with one stamped now.
  EXPECT_EQ(settings_.lastCall, (settings::LastCall{kServer, 5, wallNow()}));
  voice.onServer(frame(R"({"t":"voice_token","d":{"channel_id":5,"room":"r","token":"t"}})"));
  media_->raise(TransportConnected{});
  // Taken after the join, which has itself written the record.
  const int afterJoin = writes_;

  clock_.advance(platform::Millis(55000));  // younger than a minute: kept as it is
  EXPECT_EQ(writes_, afterJoin);
  // 55000 + 5000 makes the record 60000 ms old, the first age at which the call stamps it again.
  clock_.advance(platform::Millis(5000));
  EXPECT_EQ(settings_.lastCall, (settings::LastCall{kServer, 5, kEpoch + 60000}));

  // Ending the call while the session stays open forgets it; the offer does not come back.
  EXPECT_TRUE(voice.leave().isReady());
  EXPECT_EQ(sent_.back(), proto::Json::parse(R"({"t":"voice_leave"})"));
  EXPECT_FALSE(settings_.lastCall);
  EXPECT_EQ(voice.rejoinOffer(), std::nullopt);
  // Leaving must stop the call's timers, or they would go on writing for a call that has ended.
  EXPECT_EQ(clock_.pendingTimers(), 0u);
}

// close() and leave() both send voice_leave but treat the record differently: close() keeps it so
// that the next start can offer the call, leave() forgets it.
TEST_F(VoiceSessionTest, ClosingDuringACallKeepsTheRecordForTheNextStart) {
  auto& voice = open();
  connect(voice);
  EXPECT_TRUE(voice.join(5).isReady());  // already in that channel: nothing more
  // Still the one voice_join from connect().
  EXPECT_EQ(sent_.size(), 1u);
  closeNow(voice);
  EXPECT_EQ(sent_.back(), proto::Json::parse(R"({"t":"voice_leave"})"));
  // The clock has not moved since the join, so the stamp is the epoch itself.
  EXPECT_EQ(settings_.lastCall, (settings::LastCall{kServer, 5, kEpoch}));
  EXPECT_EQ(cues_->disposed, 1);
  EXPECT_EQ(media_->calls.back(), "disconnect");

  // Closed: once only; no joins, volumes or cues afterwards.
  const int writes = writes_;
  closeNow(voice);
  EXPECT_TRUE(voice.join(6).isReady());
  voice.setVolume(3, 0.5);
  voice.playCue(Cue::message);
  // The voice_join and the voice_leave of the first close; the second close and the join to
  // channel 6 added none.
  EXPECT_EQ(sent_.size(), 2u);
  EXPECT_EQ(writes_, writes);
  EXPECT_EQ(cues_->disposed, 1);
  EXPECT_EQ(cues_->count(Cue::message), 0);
  EXPECT_EQ(clock_.pendingTimers(), 0u);

  // The next session offers that call.
  clock_.advance(platform::Millis(1000));
  // A second session over the same settings finds a record 1000 ms old.
  EXPECT_EQ(open().rejoinOffer(), 5);
}

TEST_F(VoiceSessionTest, DismissForgetsTheRecordOnlyWhenOffered) {
  auto& quiet = open();
  // With no offer there is nothing to forget, so the settings are not written.
  quiet.dismissRejoin();
  EXPECT_EQ(writes_, 0);

  lastCallAgo(1000);
  auto& voice = open();
  voice.dismissRejoin();
  EXPECT_EQ(voice.rejoinOffer(), std::nullopt);
  EXPECT_FALSE(settings_.lastCall);
  EXPECT_EQ(writes_, 1);
  EXPECT_EQ(clock_.pendingTimers(), 0u);
  // The dismissed offer is gone for rejoin() as well, so no voice_join is sent.
  voice.rejoin();
  EXPECT_TRUE(sent_.empty());
}

// --- the server's frames, volumes, sounds and the notice -------------------------------------

TEST_F(VoiceSessionTest, ServerEndsAJoiningCallWithItsSentence) {
  // A row gives a frame that reaches a call still joining, then the phase, notice and cues
  // expected after it.
  struct Case {
    std::string frame;
    CallPhase phase;
    std::optional<std::string> message;
    std::vector<Cue> cues;
  };
  // An error ends the join depending on its code: not_voice_channel does, rate_limited leaves it
  // waiting and shows nothing. A removed_by counts just for the channel being joined, so 5 ends
  // the call and 6 does not. The names in the notice come from Deps: id 3 gives "user3", channel 5
  // "Lounge".
  const std::vector<Case> cases = {
      {R"({"t":"error","d":{"code":"not_voice_channel","message":"That is not a voice channel."}})",
       CallPhase::idle, "That is not a voice channel.", {}},
      {R"({"t":"error","d":{"code":"rate_limited","message":"Slow down."}})", CallPhase::joining,
       std::nullopt, {}},
      {R"({"t":"removed_by","d":{"by":3,"channel_id":5}})", CallPhase::idle,
       "user3 removed you from Lounge.", {Cue::left}},
      {R"({"t":"removed_by","d":{"by":3,"channel_id":6}})", CallPhase::joining, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    // Drops what the round before wrote, such as its last-call record.
    settings_ = settings::AppSettings{};
    sent_.clear();
    auto& voice = open();
    EXPECT_TRUE(voice.join(5).isReady());
    voice.onServer(frame(c.frame));
    EXPECT_EQ(voice.call().phase(), c.phase) << c.frame;
    EXPECT_EQ(voice.notice(), c.message) << c.frame;
    EXPECT_EQ(cues_->played, c.cues) << c.frame;
    // The one message is the voice_join.
    EXPECT_EQ(sent_.size(), 1u) << "no leave for a call the server ended: " << c.frame;
  }
}

// Without an address for the media room the join finishes at once, leaves the call idle and tells
// the server nothing; the user sees the reason as a notice.
TEST_F(VoiceSessionTest, NoMediaRoomServerNoJoin) {
  livekit_.reset();
  auto& voice = open();
  EXPECT_TRUE(voice.join(5).isReady());
  EXPECT_TRUE(sent_.empty());
  EXPECT_EQ(voice.call().phase(), CallPhase::idle);
  EXPECT_EQ(voice.notice(), std::string(CallController::kNoLivekit));
}

TEST_F(VoiceSessionTest, VolumesAndSoundsAreClampedAndSavedWhenTheyChange) {
  // The group is off from the start, so the cue checks below do not depend on a setter.
  settings_.soundsOff = {settings::SoundGroup::mute};
  auto& voice = open();
  EXPECT_EQ(voice.volumeOf(7), 1.0);
  // NaN compares false with both bounds, so an ordinary clamp would let it through; it has to
  // become 1.0.
  voice.setVolume(7, std::nan(""));
  EXPECT_EQ(voice.volumeOf(7), 1.0);
  EXPECT_EQ(media_->volumes.at(7), 1.0);
  // 3 is cut to the upper bound 2.0, and the settings and the transport get the same value.
  voice.setVolume(8, 3);
  EXPECT_EQ(*settings_.friendVolume.get(8), 2.0);
  EXPECT_EQ(media_->volumes.at(8), 2.0);
  EXPECT_EQ(writes_, 2);  // saved also when unchanged

  // The value is clamped before it is compared: 1.5 becomes 1.0, which is already set, so nothing
  // is written.
  voice.setSoundsVolume(1.5);
  EXPECT_EQ(settings_.soundsVolume, 1.0);
  EXPECT_EQ(writes_, 2);  // already 1.0
  // Of the two equal calls the first writes and the second does not, which takes the count from 2
  // to 3.
  voice.setSoundsVolume(0.3);
  voice.setSoundsVolume(0.3);
  EXPECT_EQ(writes_, 3);
  EXPECT_EQ(cues_->volumes.back(), 0.3);

  voice.setSound(settings::SoundGroup::messages, true);  // already on
  EXPECT_EQ(writes_, 3);
  voice.setSound(settings::SoundGroup::messages, false);
  EXPECT_TRUE(settings_.soundsOff.contains(settings::SoundGroup::messages));

  // A preview plays even a switched-off group; its cues do not.
  voice.previewSound(settings::SoundGroup::mute);
  voice.playCue(Cue::muted);
  voice.playCue(Cue::unmuted);
  voice.playCue(Cue::message);
  voice.playCue(Cue::reconnected);
  // One muted from the preview, and reconnected, whose group is on. The muted and unmuted cues
  // fall to the mute group, and message to the group switched off just above.
  EXPECT_EQ(cues_->played, (std::vector<Cue>{Cue::muted, Cue::reconnected}));

  voice.setLevelVoices(false);
  EXPECT_FALSE(settings_.levelVoices);
  EXPECT_FALSE(media_->levelling);
}

// A dismissal holds for the sentence that was shown: the same one stays hidden when raised again,
// another one appears.
TEST_F(VoiceSessionTest, ADismissedNoticeComesBackOnlyForANewMessage) {
  auto& voice = open();
  voice.call().reportCameraProblem();
  EXPECT_EQ(voice.notice(), "Camera permission refused");
  voice.dismissNotice();
  EXPECT_EQ(voice.notice(), std::nullopt);
  voice.call().reportCameraProblem();  // the same sentence again
  EXPECT_EQ(voice.notice(), std::nullopt);
  // Joining without a media room address is a simple way to get a different sentence.
  livekit_.reset();
  EXPECT_TRUE(voice.join(5).isReady());
  EXPECT_EQ(voice.notice(), std::string(CallController::kNoLivekit));
}

// While deafened, the mute toggle does not add a mute on top; it lifts the deafening and leaves
// the microphone open.
TEST_F(VoiceSessionTest, TogglingMuteWhileDeafenedLeavesBothOff) {
  auto& voice = open();
  connect(voice);
  voice.toggleDeafen();
  EXPECT_TRUE(voice.call().deafened());
  // Asks through the function given to the cue player, which must follow the call's state.
  EXPECT_TRUE(deafenedQuery_());
  voice.toggleMute();
  EXPECT_FALSE(voice.call().muted());
  EXPECT_FALSE(voice.call().deafened());
}

TEST_F(VoiceSessionTest, VoiceProcessingIsAppliedOnlyWhenItChanges) {
  auto chain = std::make_shared<ScriptedChain>();
  kit_->captureChain = chain;
  auto& voice = open();
  // A baseline, since opening the session may already have configured the chain.
  const int configured = chain->configures;
  voice.setVoiceProcessing(settings_.voice);
  EXPECT_EQ(chain->configures, configured);
  EXPECT_EQ(writes_, 0);
  settings::VoiceProcessing off = settings_.voice;
  off.echoCancel = false;
  voice.setVoiceProcessing(off);
  // The change goes three ways: to the chain, to the transport's echo setting and into the saved
  // settings.
  EXPECT_EQ(chain->configures, configured + 1);
  // With a capture chain installed, switching echo cancellation off does reach the transport.
  EXPECT_FALSE(media_->echo);
  EXPECT_FALSE(settings_.voice.echoCancel);
}

// --- the transport adapter ------------------------------------------------------------------

TEST_F(VoiceSessionTest, ConnectBringsInVolumesLevelsAndEchoAndTheTickSavesLevels) {
  // Saved per-friend volume and levels; the connect has to bring both to the transport, which
  // starts without them.
  settings_.friendVolume.set(7, 0.5);
  settings_.voice.echoCancel = false;  // no capture chain: echo cancellation stays on
  settings_.friendLevels.set(kServer, {{7, settings::LevelMemory{4.0, -3.0}}});
  auto& voice = open();
  // Set to false after opening, so the true found later must come from the connect.
  media_->echo = false;
  connect(voice);
  EXPECT_EQ(media_->volumes.at(7), 0.5);
  EXPECT_EQ(media_->seeded.at(7), (settings::LevelMemory{4.0, -3.0}));
  EXPECT_TRUE(media_->echo);

  // Levels are saved only when one of them moved enough.
  media_->memory = {{7, settings::LevelMemory{4.2, -3.0}}};
  const int writes = writes_;
  clock_.advance(platform::Millis(5000));
  EXPECT_EQ(writes_, writes);
  // From 4.0 to 5.0 is enough, and the save takes in friend 8 too, who had no record before.
  media_->memory = {{7, settings::LevelMemory{5.0, -3.0}},
                    {8, settings::LevelMemory{-2.0, std::nullopt}}};
  clock_.advance(platform::Millis(5000));
  EXPECT_EQ(settings_.levelsFor(kServer).size(), 2u);
  EXPECT_EQ(*settings_.levelsFor(kServer).get(7), (settings::LevelMemory{5.0, -3.0}));
}

// The token makes the transport connect, and the refusal ends the call. Levels are still saved
// once, and no timer stays behind.
TEST_F(VoiceSessionTest, AFailedConnectStopsTheTickAfterOneLastRound) {
  auto chain = std::make_shared<ScriptedChain>();
  kit_->captureChain = chain;
  auto& voice = open();
  media_->connectFailure = "refused";
  // Nothing is stored for friend 7 yet, so finding this value in the settings proves that the last
  // round ran.
  media_->memory = {{7, settings::LevelMemory{6.0, std::nullopt}}};
  EXPECT_TRUE(voice.join(5).isReady());
  voice.onServer(frame(R"({"t":"voice_token","d":{"channel_id":5,"room":"r","token":"t"}})"));
  EXPECT_EQ(voice.call().phase(), CallPhase::idle);
  EXPECT_EQ(media_->calls.back(), "disconnect");
  EXPECT_EQ(*settings_.levelsFor(kServer).get(7), (settings::LevelMemory{6.0, std::nullopt}));
  EXPECT_EQ(clock_.pendingTimers(), 0u);
}

// --- devices --------------------------------------------------------------------------------

TEST_F(VoiceSessionTest, UnpluggingAndReplugingTheSavedMicrophone) {
  // The saved choice stays "usb" through the whole test; what changes is the device in use.
  settings_.inputDevice = "usb";
  auto& voice = open();
  ASSERT_TRUE(voice.refreshDevices().isReady());  // the settings page read the lists once
  connect(voice);
  // The call carries the address, the token, the microphone and the speaker. No speaker was
  // chosen, so the system default goes in.
  EXPECT_EQ(media_->count("connect ws://127.0.0.1:7880 t usb default"), 1);
  EXPECT_EQ(voice.currentMicrophone(), "usb");
  media_->calls.clear();

  // The list without "usb". The session falls back to the default but keeps the saved choice,
  // which is why it can return to it below.
  devices_->ins = {{"default", "Default"}, {"cam-mic", "Webcam"}};
  devices_->change();
  EXPECT_TRUE(logged("microphone gone, using the system default"));
  EXPECT_EQ(media_->calls, std::vector<std::string>{"input default"});
  // The label comes from the earlier read of the lists; without that read, the menu would have
  // just the id to show.
  EXPECT_EQ(voice.inputMenu().missingLabel, "USB Mic (not connected) \u2013 using system default");

  devices_->ins = ins_;
  devices_->change();
  EXPECT_TRUE(logged("saved microphone back, using it"));
  // The transport is told to switch back without any action by the user.
  EXPECT_EQ(media_->calls.back(), "input usb");
  EXPECT_EQ(voice.inputMenu().missingLabel, std::nullopt);
  clock_.advance(platform::Millis(1000));
  EXPECT_EQ(media_->count("input"), 2);  // the default seemed to move: nothing to look at again
}

TEST_F(VoiceSessionTest, AListChangeThatLeavesTheDefaultIsLookedAtOnceMore) {
  auto& voice = open();
  connect(voice);
  media_->calls.clear();
  // A new device appears, but neither the default nor the device in use changes, so there is
  // nothing to select.
  devices_->ins.push_back({"bt", "Headset"});
  // A baseline, because connecting may already have read the lists.
  const int reads = devices_->reads;
  devices_->change();
  EXPECT_EQ(devices_->reads, reads + 1);
  EXPECT_TRUE(media_->calls.empty());
  // The second look comes 500 ms after the change: not yet at 499, there one millisecond later.
  clock_.advance(platform::Millis(499));
  EXPECT_EQ(devices_->reads, reads + 1);
  clock_.advance(platform::Millis(1));
  EXPECT_EQ(devices_->reads, reads + 2);
  clock_.advance(platform::Millis(5000));
  EXPECT_EQ(devices_->reads, reads + 2);  // a recheck schedules no other

  // The system default changed meanwhile: followed.
  defaultMic_ = "bt";
  // The same device list as before, but the default now answers "bt". With no microphone saved,
  // the session goes along with it.
  devices_->change();
  EXPECT_TRUE(logged("system default microphone changed, using it"));
  EXPECT_EQ(media_->calls.back(), "input bt");
}

TEST_F(VoiceSessionTest, TheSameMicrophoneAtAnotherPlaceIsSelectedAgain) {
  settings_.inputDevice = "usb";
  auto& voice = open();
  connect(voice);
  media_->calls.clear();
  // "usb" keeps its id but moves from second to first place. Comparing ids alone would miss this,
  // so the session has to notice the position as well.
  devices_->ins = {{"usb", "USB Mic"}, {"default", "Default"}, {"cam-mic", "Webcam"}};
  devices_->change();
  EXPECT_TRUE(logged("microphone moved in the device list, selecting it again"));
  EXPECT_EQ(media_->calls, std::vector<std::string>{"input usb"});
}

TEST_F(VoiceSessionTest, AnUnreadDefaultKeepsTheCurrentDevice) {
  auto& voice = open();
  connect(voice);
  media_->calls.clear();
  // An unread default is not taken as a change: the session neither selects another device nor
  // falls back.
  defaultMic_.reset();
  devices_->change();
  EXPECT_TRUE(logged("default microphone not read, keeping the current device"));
  EXPECT_TRUE(media_->calls.empty());
  clock_.advance(platform::Millis(500));
  // One line from the change itself and one from the second look 500 ms later.
  EXPECT_EQ(loggedCount("default microphone not read, keeping the current device"), 2);
}

TEST_F(VoiceSessionTest, MenusAndChoices) {
  settings_.inputDevice = "gone";
  auto& voice = open();
  // The "not connected" text must wait until the lists are read, since before that nobody knows
  // whether the device is there.
  EXPECT_EQ(voice.inputMenu().missingLabel, "gone");  // no label known, lists not read
  ASSERT_TRUE(voice.refreshDevices().isReady());
  EXPECT_EQ(voice.inputMenu().devices, ins_);
  EXPECT_EQ(voice.inputMenu().missingLabel, "gone (not connected) \u2013 using system default");
  // No speaker is saved, so none can be missing.
  EXPECT_EQ(voice.outputMenu().missingLabel, std::nullopt);

  // Changes while idle only refresh the lists.
  devices_->ins.pop_back();
  devices_->change();
  EXPECT_EQ(voice.inputMenu().devices.size(), 2u);
  EXPECT_TRUE(media_->calls.empty());

  const int writes = writes_;
  // Choosing the saved device again neither writes nor reaches the transport, as the single call
  // checked below shows.
  ASSERT_TRUE(voice.setInputDevice("gone").isReady());  // already saved
  EXPECT_EQ(writes_, writes);
  ASSERT_TRUE(voice.setInputDevice("usb").isReady());
  EXPECT_EQ(settings_.inputDevice, "usb");
  EXPECT_EQ(voice.inputDeviceLabel(), "USB Mic");
  // The choice goes to the transport at once even with no call running.
  EXPECT_EQ(media_->calls, std::vector<std::string>{"input usb"});
  ASSERT_TRUE(voice.setOutputDevice(std::nullopt).isReady());
  ASSERT_TRUE(voice.setOutputDevice("phones").isReady());
  EXPECT_EQ(media_->calls.back(), "output phones");

  // A failing read keeps the lists and is logged.
  devices_->failing = true;
  ASSERT_TRUE(voice.refreshDevices().isReady());
  EXPECT_EQ(voice.inputMenu().devices.size(), 2u);
  // The log line names the type of the error.
  EXPECT_NE(std::find(warnings_.begin(), warnings_.end(), "device lists failed: runtime_error"),
            warnings_.end());
}

// Follows one gain through saving on the tick, saving on a change of microphone, and seeding from
// the record.
TEST_F(VoiceSessionTest, MicrophoneGainsAreRememberedPerMicrophoneInHalfDecibels) {
  auto chain = std::make_shared<ScriptedChain>();
  kit_->captureChain = chain;
  settings_.inputDevice = "usb";
  settings_.micGains.set("usb", 3.0);
  auto& voice = open();
  connect(voice);
  // The order counts: the chain is reset, gets this microphone's saved gain and has learning
  // switched off, and it learns again only once the microphone sends. Learning before the seed
  // would start from the wrong gain.
  EXPECT_EQ(chain->calls[0], "strong reset");
  EXPECT_EQ(chain->calls[1], "seed 3.000000");
  EXPECT_EQ(chain->calls[2], "learn off");
  EXPECT_EQ(chain->calls[3], "learn on");  // the microphone sends
  EXPECT_EQ(voice.call().levelled(), 0);    // AGC on and the chain installed

  // 3.4 is 0.4 dB from the saved 3.0 and is left alone; 3.5 is half a decibel away and is saved.
  chain->gainDb = 3.4;
  clock_.advance(platform::Millis(5000));
  EXPECT_EQ(*settings_.micGains.get("usb"), 3.0);
  chain->gainDb = 3.5;
  clock_.advance(platform::Millis(5000));
  EXPECT_EQ(*settings_.micGains.get("usb"), 3.5);

  // Another microphone: the old one's gain is kept, the new one starts from its own (none: 0).
  chain->gainDb = 4.25;
  ASSERT_TRUE(voice.setInputDevice("cam-mic").isReady());
  EXPECT_EQ(*settings_.micGains.get("usb"), 4.25);
  EXPECT_EQ(chain->calls.back(), "learn off");
  EXPECT_EQ(chain->gainDb, 0.0);

  // The level report: only after frames arrived, rounded and within ±24.
  chain->error = 30.4;
  clock_.advance(platform::Millis(5000));
  EXPECT_EQ(voice.call().levelled(), std::nullopt);
  // Frames have moved on since the last tick, which makes the chain's error count.
  chain->chainState.frames += 100;
  clock_.advance(platform::Millis(5000));
  EXPECT_EQ(voice.call().levelled(), 24);
}

// --- keys, send modes and shortcuts ----------------------------------------------------------

TEST_F(VoiceSessionTest, PushToTalkWithoutAKeyCapturesOneFirst) {
  auto& voice = open();
  // Holds the capture open until release(), so the session can be checked while it waits for a
  // key.
  Gate gate;
  hook_->captureGate = gate;
  voice.setMode(settings::PttMode::pushToTalk);
  EXPECT_TRUE(voice.capturing());
  EXPECT_EQ(settings_.pttMode, settings::PttMode::open);
  voice.setMode(settings::PttMode::open);  // ignored during a capture
  gate.release();               // ends without a key
  EXPECT_FALSE(voice.capturing());
  EXPECT_EQ(settings_.pttMode, settings::PttMode::open);
  EXPECT_FALSE(settings_.pttKey);

  // Without the gate the capture ends inside setMode(), so the result can be checked right after
  // the call.
  hook_->captureGate.reset();
  hook_->capturedKey = settings::HotKey::key(0x56);
  const int writes = writes_;
  voice.setMode(settings::PttMode::pushToTalk);
  EXPECT_EQ(writes_, writes + 1);  // key and mode together
  EXPECT_EQ(settings_.pttKey, settings::HotKey::key(0x56));
  EXPECT_EQ(settings_.pttMode, settings::PttMode::pushToTalk);
  // The running call takes over the mode as well, not just the settings.
  EXPECT_EQ(voice.call().mode(), settings::PttMode::pushToTalk);
  EXPECT_EQ(voice.pttKeyLabel(), "V");
}

// A saved voice activity mode survives a start without the chain: it reads as open there and takes
// effect again once a chain is installed.
TEST_F(VoiceSessionTest, VoiceActivityNeedsTheCaptureChain) {
  settings_.pttMode = settings::PttMode::voiceActivity;
  auto& voice = open();
  EXPECT_EQ(voice.sendMode(), settings::PttMode::open);
  voice.setMode(settings::PttMode::pushToMute);
  // Push to mute is refused without the chain, so the saved mode stays as it was.
  EXPECT_EQ(settings_.pttMode, settings::PttMode::voiceActivity);

  auto chain = std::make_shared<ScriptedChain>();
  kit_->captureChain = chain;
  // A new session over the same settings, now with a chain in the kit.
  auto& withChain = open();
  EXPECT_EQ(withChain.sendMode(), settings::PttMode::voiceActivity);
  // The saved mode switches the chain's gate on at the start, and choosing open switches it off.
  EXPECT_TRUE(chain->lastGate);
  withChain.setMode(settings::PttMode::open);
  EXPECT_FALSE(chain->lastGate);
}

// One combination serves one action, so assigning it elsewhere moves it. The bare push-to-talk key
// is refused, and the same key with Ctrl is accepted.
TEST_F(VoiceSessionTest, ShortcutsMoveBetweenActionsAndNeverTakeThePushToTalkKey) {
  settings_.pttKey = settings::HotKey::key(0x56);
  settings_.shortcuts.set(settings::ShortcutAction::deafen,
                          settings::Shortcut{settings::HotKey::key(0x4D), true, false, false});
  auto& voice = open();
  hook_->capturedShortcut = settings::Shortcut{settings::HotKey::key(0x4D), true, false, false};
  // No gate is set, so the capture is ready at once and its effects can be read directly.
  ASSERT_TRUE(voice.captureShortcut(settings::ShortcutAction::mute).isReady());
  EXPECT_EQ(voice.shortcutNotice(), "Ctrl+M moved from Deafen / undeafen.");
  EXPECT_FALSE(settings_.shortcuts.contains(settings::ShortcutAction::deafen));
  EXPECT_EQ(voice.shortcutLabel(settings::ShortcutAction::mute), "Ctrl+M");

  hook_->capturedShortcut = settings::Shortcut{settings::HotKey::key(0x56), false, false, false};
  ASSERT_TRUE(voice.captureShortcut(settings::ShortcutAction::leave).isReady());
  EXPECT_EQ(voice.shortcutNotice(), "V is your push-to-talk and push-to-mute key.");
  // After a refusal the action must not be left with a half-made entry.
  EXPECT_FALSE(settings_.shortcuts.contains(settings::ShortcutAction::leave));
  hook_->capturedShortcut = settings::Shortcut{settings::HotKey::key(0x56), true, false, false};
  ASSERT_TRUE(voice.captureShortcut(settings::ShortcutAction::leave).isReady());
  EXPECT_EQ(voice.shortcutLabel(settings::ShortcutAction::leave), "Ctrl+V");

  voice.clearShortcut(settings::ShortcutAction::leave);
  EXPECT_FALSE(settings_.shortcuts.contains(settings::ShortcutAction::leave));
  EXPECT_EQ(voice.shortcutNotice(), std::nullopt);

  voice.setPttReleaseMs(900);
  EXPECT_EQ(settings_.pttReleaseMs, 500);
  voice.setPttReleaseMs(-5);
  EXPECT_EQ(settings_.pttReleaseMs, 0);
  // The limited value reaches the running call controller too, not just the settings.
  EXPECT_EQ(voice.call().pttReleaseDelay(), platform::Millis(0));
}

// The health watch reads the kit's health access only while the call is connected, about the
// microphone the session chose, and goes with the call.
TEST_F(VoiceSessionTest, TheHealthWatchRunsOverTheKitsAccessWhileConnected) {
  // One object serves as both of the kit's health interfaces, so a change in its maps is seen
  // through either.
  auto health = std::make_shared<testing::ScriptedHealth>();
  // The map key must be the id of the chosen microphone, "usb", or the watch would find no
  // endpoint for it.
  health->capture["usb"] = native::EndpointHealth{.id = "usb", .name = "USB Mic", .volume = 1.0, .peak = 0.2};
  kit_->healthIo = health;
  kit_->healthAccess = health;
  settings_.inputDevice = "usb";
  auto& voice = open();
  ASSERT_TRUE(voice.join(5).isReady());
  // Joining is not enough: the watch is created when the transport reports the room as connected.
  EXPECT_EQ(voice.healthWatch(), nullptr) << "not before the room is up";
  voice.onServer(frame(R"({"t":"voice_token","d":{"channel_id":5,"room":"r","token":"t"}})"));
  media_->raise(TransportConnected{});
  ASSERT_EQ(voice.call().phase(), CallPhase::connected);
  ASSERT_NE(voice.healthWatch(), nullptr);
  EXPECT_TRUE(voice.healthWatch()->running());
  EXPECT_EQ(voice.currentMicrophone(), "usb");
  // Nothing is wrong with this microphone, so the watch just has to keep running over several
  // ticks.
  clock_.advance(HealthWatch::kTick * 3);
  EXPECT_TRUE(voice.healthWatch()->running());
  ASSERT_TRUE(voice.leave().isReady());
  // Leaving destroys the watch, so a pointer taken during the call must not be used after it.
  EXPECT_EQ(voice.healthWatch(), nullptr);
}

// A finding that ends reaches the controller's report sender as an "audio-health" report, with
// the notes of the call and the devices it was about.
TEST_F(VoiceSessionTest, AFindingThatEndsIsReportedAsAudioHealth) {
  auto health = std::make_shared<testing::ScriptedHealth>();
  health->capture["usb"] =
      native::EndpointHealth{.id = "usb", .name = "USB Mic", .muted = true, .volume = 1.0, .peak = 0.2};
  kit_->healthIo = health;
  kit_->healthAccess = health;
  settings_.inputDevice = "usb";
  auto& voice = open();
  std::vector<std::pair<diag::HealthOutcome, std::string>> reports;
  // Set before the call starts, so that no report can be missed.
  voice.onHealthReport = [&](const diag::HealthOutcome& outcome, const std::string& context) {
    reports.emplace_back(outcome, context);
  };
  connect(voice);
  // The muted microphone is found as soon as the call is up, before the clock moves.
  ASSERT_TRUE(voice.healthWatch()->line());
  EXPECT_EQ(voice.healthWatch()->line()->text, "The system has USB Mic muted.");
  // A finding that lasts shows as a line but is not reported until it ends.
  clock_.advance(HealthWatch::kTick * 2);
  EXPECT_TRUE(reports.empty());

  // Unmuted in the system: it went away by itself.
  health->capture["usb"].muted = false;
  // The third tick sees the microphone unmuted. Three ticks after the connect give the 3000 ms
  // checked below.
  clock_.advance(HealthWatch::kTick);
  ASSERT_EQ(reports.size(), 1u);
  const auto& [outcome, context] = reports[0];
  EXPECT_EQ(context, "audio-health");
  EXPECT_EQ(outcome.finding, "micMuted");
  EXPECT_EQ(outcome.key, std::nullopt);
  EXPECT_EQ(outcome.subjectLabel, "USB Mic");
  EXPECT_EQ(outcome.subjectId, "usb");
  EXPECT_EQ(outcome.ended, "went away by itself");
  EXPECT_EQ(outcome.lasted, platform::Millis(3000));
  // The speaker was not chosen, so the notes give the system default for it.
  EXPECT_EQ(outcome.context,
            (std::vector<std::string>{"mic id usb", "speaker id default", "output selection none"}));
  ASSERT_FALSE(outcome.trail.empty());
  EXPECT_EQ(outcome.trail.front(), "0s finding micMuted: The system has USB Mic muted.");
  EXPECT_EQ(outcome.trail.back(), "3s micMuted ended: went away by itself");
  // The key joins the finding and the id of its device.
  EXPECT_EQ(diag::healthReportKey(outcome), "micMuted|usb");

  // Muted again and still there when the call ends: one report more.
  health->capture["usb"].muted = true;
  // The finding is open again after this tick, and leave() has to close and report it before the
  // watch goes.
  clock_.advance(HealthWatch::kTick);
  ASSERT_TRUE(voice.leave().isReady());
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1].first.ended, "still there at the end");
}

// The app's mixer watch runs with the call and hands each second's mixer to the call's health
// watch, which knows the app's own sound by the watch's process id: the app playing into a quiet
// mix is no game cut; another program whose sound the mix does not carry is, and goes out as a
// report at once.
TEST_F(VoiceSessionTest, TheMixerWatchFeedsTheCallsHealthWatchWithTheAppsOwnProcess) {
  // Any number serves, as long as the loop and the app's own mixer session below use the same one.
  constexpr std::int64_t kOwn = 4242;
  // The reader captures this by reference, so assigning a new snapshot changes what the next read
  // returns.
  MixerSnapshot mixer;
  int reads = 0;
  auto loop = std::make_shared<AudioWatchLoop>(
      kOwn,
      MixerReader{.snapshot = [&]() -> QCoro::Task<MixerSnapshot> {
        ++reads;
        co_return MixerSnapshot(mixer);  // a copy: co_return moves
      }},
      clock_);
  kit_->audioWatch = loop;
  auto health = std::make_shared<testing::ScriptedHealth>();
  health->capture["usb"] = native::EndpointHealth{.id = "usb", .name = "USB Mic", .volume = 1.0, .peak = 0.2};
  health->playback["phones"] = native::EndpointHealth{.id = "phones", .name = "Headphones", .volume = 1.0};
  kit_->healthIo = health;
  kit_->healthAccess = health;
  // Both devices are named, so the health watch looks at "phones", the endpoint id used in the
  // mixer snapshots.
  settings_.inputDevice = "usb";
  settings_.outputDevice = "phones";
  auto& voice = open();
  std::vector<std::pair<diag::HealthOutcome, std::string>> reports;
  voice.onHealthReport = [&](const diag::HealthOutcome& outcome, const std::string& context) {
    reports.emplace_back(outcome, context);
  };
  // The loop is in the kit and the session is open, but reading must wait for a call.
  clock_.advance(platform::Millis(3000));
  EXPECT_EQ(reads, 0) << "no call, no mixer reads";

  // The app plays at -30 dB while the mix stands at -70 dB. For another program that would count
  // as a cut; here the process id marks it as the app's own sound.
  mixer = {endpoint("phones", -70, {session(kOwn, "Orvel", -30)})};
  connect(voice);
  EXPECT_TRUE(loop->running());
  // Longer than the six ticks that are enough for the game below, so the silence here is not just
  // a short wait.
  clock_.advance(HealthWatch::kTick * 8);
  EXPECT_FALSE(voice.healthWatch()->line());
  EXPECT_TRUE(reports.empty());

  // Process 42 has the same levels as the app, so the process id alone makes the difference.
  mixer = {endpoint("phones", -70, {session(kOwn, "Orvel", -30), session(42, "game.exe", -30)})};
  clock_.advance(HealthWatch::kTick * 6);
  ASSERT_TRUE(voice.healthWatch()->line());
  EXPECT_EQ(voice.healthWatch()->line()->text, "game.exe's sound was cut by the system during the call.");
  // Reported while the call goes on, unlike the muted microphone, whose report waits for the
  // finding to end.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].second, "audio-health");
  EXPECT_EQ(reports[0].first.finding, "gameCut");
  EXPECT_EQ(reports[0].first.subjectLabel, "game.exe");
  EXPECT_EQ(reports[0].first.subjectId, "phones");
  EXPECT_EQ(reports[0].first.ended, "cut by Windows");
  const auto& trail = reports[0].first.trail;
  // Matches the end of a trail line, so whatever stands before the endpoint's state is left open.
  EXPECT_TRUE(std::any_of(trail.begin(), trail.end(), [](const std::string& line) {
    return line.ends_with("  phones [console-default comm-default] master 100% mix -70.0 dB: Orvel#4242 (me) "
                          "active -30.0 dB vol 100%; game.exe#42 active -30.0 dB vol 100%");
  }));

  // The watch goes with the call; a new call's health watch is fed again.
  ASSERT_TRUE(voice.leave().isReady());
  // The loop belongs to the kit and outlives the call, so it has to be stopped, not just dropped.
  EXPECT_FALSE(loop->running());
  const int afterCall = reads;
  clock_.advance(platform::Millis(5000));
  EXPECT_EQ(reads, afterCall);
  // The cut was reported when it was found, so the end of the call does not report it again.
  EXPECT_EQ(reports.size(), 1u);
}

// The kit's camera lister names the cameras; a failing one keeps the microphones and speakers.
TEST_F(VoiceSessionTest, TheKitsCameraListerNamesTheCameras) {
  // Captured by reference, so one lister can first answer and later throw.
  bool failing = false;
  kit_->listCameras = [&failing]() -> QCoro::Task<std::vector<DeviceEntry>> {
    // Thrown inside the coroutine, so the error reaches the session where it awaits the list.
    if (failing) throw std::runtime_error("no cameras");
    co_return std::vector<DeviceEntry>{{"video0", "Webcam"}};
  };
  auto& voice = open();
  ASSERT_TRUE(voice.refreshDevices().isReady());
  EXPECT_EQ(voice.cameraMenu().devices, (std::vector<DeviceEntry>{{"video0", "Webcam"}}));
  failing = true;
  // Changes the microphones in the same refresh, which proves that the camera failure did not stop
  // the rest: two microphones are listed, and the one camera from before stays.
  devices_->ins.pop_back();
  ASSERT_TRUE(voice.refreshDevices().isReady());
  EXPECT_EQ(voice.inputMenu().devices.size(), 2u);
  EXPECT_EQ(voice.cameraMenu().devices.size(), 1u);
  EXPECT_NE(std::find(warnings_.begin(), warnings_.end(), "camera list failed: runtime_error"), warnings_.end());
}

// Follows the hook through a whole call: the watch starts on connect, drives transmitting and the
// shortcuts, pauses for a capture, fails, and is stopped on leaving.
TEST_F(VoiceSessionTest, TheKeyWatchRunsOnlyDuringACall) {
  settings_.pttKey = settings::HotKey::key(0x56);
  settings_.pttMode = settings::PttMode::pushToTalk;
  settings_.shortcuts.set(settings::ShortcutAction::mute,
                          settings::Shortcut{settings::HotKey::key(0x4D), true, false, false});
  settings_.shortcuts.set(settings::ShortcutAction::deafen,
                          settings::Shortcut{settings::HotKey::key(0x44), true, false, false});
  auto& voice = open();
  EXPECT_FALSE(voice.watchingKeys());
  connect(voice);
  EXPECT_EQ(hook_->watches, 1);
  EXPECT_EQ(hook_->watchedKey, settings::HotKey::key(0x56));
  // With push to talk the microphone starts off and waits for the key.
  EXPECT_EQ(media_->calls.back(), "mic off");

  // Held past the 150 ms tail.
  hook_->press(true);
  EXPECT_TRUE(voice.call().transmitting());
  hook_->press(false);
  // Letting go keeps the microphone open for the release delay: still sending after 149 ms, off at
  // 149 + 1 = 150.
  clock_.advance(platform::Millis(149));
  EXPECT_TRUE(voice.call().transmitting());
  clock_.advance(platform::Millis(1));
  EXPECT_FALSE(voice.call().transmitting());
  EXPECT_EQ(media_->calls.back(), "mic off");

  // Shortcuts: mute does nothing while deafened; deafen undeafens.
  hook_->shortcut(settings::ShortcutAction::deafen);
  EXPECT_TRUE(voice.call().deafened());
  // Differs from toggleMute(), which lifts both states when called while deafened.
  hook_->shortcut(settings::ShortcutAction::mute);
  EXPECT_FALSE(voice.call().muted());
  hook_->shortcut(settings::ShortcutAction::deafen);
  EXPECT_FALSE(voice.call().deafened());

  // Key events during a capture do not hold push-to-talk.
  Gate gate;
  hook_->captureGate = gate;
  // The gate keeps this capture pending, so the key press below falls in the middle of it.
  auto capture = voice.captureShortcut(settings::ShortcutAction::leave);
  hook_->press(true);
  EXPECT_FALSE(voice.call().pttHeld());
  gate.release();
  ASSERT_TRUE(capture.isReady());

  // A failing watch is remembered until the next key event.
  hook_->stream.fail(std::make_exception_ptr(native::PttHookFailure("hook lost")));
  // The session puts its own words before the text of the failure.
  EXPECT_EQ(voice.pttUnavailable(), "Push to talk is not available: hook lost");

  ASSERT_TRUE(voice.leave().isReady());
  EXPECT_FALSE(voice.watchingKeys());
  // One stop for the call, even though the watch had already failed.
  EXPECT_EQ(hook_->stops, 1);
}

}  // namespace
}  // namespace orvel::voice
