/*
 * Runs PermittedVoiceNotes over a counting inner recorder and a fake clock. The permission
 * question takes one fake second, so a test can act while it is open: it records, perhaps calls
 * finish or records again, then advances the clock to let the answer arrive. What counts is the
 * events heard and the calls that got through to the inner recorder.
 */
#include <gtest/gtest.h>

#include "app/native/voice_notes.hpp"
#include "app/platform/fake_clock.hpp"
#include "app/testing/run_task.hpp"

namespace orvel::native {
namespace {

using namespace std::chrono_literals;

struct FakeRecorder : VoiceNotes {
  int records = 0, finishes = 0, cancels = 0;
  Stream<NoteEvent> record(std::optional<std::string>) override {
    ++records;
    Stream<NoteEvent> s;
    // Pushed before anyone listens; the tests rely on Stream keeping it until listen is called.
    s.push(NoteLevel{-20});
    return s;
  }
  void finish() override { ++finishes; }
  void cancel() override { ++cancels; }
  QCoro::Task<DecodedClip> decode(Bytes) override { co_return DecodedClip{}; }
};

// Listens as a view would, and cancels when it goes.
struct Listened {
  std::vector<NoteEvent> events;
  bool ended = false;
  Stream<NoteEvent> stream;
  explicit Listened(Stream<NoteEvent> s) : stream(s) {
    // The callbacks hold this, so a Listened must stay where it was built.
    s.listen([this](NoteEvent e) { events.push_back(e); }, {}, [this] { ended = true; });
  }
  ~Listened() { stream.cancel(); }
};

class PermittedNotes : public ::testing::Test {
 protected:
  PermittedNotes() {
    orvel::testing::app();
  }
  platform::FakeClock clock_;
  bool allow_ = true;
  std::shared_ptr<FakeRecorder> inner_ = std::make_shared<FakeRecorder>();
  PermittedVoiceNotes notes_{inner_, [this]() -> QCoro::Task<bool> {
                               co_await clock_.sleep(1s);
                               // Read after the sleep, so a test can still set allow_ once record
                               // has been called.
                               co_return allow_;
                             }};
};

TEST_F(PermittedNotes, FinishWhileAskingMeansTheRecordingNeverStarts) {
  Listened heard(notes_.record(std::nullopt));
  notes_.finish();
  clock_.advance(1s);
  EXPECT_TRUE(heard.ended);
  EXPECT_TRUE(heard.events.empty());
  EXPECT_EQ(inner_->records, 0);
  EXPECT_EQ(inner_->finishes, 0);
}

TEST_F(PermittedNotes, OnlyTheLatestOfTwoQuickRecordsStarts) {
  Listened first(notes_.record(std::nullopt));
  Listened second(notes_.record(std::nullopt));
  // Both questions were asked at the same moment, so this one step answers both.
  clock_.advance(1s);
  EXPECT_TRUE(first.ended);
  EXPECT_TRUE(first.events.empty());
  EXPECT_EQ(inner_->records, 1);
  ASSERT_EQ(second.events.size(), 1u);
  EXPECT_EQ(second.events[0], NoteEvent{NoteLevel{-20}});
  notes_.finish();
  EXPECT_EQ(inner_->finishes, 1) << "passed on once the question is over";
}

TEST_F(PermittedNotes, ARefusalIsOneFailure) {
  allow_ = false;
  Listened heard(notes_.record(std::nullopt));
  clock_.advance(1s);
  ASSERT_EQ(heard.events.size(), 1u);
  EXPECT_EQ(heard.events[0], NoteEvent{NoteFailed{"Orvel may not use the microphone. Allow it in Android Settings, "
                                                  "Apps, Orvel, Permissions."}});
  EXPECT_TRUE(heard.ended);
}

}  // namespace
}  // namespace orvel::native
