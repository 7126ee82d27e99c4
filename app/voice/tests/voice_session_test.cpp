// The voice session on the fake clock: the rejoin offer and its end, the last-call record during
// and after a call, the cue gate, the microphone choice and the call's endings by the server.

#include "voice/voice_session.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "boot/logging.hpp"
#include "boot/tests/run_task.hpp"
#include "platform/fake_clock.hpp"

namespace orvel::voice {
namespace {

using proto::Json;

constexpr const char* kServer = "https://a.example";
constexpr std::int64_t kEpoch = 1'800'000'000'000;  // wall time when the fake clock reads 0

// What the outputs of a test were asked to do; it outlives the outputs.
struct CueLog {
  std::vector<sound::Cue> played;
  std::vector<double> volumes;
  int disposed = 0;
  bool disposeFails = false;
};

class RecordingCues : public sound::CueOutput {
 public:
  explicit RecordingCues(std::shared_ptr<CueLog> log) : log_(std::move(log)) {}
  void play(sound::Cue cue) override { log_->played.push_back(cue); }
  void setVolume(double volume) override { log_->volumes.push_back(volume); }
  void dispose() override {
    ++log_->disposed;
    if (log_->disposeFails) throw std::logic_error("already gone");
  }

 private:
  std::shared_ptr<CueLog> log_;
};

class VoiceSessionTest : public ::testing::Test {
 protected:
  VoiceSessionTest() {
    testing::app();
    settings_.server = kServer;
    kit_->cuePlayerFactory = [this](std::function<bool()> deafened) {
      deafenedQuery_ = std::move(deafened);
      cues_ = std::make_shared<CueLog>();
      return std::make_unique<RecordingCues>(cues_);
    };
    logSub_ = subscribeRecords([this](const LogRecord& r) {
      if (r.level >= LogLevel::warning) warnings_.push_back(r.message);
    });
  }
  ~VoiceSessionTest() override { unsubscribeRecords(logSub_); }

  std::int64_t wallNow() const { return kEpoch + clock_.now().count(); }

  VoiceSession& open() {
    session_ = std::make_unique<VoiceSession>(
        VoiceSession::Deps{
            .channelName = [](std::int64_t id) { return id == 5 ? "Lounge" : "voice"; },
            .kit = kit_,
            .livekitUrl = [this] { return livekit_; },
            .myVoiceChannel = [] { return std::nullopt; },
            .userName = [](std::int64_t id) { return "user" + std::to_string(id); },
            .writeSettings =
                [this](AppSettings s) {
                  settings_ = std::move(s);
                  ++writes_;
                },
            .send = [this](const proto::ClientMsg& m) { sent_.push_back(proto::toJson(m)); },
            .settings = [this] { return settings_; },
            .wallNow = [this] { return wallNow(); },
        },
        clock_);
    QObject::connect(session_.get(), &VoiceSession::changed, [this] { ++notified_; });
    return *session_;
  }

  void lastCallAgo(std::int64_t ms, std::int64_t channel = 5, std::string server = kServer) {
    settings_.lastCall = LastCall{std::move(server), channel, wallNow() - ms};
  }

  static void closeNow(VoiceSession& session) {
    auto closing = session.close();
    ASSERT_TRUE(closing.isReady());
  }

  FakeClock clock_;
  AppSettings settings_;
  std::shared_ptr<VoiceKit> kit_ = std::make_shared<VoiceKit>();
  std::optional<std::string> livekit_ = "ws://127.0.0.1:7880";
  std::shared_ptr<CueLog> cues_;
  std::function<bool()> deafenedQuery_;
  std::unique_ptr<VoiceSession> session_;
  std::vector<Json> sent_;
  std::vector<std::string> warnings_;
  int writes_ = 0;
  int notified_ = 0;
  int logSub_ = 0;
};

TEST_F(VoiceSessionTest, OfferLastsUntilTenMinutesAfterTheRecord) {
  lastCallAgo(540000);
  auto& voice = open();
  EXPECT_EQ(voice.rejoinOffer(), 5);
  clock_.advance(Millis(59999));
  EXPECT_EQ(voice.rejoinOffer(), 5);
  EXPECT_EQ(notified_, 0);
  clock_.advance(Millis(1));
  EXPECT_EQ(voice.rejoinOffer(), std::nullopt);
  EXPECT_EQ(notified_, 1);
  EXPECT_TRUE(settings_.lastCall);  // the end of the offer forgets nothing
  EXPECT_EQ(clock_.pendingTimers(), 0u);
}

TEST_F(VoiceSessionTest, NoOfferForAnOldRecordOrAnotherServer) {
  for (const auto& [ago, server] : std::vector<std::pair<std::int64_t, std::string>>{
           {600001, kServer}, {1000, "https://b.example"}, {-5, kServer}}) {
    lastCallAgo(ago, 5, server);
    auto& voice = open();
    EXPECT_EQ(voice.rejoinOffer(), std::nullopt) << ago << " " << server;
    EXPECT_EQ(clock_.pendingTimers(), 0u);
  }
}

TEST_F(VoiceSessionTest, RejoinJoinsTheOfferAndTheCallKeepsItsRecordFresh) {
  lastCallAgo(120000);
  auto& voice = open();
  voice.rejoin();
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0], Json::parse(R"({"t":"voice_join","d":{"channel_id":5,"admin_frames":true,
                                      "livekit":true}})"));
  EXPECT_EQ(voice.call().phase(), CallPhase::joining);
  EXPECT_EQ(voice.rejoinOffer(), std::nullopt);
  EXPECT_EQ(settings_.lastCall, (LastCall{kServer, 5, wallNow()}));
  const int afterJoin = writes_;

  clock_.advance(Millis(55000));  // younger than a minute: kept as it is
  EXPECT_EQ(writes_, afterJoin);
  clock_.advance(Millis(5000));
  EXPECT_EQ(settings_.lastCall, (LastCall{kServer, 5, kEpoch + 60000}));

  // Ending the call while the session stays open forgets it; the offer does not come back.
  EXPECT_TRUE(voice.leave().isReady());
  EXPECT_EQ(sent_.back(), Json::parse(R"({"t":"voice_leave"})"));
  EXPECT_EQ(voice.call().phase(), CallPhase::idle);
  EXPECT_FALSE(settings_.lastCall);
  EXPECT_EQ(voice.rejoinOffer(), std::nullopt);
  EXPECT_EQ(clock_.pendingTimers(), 0u);
  EXPECT_EQ(cues_->played, std::vector<sound::Cue>{sound::Cue::left});
}

TEST_F(VoiceSessionTest, ClosingDuringACallKeepsTheRecordForTheNextStart) {
  auto& voice = open();
  EXPECT_TRUE(voice.join(5).isReady());
  EXPECT_TRUE(voice.join(5).isReady());  // already joining that channel: nothing more
  EXPECT_EQ(sent_.size(), 1u);
  closeNow(voice);
  EXPECT_EQ(sent_.back(), Json::parse(R"({"t":"voice_leave"})"));
  EXPECT_EQ(settings_.lastCall, (LastCall{kServer, 5, kEpoch}));
  EXPECT_EQ(cues_->disposed, 1);

  // Closed: once only, and no joins or cues afterwards.
  closeNow(voice);
  EXPECT_TRUE(voice.join(6).isReady());
  voice.playCue(sound::Cue::message);
  EXPECT_EQ(sent_.size(), 2u);
  EXPECT_EQ(cues_->disposed, 1);
  EXPECT_TRUE(cues_->played.empty());
  EXPECT_EQ(clock_.pendingTimers(), 0u);

  // The next session offers that call.
  clock_.advance(Millis(1000));
  EXPECT_EQ(open().rejoinOffer(), 5);
}

TEST_F(VoiceSessionTest, DismissForgetsTheRecordOnlyWhenOffered) {
  auto& quiet = open();
  quiet.dismissRejoin();
  EXPECT_EQ(writes_, 0);

  lastCallAgo(1000);
  auto& voice = open();
  voice.dismissRejoin();
  EXPECT_EQ(voice.rejoinOffer(), std::nullopt);
  EXPECT_FALSE(settings_.lastCall);
  EXPECT_EQ(writes_, 1);
  EXPECT_EQ(clock_.pendingTimers(), 0u);
  voice.rejoin();
  EXPECT_TRUE(sent_.empty());
}

TEST_F(VoiceSessionTest, CuesPassTheSwitchesAtTheSettingsVolume) {
  settings_.soundsVolume = 0.4;
  settings_.soundsOff = {SoundGroup::friendJoins, SoundGroup::messages};
  auto& voice = open();
  ASSERT_TRUE(cues_);
  EXPECT_EQ(cues_->volumes, std::vector<double>{0.4});
  EXPECT_FALSE(deafenedQuery_());

  struct Case {
    sound::Cue cue;
    bool plays;
  };
  const std::vector<Case> cases = {
      {sound::Cue::friendJoined, false},
      {sound::Cue::voiceActivity, false},  // one group with friendJoined
      {sound::Cue::message, false},
      {sound::Cue::muted, true},
      {sound::Cue::reconnected, true},
  };
  for (const auto& c : cases) {
    cues_->played.clear();
    voice.playCue(c.cue);
    EXPECT_EQ(cues_->played.size(), c.plays ? 1u : 0u) << sound::cueName(c.cue);
  }

  settings_.soundsVolume = 0.8;
  voice.playCue(sound::Cue::muted);
  EXPECT_EQ(cues_->volumes, (std::vector<double>{0.4, 0.8}));

  // A dispose that fails is logged, never thrown.
  cues_->disposeFails = true;
  closeNow(voice);
  EXPECT_NE(std::find(warnings_.begin(), warnings_.end(), "cue player dispose failed: logic_error"),
            warnings_.end());
}

TEST_F(VoiceSessionTest, NoCuePlayerNoCues) {
  kit_->cuePlayerFactory = nullptr;
  auto& voice = open();
  voice.playCue(sound::Cue::message);
  closeNow(voice);
  EXPECT_TRUE(warnings_.empty());
}

TEST_F(VoiceSessionTest, InputDeviceSavedOnlyWhenItChanges) {
  settings_.inputDevice = "mic-1";
  auto& voice = open();
  EXPECT_EQ(voice.inputDeviceLabel(), std::nullopt);  // no label known yet
  voice.noteInputLabels({{"mic-1", "Desk microphone"}, {"mic-2", ""}});
  EXPECT_EQ(voice.inputDeviceLabel(), "Desk microphone");

  voice.setInputDevice("mic-1");
  EXPECT_EQ(writes_, 0);
  voice.setInputDevice(std::nullopt);
  EXPECT_EQ(settings_.inputDevice, std::nullopt);
  EXPECT_EQ(notified_, 1);
  EXPECT_EQ(voice.inputDeviceLabel(), std::nullopt);

  closeNow(voice);
  voice.setInputDevice("mic-2");
  EXPECT_EQ(writes_, 1);
}

proto::ServerMsg frame(const std::string& json) {
  return proto::readUnion<proto::ServerMsg>(Json::parse(json));
}

TEST_F(VoiceSessionTest, ServerEndsAJoiningCallWithItsSentence) {
  struct Case {
    std::string frame;
    CallPhase phase;
    std::optional<std::string> message;
    std::vector<sound::Cue> cues;
  };
  const std::vector<Case> cases = {
      {R"({"t":"error","d":{"code":"not_voice_channel","message":"That is not a voice channel."}})",
       CallPhase::idle,
       "That is not a voice channel.",
       {}},
      {R"({"t":"error","d":{"code":"rate_limited","message":"Slow down."}})",
       CallPhase::joining,
       std::nullopt,
       {}},
      {R"({"t":"removed_by","d":{"by":3,"channel_id":5}})",
       CallPhase::idle,
       "user3 removed you from Lounge.",
       {sound::Cue::left}},
      {R"({"t":"removed_by","d":{"by":3,"channel_id":6}})", CallPhase::joining, std::nullopt, {}},
      {R"({"t":"voice_token","d":{"channel_id":6,"room":"r","token":"t"}})",
       CallPhase::joining,
       std::nullopt,
       {}},
      {R"({"t":"voice_token","d":{"channel_id":5,"room":"r","token":"t"}})",
       CallPhase::connecting,
       std::nullopt,
       {}},
  };
  for (const auto& c : cases) {
    settings_ = AppSettings{};
    sent_.clear();
    auto& voice = open();
    EXPECT_TRUE(voice.join(5).isReady());
    voice.onServer(frame(c.frame));
    EXPECT_EQ(voice.call().phase(), c.phase) << c.frame;
    EXPECT_EQ(voice.call().message(), c.message) << c.frame;
    EXPECT_EQ(cues_->played, c.cues) << c.frame;
    EXPECT_EQ(sent_.size(), 1u) << "no leave for a call the server ended: " << c.frame;
  }
}

TEST_F(VoiceSessionTest, NoMediaRoomServerNoJoin) {
  livekit_.reset();
  auto& voice = open();
  EXPECT_TRUE(voice.join(5).isReady());
  EXPECT_TRUE(sent_.empty());
  EXPECT_EQ(voice.call().phase(), CallPhase::idle);
  EXPECT_EQ(voice.call().message(), std::string(CallController::kNoLivekit));
}

}  // namespace
}  // namespace orvel::voice
