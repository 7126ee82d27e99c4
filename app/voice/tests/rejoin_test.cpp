// The rejoin offer's window, the auto-rejoin mark, restarting with the mark, and media-room
// identities.

#include "app/voice/rejoin.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "app/log/logging.hpp"
#include "app/testing/run_task.hpp"

namespace orvel::voice {
namespace {

// Runs the pure rules over tables of cases, and runs restartAndRejoin against a recorder that
// plays both the save and the restart. The restart tests fix an order: the mark is saved first,
// then the restart is asked for, and a failed restart leads to a second save that clears the mark.
// Failures are scripted by throwing from either callback and are then read back from the saves,
// the restart count and the logged warnings.
constexpr const char* kServer = "https://a.example";

TEST(RejoinOffer, OnlyARecordOfThisServerWithinTenMinutes) {
  const std::int64_t at = 1'700'000'000'000;
  const settings::LastCall record{kServer, 7, at};
  struct Case {
    std::optional<settings::LastCall> record;
    std::string server;
    std::int64_t now;
    std::optional<std::int64_t> offer;
  };
  // Both ends of the window are inclusive: 600000 ms after the record still offers and one
  // millisecond more does not. The last row shows that a stored 0 is a real offer, so "no offer"
  // has to be nullopt and not zero.
  const std::vector<Case> cases = {
      {record, kServer, at, 7},
      {record, kServer, at + 600000, 7},
      {record, kServer, at + 600001, std::nullopt},
      {record, kServer, at - 1, std::nullopt},  // written in the future
      {record, "https://b.example", at + 1000, std::nullopt},
      {std::nullopt, kServer, at, std::nullopt},
      {settings::LastCall{kServer, 0, at}, kServer, at + 5, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rejoinOfferOf(c.record, c.server, c.now), c.offer) << c.now - at << " " << c.server;
  // The end is the last millisecond that still offers, matching the second row above.
  EXPECT_EQ(rejoinEndOf(record), at + 600000);
}

TEST(AutoRejoinStep, UsesUpTheMarkWithOrWithoutAnOffer) {
  settings::AppSettings plain;
  plain.autoRejoinGame = "game.exe";  // left over without the mark: not touched
  // An offer is available here, yet nothing rejoins: the flag decides, and a game name without it
  // counts for nothing.
  const auto untouched = autoRejoinStep(plain, true);
  EXPECT_FALSE(untouched.rejoin);
  EXPECT_FALSE(untouched.game);
  EXPECT_EQ(untouched.settings, plain);

  settings::AppSettings::With mark;
  mark.autoRejoin = true;
  mark.autoRejoinGame = "game.exe";
  const settings::AppSettings marked = plain.copyWith(mark);
  // The mark is cleared in both rounds, so it works for one start at most; the game name is handed
  // on only together with an offer.
  for (const bool offered : {true, false}) {
    const auto step = autoRejoinStep(marked, offered);
    EXPECT_EQ(step.rejoin, offered);
    EXPECT_EQ(step.game, offered ? std::optional<std::string>("game.exe") : std::nullopt);
    EXPECT_FALSE(step.settings.autoRejoin);
    EXPECT_FALSE(step.settings.autoRejoinGame);
  }
}

TEST(UserOfIdentity, WholeTextMustBeUAndDigits) {
  struct Case {
    std::string identity;
    std::optional<std::int64_t> user;
  };
  // The largest signed 64-bit value is the last one accepted, and one more yields nullopt instead
  // of wrapping. Signs, spaces and a trailing newline are refused, so a lenient number parser
  // alone would not pass.
  const std::vector<Case> cases = {
      {"u42", 42},
      {"u0", 0},
      {"u9223372036854775807", 9223372036854775807},
      {"u9223372036854775808", std::nullopt},  // past 64 bits
      {"u", std::nullopt},
      {"u-42", std::nullopt},
      {"x42", std::nullopt},
      {"42", std::nullopt},
      {"u42 ", std::nullopt},
      {" u42", std::nullopt},
      {"u42\n", std::nullopt},
      {"U42", std::nullopt},
      {"u+42", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(userOfIdentity(c.identity), c.user) << c.identity;
}

// Records the saves of restartAndRejoin; a save can be made to fail from a given call on.
struct Restart {
  std::vector<settings::AppSettings> saved;
  int failSavesFrom = -1;
  bool restartFails = false;
  int restarts = 0;
  std::vector<std::string> warnings;
  // Declared after the warnings it fills, so they exist before a record can arrive. The callback
  // holds this object's address, so a Restart has to stay where it was made until its destructor
  // unsubscribes.
  int sub = log::subscribeRecords([this](const log::LogRecord& r) {
    if (r.logger == "restart" && r.level == base::LogLevel::warn) warnings.push_back(r.message);
  });
  ~Restart() { log::unsubscribeRecords(sub); }

  QCoro::Task<> run(std::optional<std::string> game, settings::AppSettings settings) {
    auto task = restartAndRejoin(
        std::move(game),
        [this]() -> QCoro::Task<> {
          ++restarts;
          if (restartFails) throw std::runtime_error("no updater");
          co_return;
        },
        [this](settings::AppSettings s) -> QCoro::Task<> {
          // The index is taken before the push and the settings are stored before the throw, so a
          // failing save is recorded too. With failSavesFrom at 1, the first save (index 0) passes
          // and the second fails.
          const int index = static_cast<int>(saved.size());
          saved.push_back(std::move(s));
          if (failSavesFrom >= 0 && index >= failSavesFrom) throw std::runtime_error("disk full");
          co_return;
        },
        std::move(settings));
    co_await std::move(task);
  }
};

TEST(RestartAndRejoin, SavesTheMarkBeforeRestarting) {
  Restart r;
  testing::run(r.run("game.exe", settings::AppSettings{}));
  ASSERT_EQ(r.saved.size(), 1u);
  EXPECT_TRUE(r.saved[0].autoRejoin);
  EXPECT_EQ(r.saved[0].autoRejoinGame, "game.exe");
  EXPECT_EQ(r.restarts, 1);
  EXPECT_TRUE(r.warnings.empty());
}

TEST(RestartAndRejoin, FailedRestartClearsTheMarkAndThrowsOn) {
  struct Case {
    int failSavesFrom;
    std::vector<std::string> warnings;
  };
  // In the second row the save that clears the mark fails as well, which adds a warning but does
  // not replace the error thrown. The warnings carry the exception's type and not its text.
  const std::vector<Case> cases = {
      {-1, {"restart failed: runtime_error"}},
      {1, {"restart failed: runtime_error", "restart flag not cleared: runtime_error"}},
  };
  for (const auto& c : cases) {
    Restart r;
    r.restartFails = true;
    r.failSavesFrom = c.failSavesFrom;
    try {
      testing::run(r.run(std::nullopt, settings::AppSettings{}));
      ADD_FAILURE() << "the restart's failure must reach the caller";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "no updater");  // the restart's own error, not the save's
    }
    ASSERT_EQ(r.saved.size(), 2u);
    EXPECT_TRUE(r.saved[0].autoRejoin);
    EXPECT_FALSE(r.saved[1].autoRejoin);
    EXPECT_FALSE(r.saved[1].autoRejoinGame);
    EXPECT_EQ(r.warnings, c.warnings);
  }
}

TEST(RestartAndRejoin, FailedFirstSaveNeverRestarts) {
  Restart r;
  // With the very first save failing the mark is not stored, so a restart would come back without
  // knowing to rejoin; the error must come out before the restart is tried.
  r.failSavesFrom = 0;
  EXPECT_THROW(testing::run(r.run("g", settings::AppSettings{})), std::runtime_error);
  EXPECT_EQ(r.restarts, 0);
}

}  // namespace
}  // namespace orvel::voice
