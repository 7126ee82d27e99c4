// The transport's rules that need no room: the microphone's order, volumes, statistics windows,
// device picks, camera failures and the output record.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/platform/fake_clock.hpp"
#include "app/testing/run_task.hpp"
#include "app/voice/livekit_audio_devices.hpp"
#include "app/voice/livekit_transport.hpp"
#include "app/voice/transport_events.hpp"

namespace orvel::voice {
namespace {

using orvel::testing::run;

// An apply that records its calls, takes 50 ms of the fake clock when asked to, and may be
// told to fail.
struct Applies {
  // Each wish is noted before the sleep and before the failure, so an apply that throws is counted
  // too.
  std::vector<bool> calls;
  bool fail = false;
  platform::FakeClock* clock = nullptr;
  // The callable keeps a pointer to this object, so an Applies has to outlive the serializer that
  // uses it. The tests declare it first for that reason.
  MicSerializer::Apply apply() {
    return [this](bool on) -> QCoro::Task<> {
      calls.push_back(on);
      // With a clock the caller stays suspended here until the test advances it; with null the
      // apply runs straight through.
      if (clock) co_await clock->sleep(platform::Millis(50));
      if (fail) throw std::runtime_error("refused");
    };
  }
};

TEST(MicSerializer, QuickTogglesEndInTheLatestWishWithOneApplyPerChange) {
  platform::FakeClock clock;
  Applies applies;
  applies.clock = &clock;
  auto serializer = std::make_shared<MicSerializer>(applies.apply());
  // On, off, on while the first apply runs: the queued steps find the latest wish applied.
  auto first = serializer->request(true);
  auto second = serializer->request(false);
  auto third = serializer->request(true);
  // Fake time moves only here, so all three requests are already queued when the first apply ends.
  // The second and third then find "on" both wished and applied, and call nothing.
  clock.advance(platform::Millis(100));
  EXPECT_TRUE(first.isReady() && second.isReady() && third.isReady());
  EXPECT_EQ(applies.calls, std::vector<bool>{true});
  EXPECT_EQ(serializer->applied(), true);
  // Off, then on again while it applies: two applies, ending on.
  auto off = serializer->request(false);
  auto on = serializer->request(true);
  // The two applies run one after the other, 50 ms each, so 100 ms is just enough for both. The
  // "off" has already begun when "on" is asked for, so it can't be skipped.
  clock.advance(platform::Millis(100));
  EXPECT_TRUE(off.isReady() && on.isReady());
  // The list still holds the call from the first half: on, then off, then on.
  EXPECT_EQ(applies.calls, (std::vector<bool>{true, false, true}));
}

TEST(MicSerializer, AFailedApplyIsForgottenSoTheSameWishAppliesAgain) {
  Applies applies;
  applies.fail = true;
  auto serializer = std::make_shared<MicSerializer>(applies.apply());
  EXPECT_THROW(run(serializer->request(true)), std::runtime_error);
  // After a failure the applied state is unknown, not "off". If the old wish were kept, the next
  // request for "on" would look done and be skipped.
  EXPECT_FALSE(serializer->applied().has_value());
  applies.fail = false;
  run(serializer->request(true));
  EXPECT_EQ(applies.calls, (std::vector<bool>{true, true}));
  // A failure of one action does not block the next.
  EXPECT_THROW(run(serializer->exclusive([]() -> QCoro::Task<> {
                 throw std::logic_error("boom");
                 // Never reached, but it makes the lambda a coroutine, so the exception travels
                 // through the task and isn't thrown by the call itself.
                 co_return;
               })),
               std::logic_error);
  bool ran = false;
  run(serializer->exclusive([&]() -> QCoro::Task<> {
    ran = true;
    co_return;
  }));
  EXPECT_TRUE(ran);
}

TEST(PendingRestart, RunsOnceAndStaysOwedAfterAFailure) {
  PendingRestart restart;
  int runs = 0;
  auto ok = [&]() -> QCoro::Task<> {
    ++runs;
    co_return;
  };
  run(restart.run(ok));
  EXPECT_EQ(runs, 0);  // nothing owed
  restart.pending = true;
  // The debt is cleared only by a run that succeeds; this one throws, so the restart is still owed
  // below.
  EXPECT_THROW(run(restart.run([]() -> QCoro::Task<> {
                 throw std::runtime_error("device gone");
                 co_return;
               })),
               std::runtime_error);
  EXPECT_TRUE(restart.pending);
  run(restart.run(ok));
  run(restart.run(ok));
  // Of the three runs of `ok`, the first had nothing owed, the second paid the debt and the third
  // again found none.
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(restart.pending);
}

TEST(Volumes, ClampAndEffectiveVolume) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // NaN falls back to the neutral volume 1, while numbers are held within 0 to 2.
  EXPECT_EQ(clampVolume(nan), 1);
  EXPECT_EQ(clampVolume(3), 2);
  EXPECT_EQ(clampVolume(-1), 0);
  struct Case {
    bool playing;
    double gainDb;
    double volume;
    double expected;
  };
  // Gain in dB becomes a factor of 10^(dB/20), times the volume: -6.0206 dB gives 0.5. In the
  // first case 20 dB is a factor of 10, and times 2 would make 20, but the result is limited to
  // 10. A gain that isn't finite is ignored, leaving 1.5 or 1, and a stopped source gives 0.
  for (const auto& c : {Case{true, 20, 2, 10}, Case{false, 0, 1, 0}, Case{true, inf, 1.5, 1.5},
                        Case{true, nan, 1, 1}, Case{true, -6.0206, 1, 0.5}, Case{true, 0, nan, 1}}) {
    EXPECT_NEAR(effectiveVolume(c.playing, c.gainDb, c.volume), c.expected, 1e-3)
        << c.playing << " " << c.gainDb << " " << c.volume;
  }
}

rtc::RtcStat stat(std::string type, std::string id, std::map<std::string, double> numbers,
                  std::map<std::string, std::string> texts = {}) {
  rtc::RtcStat s;
  s.type = std::move(type);
  s.id = std::move(id);
  s.numbers = std::move(numbers);
  s.texts = std::move(texts);
  return s;
}

TEST(Statistics, WindowsLevelsTotalsAndCodecs) {
  // Equal durations: no level and nothing concealed.
  const RxCounters c{1, 2, 0, 96000};
  auto w = rxWindow(c, c);
  EXPECT_EQ(w.levelDb, -120);
  EXPECT_EQ(w.concealedPercent, 0);
  // 0.01 energy over 1 s: -20 dB; 480 of 48000 samples concealed: 1 %.
  w = rxWindow(std::nullopt, RxCounters{0.01, 1, 480, 48000});
  EXPECT_NEAR(w.levelDb, -20, 1e-9);
  EXPECT_NEAR(w.concealedPercent, 1, 1e-9);

  const std::vector<rtc::RtcStat> reports{
      stat("outbound-rtp", "o", {{"audioLevel", 0.9}}),
      stat("inbound-rtp", "i1", {{"totalSamplesDuration", 2}}, {{"codecId", "c1"}}),
      stat("inbound-rtp", "i2", {{"audioLevel", 0.25}, {"totalSamplesDuration", 3}, {"totalAudioEnergy", 0.5}}),
      stat("codec", "c1", {}, {{"mimeType", "audio/OPUS"}}),
  };
  // The outbound 0.9 comes first in the list but must not be taken for a received level.
  EXPECT_EQ(audioLevelOf(reports), 0.25);
  ASSERT_TRUE(audioTotals(reports));
  // The totals are those of i2 alone, not a sum with i1, which would give 5.
  EXPECT_EQ(audioTotals(reports)->duration, 3);
  EXPECT_EQ(audioTotals(reports)->energy, 0.5);
  // The inbound entry's codecId leads to the entry "c1", whose mimeType loses its "audio/" and is
  // put in lower case. The outbound entry has no codecId, hence "?".
  EXPECT_EQ(codecOf(reports, "inbound-rtp"), "opus");
  EXPECT_EQ(codecOf(reports, "outbound-rtp"), "?");
  // A missing level gives no value, so it can't be mistaken for silence.
  EXPECT_FALSE(audioLevelOf({stat("inbound-rtp", "x", {})}));
}

TEST(Devices, ListsAndPicks) {
  const std::vector<MediaDevice> all{
      {"default", "Default - Desk", DeviceKind::audioInput},
      {"", "Nameless", DeviceKind::audioInput},
      {"mic1", "Headset", DeviceKind::audioInput},
      {"mic2", "Headset", DeviceKind::audioInput},
      {"out1", "Speakers", DeviceKind::audioOutput},
  };
  const auto inputs = devicesOf(all, DeviceKind::audioInput);
  // An ASSERT, because the indexing below would read past the end of a shorter list.
  ASSERT_EQ(inputs.size(), 3u);  // the one without an id never reaches a menu
  EXPECT_EQ(inputs[1], (DeviceEntry{"mic1", "Headset"}));
  // Equal labels aren't merged; the id tells the two headsets apart.
  EXPECT_EQ(inputs[2], (DeviceEntry{"mic2", "Headset"}));
  EXPECT_EQ(devicesOf(all, DeviceKind::audioOutput).size(), 1u);

  // The flag says that a wished device is missing. No wish is never a miss, even with an empty
  // list.
  EXPECT_EQ(pickDevice(inputs, std::nullopt), (DevicePick{false, std::nullopt}));
  EXPECT_EQ(pickDevice(inputs, "mic2"), (DevicePick{false, "mic2"}));
  EXPECT_EQ(pickDevice(inputs, "MIC2"), (DevicePick{true, std::nullopt}));  // exact text
  EXPECT_EQ(pickDevice({}, "mic1"), (DevicePick{true, std::nullopt}));
  EXPECT_EQ(pickDevice({}, std::nullopt), (DevicePick{false, std::nullopt}));
}

TEST(Cameras, ProblemsSubscriptionsAndOptions) {
  struct Case {
    const char* text;
    CameraProblem problem;
  };
  // The first text also says "in use", yet the error name decides: refused wins over busy.
  for (const auto& c : {Case{"NotAllowedError: the camera is in use", CameraProblem::refused},
                        Case{"NotFoundError: Requested device not found", CameraProblem::notFound},
                        Case{"OverconstrainedError", CameraProblem::notFound},
                        Case{"the device is in use by another program", CameraProblem::busy},
                        Case{"TrackStartError: could not start", CameraProblem::busy},
                        Case{"", CameraProblem::failed},
                        Case{"something else", CameraProblem::failed}}) {
    EXPECT_EQ(cameraProblemOf(c.text), c.problem) << c.text;
  }
  EXPECT_STREQ(CameraUnavailable(CameraProblem::notAllowed).what(), "CameraUnavailable(notAllowed)");
  EXPECT_EQ(disconnectKindText(DisconnectKind::duplicateIdentity), "DisconnectKind.duplicateIdentity");

  CameraSubscriptions subs;
  // Hiding is remembered while unsubscribed, so 7 stays unwanted once the subscription starts.
  subs.hidden.insert(7);
  EXPECT_FALSE(subs.wants(7));
  EXPECT_FALSE(subs.wants(8));  // not subscribed at all
  subs.subscribed = true;
  EXPECT_FALSE(subs.wants(7));
  EXPECT_TRUE(subs.wants(8));
  subs.clear();
  subs.subscribed = true;
  // Clearing also emptied the hidden set, or 7 would still be refused.
  EXPECT_TRUE(subs.wants(7));

  const auto options = cameraCaptureOptions("/dev/video2");
  EXPECT_EQ(options.width, 1280u);
  EXPECT_EQ(options.height, 720u);
  EXPECT_EQ(options.maxBitrate, 1'700'000u);
  EXPECT_EQ(options.deviceId, "/dev/video2");
}

TEST(OutputSelection, JsonHasAllSixKeys) {
  OutputSelection ok{"after", "ok", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  // Compared as exact text, so key order counts, and an empty field is written as null, not left
  // out.
  EXPECT_EQ(outputSelectionJson(ok),
            R"({"when":"after","result":"ok","index":null,"moduleCount":null,"com":null,"error":null})");
  OutputSelection failed{"before", "failed", std::nullopt, std::nullopt, std::nullopt,
                         "PulseError No such entity"};
  EXPECT_EQ(outputSelectionJson(failed),
            R"({"when":"before","result":"failed","index":null,"moduleCount":null,"com":null,"error":"PulseError No such entity"})");
}

}  // namespace
}  // namespace orvel::voice
