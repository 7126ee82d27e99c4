/*
 * Checks the records of changes made to Windows sound settings: how they are shown, read, written
 * and removed from a list, and how a change is undone. For the undo, a test sets the present state
 * in a FakeHealth, runs changeHolds and undoChange with a record, and compares the result and the
 * writes the fake was asked for. The fake does not apply writes to its own state, so the tests set
 * each new state themselves.
 */
#include <gtest/gtest.h>

#include <map>

#include "app/settings/windows_change_undo.hpp"
#include "app/settings/tests/test_support.hpp"

namespace orvel::settings {
namespace {

using testing::run;

// A health access over a table of endpoints; records every write.
class FakeHealth : public HealthAccess {
 public:
  // Microphones are looked up here and speakers in render. An id that is missing from its table
  // stands for a device that is no longer there.
  std::map<std::string, settings::EndpointState> capture;
  std::map<std::string, settings::EndpointState> render;
  // No value means that no preference is set, which is a state of its own and not the same as 0.
  std::optional<std::int64_t> ducking;
  // Makes all three write methods throw while reads go on working, so an undo gets past its check
  // of the present state and fails at the write.
  bool writesFail = false;
  std::vector<std::string> writes;

  QCoro::Task<std::optional<settings::EndpointState>> endpoint(std::string id,
                                                               bool isCapture) override {
    auto& table = isCapture ? capture : render;
    const auto it = table.find(id);
    if (it == table.end()) co_return std::nullopt;
    co_return it->second;
  }
  QCoro::Task<> setMute(std::string id, bool muted) override {
    // Thrown before the write is recorded, so a failed write leaves no entry in the list. As this
    // is a coroutine, the error reaches the caller when the task is awaited.
    if (writesFail) throw std::runtime_error("the endpoint did not answer");
    writes.push_back("mute " + id + (muted ? " true" : " false"));
    co_return;
  }
  QCoro::Task<> setVolume(std::string id, double scalar) override {
    if (writesFail) throw std::runtime_error("the endpoint did not answer");
    // std::to_string gives six decimals, so 0.3 is recorded as 0.300000.
    writes.push_back("volume " + id + " " + std::to_string(scalar));
    co_return;
  }
  std::optional<std::int64_t> duckingPreference() override { return ducking; }
  QCoro::Task<> setDuckingPreference(std::optional<std::int64_t> value) override {
    if (writesFail) throw std::runtime_error("refused");
    writes.push_back("ducking " + (value ? std::to_string(*value) : std::string("none")));
    co_return;
  }
};

// Device and time default to values that suit most tests. Ducking belongs to no device, so its
// records pass std::nullopt; the label stays "USB Mic" for them too.
WindowsChange change(WindowsChangeKind kind, ChangeValue before, ChangeValue after,
                     std::optional<std::string> device = "mic-1", std::int64_t at = 1000) {
  return WindowsChange{kind, std::move(device), "USB Mic", before, after, at};
}

TEST(WindowsChange, DescribesValuesPerKind) {
  EXPECT_EQ(change(WindowsChangeKind::micVolume, 0.3, 0.75).describe(),
            "USB Mic: 30 % \u2192 75 %");
  EXPECT_EQ(change(WindowsChangeKind::micUnmute, true, false).describe(),
            "USB Mic: muted \u2192 on");
  EXPECT_EQ(change(WindowsChangeKind::ducking, std::monostate{}, std::int64_t{3}, std::nullopt)
                .describe(),
            "USB Mic: reduce by 80 % \u2192 do nothing");
  struct Case {
    WindowsChangeKind kind;
    ChangeValue value;
    std::string shown;
  };
  // A missing value is shown by kind: "?" for a volume, "on" for a mute switch and "reduce by 80
  // %" for ducking. The unknown ducking number 7 is shown like a missing one.
  const Case cases[] = {
      {WindowsChangeKind::speakerVolume, 0.45, "45 %"},
      {WindowsChangeKind::speakerVolume, 0.005, "1 %"},  // halves away from zero
      {WindowsChangeKind::speakerVolume, std::monostate{}, "?"},
      {WindowsChangeKind::speakerUnmute, std::monostate{}, "on"},
      {WindowsChangeKind::ducking, std::int64_t{0}, "mute other sounds"},
      {WindowsChangeKind::ducking, std::int64_t{1}, "reduce by 80 %"},
      {WindowsChangeKind::ducking, std::int64_t{2}, "reduce by 50 %"},
      {WindowsChangeKind::ducking, std::int64_t{7}, "reduce by 80 %"},
  };
  for (const auto& c : cases) EXPECT_EQ(showChangeValue(c.kind, c.value), c.shown);
}

TEST(WindowsChange, ReaderKeepsTheChangeAndDropsValuesOfTheWrongKind) {
  const auto read = [](const char* text) { return WindowsChange::fromJson(Json::parse(text)); };
  const auto volume =
      read(R"({"kind":"micVolume","device":"d","label":"Mic","before":"x","after":0.75,"at":5})");
  ASSERT_TRUE(volume);
  // A volume must be a number, so the text "x" becomes an empty value while the record survives.
  // Such a record can still be shown, but its undo fails.
  EXPECT_EQ(volume->before, ChangeValue{});
  EXPECT_EQ(volume->after, ChangeValue{0.75});
  const auto ducking =
      read(R"({"kind":"ducking","label":"Other sounds","before":1.5,"after":3,"at":5})");
  ASSERT_TRUE(ducking);
  // Ducking takes whole numbers only: 1.5 is dropped, and 3 is kept as an integer, not as a
  // floating-point number.
  EXPECT_EQ(ducking->before, ChangeValue{});
  EXPECT_EQ(ducking->after, ChangeValue{std::int64_t{3}});
  EXPECT_FALSE(ducking->device);
  // The whole record is refused if the kind is unknown, the label is missing, the time is not a
  // whole number, or the JSON is not an object.
  EXPECT_FALSE(read(R"({"kind":"micBoost","label":"Mic","at":5})"));
  EXPECT_FALSE(read(R"({"kind":"micVolume","at":5})"));
  EXPECT_FALSE(read(R"({"kind":"micVolume","label":"Mic","at":5.0})"));
  EXPECT_FALSE(read("[]"));

  const auto written = change(WindowsChangeKind::micUnmute, true, false).toJson().dump();
  EXPECT_EQ(
      written,
      R"({"kind":"micUnmute","device":"mic-1","label":"USB Mic","before":true,"after":false,"at":1000})");
  // A missing device is left out, but an empty before is written as null.
  EXPECT_EQ(change(WindowsChangeKind::ducking, std::monostate{}, std::int64_t{3}, std::nullopt)
                .toJson()
                .dump(),
            R"({"kind":"ducking","label":"USB Mic","before":null,"after":3,"at":1000})");
}

TEST(WindowsChange, VolumeUndoWithinTheTolerance) {
  FakeHealth health;
  const auto raised = change(WindowsChangeKind::micVolume, 0.3, 0.75);

  // The volume is 0.005 away from the recorded 0.75, close enough to count as still the same
  // change. The undo then writes the recorded 0.3.
  health.capture["mic-1"] = {false, 0.755};
  EXPECT_TRUE(run(changeHolds(raised, health)));
  EXPECT_EQ(run(undoChange(raised, health)), UndoResult::undone);
  EXPECT_EQ(health.writes, std::vector<std::string>{"volume mic-1 0.300000"});

  health.writes.clear();
  // Now it is 0.02 away, so someone has moved the volume since and the undo must leave it alone.
  health.capture["mic-1"] = {false, 0.77};
  EXPECT_FALSE(run(changeHolds(raised, health)));
  EXPECT_EQ(run(undoChange(raised, health)), UndoResult::changedSince);
  EXPECT_TRUE(health.writes.empty());
}

TEST(WindowsChange, UndoFailsWithoutWhatItNeeds) {
  FakeHealth health;
  health.capture["mic-1"] = {false, 0.75};
  // A "before" that was not a number in the file.
  EXPECT_EQ(run(undoChange(change(WindowsChangeKind::micVolume, std::monostate{}, 0.75), health)),
            UndoResult::failed);
  // The device was unplugged.
  const auto unplugged = change(WindowsChangeKind::micUnmute, true, false, "gone");
  // The change does not hold, yet the undo reports failed and not changedSince: with the device
  // gone there is no present state to compare.
  EXPECT_FALSE(run(changeHolds(unplugged, health)));
  EXPECT_EQ(run(undoChange(unplugged, health)), UndoResult::failed);
  EXPECT_EQ(
      run(undoChange(change(WindowsChangeKind::micUnmute, true, false, std::nullopt), health)),
      UndoResult::failed);
  // A write that does not answer.
  health.writesFail = true;
  // The endpoint is still unmuted, so the change holds and the undo gets as far as the write. The
  // exception must end up as a result and not reach the caller.
  EXPECT_EQ(run(undoChange(change(WindowsChangeKind::micUnmute, true, false), health)),
            UndoResult::failed);
  EXPECT_TRUE(health.writes.empty());
}

TEST(WindowsChange, UnmuteAndDuckingUndo) {
  FakeHealth health;
  // Only render has an entry, so a speaker change looked up among the microphones would find
  // nothing.
  health.render["spk"] = {false, 0.5};
  const auto unmuted = change(WindowsChangeKind::speakerUnmute, true, false, "spk");
  EXPECT_TRUE(run(changeHolds(unmuted, health)));
  EXPECT_EQ(run(undoChange(unmuted, health)), UndoResult::undone);
  // Muted again since the change, which is the state the undo would restore; it still reports
  // changedSince and writes nothing.
  health.render["spk"] = {true, 0.5};
  EXPECT_EQ(run(undoChange(unmuted, health)), UndoResult::changedSince);

  const auto ducking =
      change(WindowsChangeKind::ducking, std::monostate{}, std::int64_t{3}, std::nullopt);
  health.ducking = 3;
  EXPECT_TRUE(run(changeHolds(ducking, health)));
  EXPECT_EQ(run(undoChange(ducking, health)), UndoResult::undone);
  health.ducking = 1;
  EXPECT_EQ(run(undoChange(ducking, health)), UndoResult::changedSince);
  // Two of the four undos wrote. The empty before of the ducking change goes out as no value,
  // which removes the preference and does not store a number.
  EXPECT_EQ(health.writes, (std::vector<std::string>{"mute spk true", "ducking none"}));

  const auto fromNone =
      change(WindowsChangeKind::ducking, std::int64_t{1}, std::monostate{}, std::nullopt);
  health.ducking = std::nullopt;
  // An empty after matches a preference that is not set, so absence is compared like any other
  // value.
  EXPECT_TRUE(run(changeHolds(fromNone, health)));
}

TEST(WindowsChange, WithoutChangeRemovesEveryRecordOfTheSameIdentity) {
  const auto a = change(WindowsChangeKind::micVolume, 0.3, 0.75, "mic-1", 10);
  const auto twin = change(WindowsChangeKind::micVolume, 0.1, 0.9, "mic-2", 10);
  const auto other = change(WindowsChangeKind::micUnmute, true, false, "mic-1", 10);
  const auto later = change(WindowsChangeKind::micVolume, 0.3, 0.75, "mic-1", 11);
  // The identity is made of time and kind only. The twin has another device and other values but
  // shares both parts, so it goes together with a; the others differ in kind or in time and stay,
  // in their old order.
  EXPECT_EQ(a.identity(), "10|micVolume");
  const std::vector<WindowsChange> list{a, other, twin, later};
  EXPECT_EQ(withoutChange(list, a), (std::vector<WindowsChange>{other, later}));
  // The result is a new list, and the one passed in keeps its four records.
  EXPECT_EQ(list.size(), 4u);
  std::ostringstream out;
  out << UndoResult::changedSince;
  EXPECT_EQ(out.str(), "UndoResult.changedSince");
}

}  // namespace
}  // namespace orvel::settings
