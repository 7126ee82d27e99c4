#include "app/log/logging.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "app/testing/run_task.hpp"
#include "base/log.hpp"

namespace orvel::log {
namespace {

namespace fs = std::filesystem;

using testing::app;
using testing::run;

std::string today() {
  return dailyLogName(std::chrono::year_month_day(
      std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now())));
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class Logging : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/orvel-logging-XXXXXX";
    dir_ = mkdtemp(pattern);
  }
  void TearDown() override {
    setDetailedSink(nullptr);
    closeLogging();
    fs::remove_all(dir_);
  }
  std::string fileText() {
    run(flushLogging());
    std::ifstream in(dir_ / "logs" / today());
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  fs::path dir_;
};

TEST_F(Logging, DailyFileNameAndLineShape) {
  initLogging(dir_);
  Logger("main").info("Orvel starting");
  const auto lines = linesOf(fileText());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::MatchesRegex(
                            R"(^[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3} INFO main: Orvel starting$)"));
  EXPECT_THAT(today(), ::testing::MatchesRegex(R"(^orvel-app-[0-9]{4}-[0-9]{2}-[0-9]{2}\.log$)"));
}

TEST_F(Logging, KeepsTheSevenNewestDailyFiles) {
  fs::create_directories(dir_ / "logs");
  for (int day = 1; day <= 8; ++day) {
    std::ofstream(dir_ / "logs" / ("orvel-app-2020-01-0" + std::to_string(day) + ".log"))
        << "old\n";
  }
  std::ofstream(dir_ / "logs" / "orvel-app-2019-01-01.log.1") << "kept\n";
  std::ofstream(dir_ / "logs" / "detailed.log") << "kept\n";
  initLogging(dir_);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_ / "logs"))
    names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  std::vector<std::string> expected{"detailed.log", "orvel-app-2019-01-01.log.1"};
  for (int day = 3; day <= 8; ++day)
    expected.push_back("orvel-app-2020-01-0" + std::to_string(day) + ".log");
  expected.push_back(today());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
}

TEST_F(Logging, TokenShapedRecordsReachNeitherOutput) {
  std::vector<std::string> detailed;
  setDetailedSink([&](const std::string& line) { detailed.push_back(line); });
  initLogging(dir_);
  const Logger net("net.ws");
  net.info("connecting with eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl now");
  net.warning("upload failed", "401 for token eyJabc.def.ghi");
  net.severe("crashed", "boom", "at eyJx.y.z");
  net.info("eyJ alone stays; eyJabc.def is only two parts");
  const auto text = fileText();
  EXPECT_EQ(text.find("eyJhbG"), std::string::npos);
  EXPECT_EQ(text.find("upload failed"), std::string::npos);
  EXPECT_EQ(text.find("crashed"), std::string::npos);
  EXPECT_NE(text.find("eyJ alone stays; eyJabc.def is only two parts"), std::string::npos);
  ASSERT_EQ(detailed.size(), 1u);
  EXPECT_THAT(detailed[0], ::testing::HasSubstr("INFO net.ws: eyJ alone stays"));
}

// A library's copy of the log hands its records, named loggers' and library events alike, to the
// relay, at the relay's levels; its own handlers see none of them.
TEST(LogRelay, RecordsAndLibraryEventsGoThroughTheRelayAtItsLevels) {
  static std::vector<LogRecord> relayed;
  relayed.clear();
  std::vector<std::string> local;
  const int sub = subscribeRecords([&](const LogRecord& r) { local.push_back(r.message); });
  relayLogTo({.loggable = [](LogLevel level,
                             std::string_view logger) { return level >= LogLevel::warn || logger == "voice.lk"; },
              .publish = [](const LogRecord& record) { relayed.push_back(record); }});
  Logger("media").info("not at the relay's level");
  Logger("media").warning("output not opened", "busy");
  Logger("voice.lk").fine("the relay takes this one's FINE");
  base::logEvent(base::LogLevel::warn, "orvel_rtc::room", "signal lost", {{"code", 1006}});
  relayLogTo({});
  Logger("media").warning("after the relay");
  unsubscribeRecords(sub);

  ASSERT_EQ(relayed.size(), 3u);
  EXPECT_EQ(relayed[0].logger, "media");
  EXPECT_EQ(relayed[0].message, "output not opened");
  EXPECT_EQ(relayed[0].error, "busy");
  EXPECT_EQ(relayed[1].logger, "voice.lk");
  EXPECT_EQ(relayed[1].level, LogLevel::debug);
  EXPECT_EQ(relayed[2].logger, "orvel_rtc.room");
  EXPECT_EQ(relayed[2].message, "signal lost code=1006");
  EXPECT_EQ(local, std::vector<std::string>{"after the relay"});
}

TEST(BearerShape, Table) {
  struct Case {
    const char* text;
    bool token;
  };
  const Case cases[] = {
      {"eyJa.b.c", true},    {"Bearer eyJhbGc-_1.e_y-J.s1g", true},
      {"xeyJa.b.c.d", true}, {"eyJ.b.c", false},
      {"eyJa..c", false},    {"eyJa.b.", false},
      {"eyJa.b", false},     {"eyja.b.c", false},
      {"eyJa b.c.d", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(hasBearerToken(c.text), c.token) << c.text;
}

TEST_F(Logging, FineGoesOnlyToTheDetailedSink) {
  initLogging(dir_);
  int built = 0;
  Logger("voice").fine([&] {
    ++built;
    return "not even made";
  });
  EXPECT_EQ(built, 0);

  std::vector<std::string> detailed;
  setDetailedSink([&](const std::string& line) { detailed.push_back(line); });
  Logger("voice").fine("fine one");
  Logger("voice").info("info one");
  // Held at INFO also while detailed logging is on.
  Logger("voice.pc").fine("candidate");
  ASSERT_EQ(detailed.size(), 2u);
  EXPECT_THAT(
      detailed[0],
      ::testing::MatchesRegex(
          R"(^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}Z FINE voice: fine one$)"));
  const auto lines = linesOf(fileText());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::EndsWith("INFO voice: info one"));
}

TEST_F(Logging, ChildLoggersTakeTheNearestLevel) {
  initLogging(dir_);
  const Logger parent("stream");
  parent.setLevel(LogLevel::warn);
  EXPECT_FALSE(Logger("stream.live").isLoggable(LogLevel::info));
  EXPECT_TRUE(Logger("stream.live").isLoggable(LogLevel::warn));
  EXPECT_TRUE(Logger("streams").isLoggable(LogLevel::info));
  parent.setLevel(std::nullopt);
  EXPECT_TRUE(Logger("stream.live").isLoggable(LogLevel::info));
}

TEST_F(Logging, ErrorAndStackTraceOnLinesOfTheirOwn) {
  initLogging(dir_);
  Logger("app").severe("frame failed", "StateError: bad", "#0 main (app.cpp:1)");
  const auto lines = linesOf(fileText());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], ::testing::EndsWith("SEVERE app: frame failed"));
  EXPECT_EQ(lines[1], "  StateError: bad");
  EXPECT_EQ(lines[2], "#0 main (app.cpp:1)");
}

TEST_F(Logging, LinesDuringAFlushFollowItInOrder) {
  initLogging(dir_);
  const Logger log("chat");
  log.info("before");
  app();
  auto flushing = flushLogging();  // starts at once and waits for the disk
  for (int i = 0; i < 5; ++i) log.info("during " + std::to_string(i));
  run(std::move(flushing));
  log.info("after");
  const auto lines = linesOf(fileText());
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_THAT(lines[0], ::testing::EndsWith("before"));
  for (int i = 0; i < 5; ++i)
    EXPECT_THAT(lines[1 + i], ::testing::EndsWith("during " + std::to_string(i)));
  EXPECT_THAT(lines[6], ::testing::EndsWith("after"));
}

TEST_F(Logging, TodayLogText) {
  const auto day = std::chrono::year_month_day(
      std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()));
  closeLogging();
  auto none = run(todayLogText());
  EXPECT_EQ(none.day, day);
  EXPECT_EQ(none.text, "");

  initLogging(dir_);
  Logger("app").info("hello");
  const auto log = run(todayLogText());
  EXPECT_EQ(log.day, day);
  EXPECT_THAT(log.text, ::testing::EndsWith("INFO app: hello\n"));
}

TEST_F(Logging, WithoutAFileTheConsoleSaysSoAndLoggingGoesOn) {
  std::ofstream(dir_ / "logs") << "a file where the folder should be";
  ::testing::internal::CaptureStderr();
  initLogging(dir_);
  const auto console = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(console, ::testing::StartsWith("orvel: log file unavailable, console only: "));
  std::vector<std::string> detailed;
  setDetailedSink([&](const std::string& line) { detailed.push_back(line); });
  Logger("app").info("still running");
  run(flushLogging());
  EXPECT_EQ(detailed.size(), 1u);
  EXPECT_EQ(run(todayLogText()).text, "");
}

// Nothing waits in the process for a flush: a crash or a killed process loses no line.
TEST_F(Logging, EachLineIsInTheFileAsSoonAsItIsLogged) {
  initLogging(dir_);
  const auto readNow = [&] {
    std::ifstream in(dir_ / "logs" / today());
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  };
  Logger("main").info("Orvel starting");
  EXPECT_THAT(readNow(), ::testing::EndsWith("INFO main: Orvel starting\n"));
  Logger("net.ws").warning("no ready within 10 s, retrying");
  EXPECT_THAT(readNow(), ::testing::EndsWith("WARNING net.ws: no ready within 10 s, retrying\n"));
}

// The room client and the helper's libraries log through the base interface; in the app their
// lines land in the daily file under a dotted logger name, with the app's levels applied.
TEST_F(Logging, LibraryEventsLandInTheDailyFileUnderTheirLoggerName) {
  initLogging(dir_);
  base::logEvent(base::LogLevel::warn, "orvel_rtc::room", "room connection lost; reconnecting",
                 {{"room", "media"}, {"why", "signal connection lost"}});
  base::logEvent(base::LogLevel::debug, "orvel_rtc::room", "candidate added", {});
  const auto lines = linesOf(fileText());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::EndsWith(
                            " WARNING orvel_rtc.room: room connection lost; reconnecting room=media "
                            "why=signal connection lost"));
}

// The logs hold chat text and server names.
TEST_F(Logging, TheFolderAndTheFileAreTheOwnersOnly) {
  const auto modeOf = [](const fs::path& path) {
    return static_cast<int>(fs::status(path).permissions() & fs::perms::mask);
  };
  for (const bool earlierRun : {false, true}) {
    fs::remove_all(dir_ / "logs");
    if (earlierRun) {
      fs::create_directories(dir_ / "logs");
      fs::permissions(dir_ / "logs", fs::perms(0755));
      std::ofstream(dir_ / "logs" / today()) << "old line\n";
      fs::permissions(dir_ / "logs" / today(), fs::perms(0644));
    }
    initLogging(dir_);
    Logger("app").info("hello");
    EXPECT_EQ(modeOf(dir_ / "logs"), 0700) << earlierRun;
    EXPECT_EQ(modeOf(dir_ / "logs" / today()), 0600) << earlierRun;
    EXPECT_THAT(fileText(), ::testing::EndsWith("INFO app: hello\n"));
    closeLogging();
  }
}

TEST(LogExcerpt, CutsAndEscapesOutsideText) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string logged;
  };
  const Case cases[] = {
      {"no_such_tag", 200, "no_such_tag"},
      {"", 200, ""},
      {std::string(10, 'z'), 4, "zzzz... (6 more bytes)"},
      {"two\nlines\r\tand\x1b", 200, "two\\nlines\\r\\tand\\x1b"},
      // Never half a character: "é" is two bytes.
      {"ab\xc3\xa9"
       "cd",
       3, "ab... (4 more bytes)"},
      {"ab\xc3\xa9"
       "cd",
       4, "ab\xc3\xa9... (2 more bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(logExcerpt(c.text, c.limit), c.logged) << c.text;
  EXPECT_EQ(logExcerpt(std::string(256 * 1024, 'x')).size(),
            kLogExcerptLimit + std::string("... (261944 more bytes)").size());
}

TEST(ErrorTypeName, WithoutNamespaces) {
  EXPECT_EQ(errorTypeName(std::runtime_error("x")), "runtime_error");
  EXPECT_EQ(errorTypeName(std::make_exception_ptr(std::out_of_range("x"))), "out_of_range");
}

}  // namespace
}  // namespace orvel::log
