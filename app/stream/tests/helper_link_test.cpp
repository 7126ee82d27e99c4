// The helper link over real child processes (the fake helper in its modes) with the app's clock
// faked: lines in order before the end, an output held open by a grandchild, a helper that
// ignores the end of its input, strict UTF-8, lines that are no message, and runOnce's limits.

#include "app/stream/helper_link.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include "app/stream/tests/stream_test_support.hpp"
#include "app/testing/run_task.hpp"
#include "proto/helper_lines.hpp"

namespace orvel::stream {
namespace {

using testing::FakeHelper;
using testing::LogTap;
using testing::settle;
using testing::waitFor;

// What the link's two callbacks heard. Tests hold it through a shared_ptr that both callbacks
// copy, so it lives as long as either the test or a callback that may still fire.
struct Heard {
  std::vector<proto::FromLive> messages;
  int gone = 0;
  // The number of messages when the helper was reported gone.
  std::size_t messagesAtGone = 0;
};

// Starts the fake helper and wraps it in a link whose callbacks write into `heard`. The start task
// is run to its end first, so the process exists when this returns. `command` picks the fake's
// behaviour and is also the prefix the log tests expect, as in "live stdout". The fake reads only
// its first argument, so the pid of 0 has no effect.
std::shared_ptr<HelperLink<proto::FromLive>> linkTo(FakeHelper& helper, platform::FakeClock& clock,
                                                    std::shared_ptr<Heard> heard,
                                                    std::string command = "live") {
  std::shared_ptr<HelperProcess> process =
      orvel::testing::run(helper.launcher(clock)->start({command, "--app-pid", "0"}));
  return HelperLink<proto::FromLive>::make(
      process, [heard](const proto::FromLive& m) { heard->messages.push_back(m); },
      [heard] {
        // Counted, not flagged, so that a second report of the end would show up as 2.
        ++heard->gone;
        heard->messagesAtGone = heard->messages.size();
      },
      clock);
}

// The fake writes two state lines and exits without reading anything, so its output and its exit
// arrive close together. The count taken inside the gone callback shows that both lines were
// delivered first, not merely that they arrived at some point.
TEST(HelperLink, BothLinesOfAHelperThatExitsAtOnceComeBeforeItsEnd) {
  platform::FakeClock clock;
  FakeHelper helper("two-lines-exit");
  auto heard = std::make_shared<Heard>();
  auto link = linkTo(helper, clock, heard);
  ASSERT_TRUE(waitFor([&] { return heard->gone == 1; }));
  EXPECT_EQ(heard->messagesAtGone, 2u);
  ASSERT_EQ(heard->messages.size(), 2u);
  EXPECT_EQ(std::get<proto::FromLiveState>(heard->messages[1]).state, proto::LiveState::live);
  EXPECT_EQ(link->process().exitCode(), 0);
  // Leaves room for a second report of the end, which must not come.
  settle(50);
  EXPECT_EQ(heard->gone, 1);
}

// The forked child inherits the helper's output and sleeps for 30 s, so the pipe does not reach
// its end although the helper itself has exited. The link therefore cannot wait for the end of
// output alone: it gives up one second after the exit, measured on the faked clock.
TEST(HelperLink, AnOutputHeldOpenByAGrandchildEndsTheLinkOneSecondAfterTheExit) {
  platform::FakeClock clock;
  FakeHelper helper("grandchild");
  auto heard = std::make_shared<Heard>();
  auto link = linkTo(helper, clock, heard);
  // The second is counted from the exit, so the exit must have been noticed before the clock is
  // moved.
  ASSERT_TRUE(waitFor([&] { return link->process().exitCode().has_value(); }));
  ASSERT_TRUE(waitFor([&] { return heard->messages.size() == 1; }));
  settle(100);
  EXPECT_EQ(heard->gone, 0) << "the output is still open";
  // 999 ms is one short of the limit, and the single millisecond below reaches it.
  clock.advance(platform::Millis(999));
  EXPECT_EQ(heard->gone, 0);
  clock.advance(platform::Millis(1));
  EXPECT_EQ(heard->gone, 1);

  // The grandchild is the test's to end.
  for (const auto& line : helper.input())
    if (line.rfind("grandchild ", 0) == 0) ::kill(std::stoi(line.substr(11)), SIGKILL);
}

// In this mode the fake ignores SIGTERM as well and keeps looping after its input ends, so nothing
// short of SIGKILL stops it.
TEST(HelperLink, AHelperThatIgnoresTheEndOfItsInputIsKilledAfterThreeSeconds) {
  LogTap log;
  platform::FakeClock clock;
  FakeHelper helper("ignore-eof");
  auto heard = std::make_shared<Heard>();
  auto link = linkTo(helper, clock, heard);
  ASSERT_TRUE(waitFor([&] { return heard->messages.size() == 1; }));
  // Left running on purpose: the test moves the clock while the close is still waiting for the
  // helper.
  auto closing = link->close();
  // The helper sees the end of its input and goes on.
  ASSERT_TRUE(waitFor([&] { return helper.received("EOF"); }));
  settle(100);
  EXPECT_FALSE(closing.isReady());
  // 2999 ms leaves the helper alive and the log silent; one more makes the 3000 at which it is
  // killed.
  clock.advance(platform::Millis(2999));
  settle(50);
  EXPECT_FALSE(closing.isReady());
  EXPECT_FALSE(log.hasPart("helper ignored stdin EOF"));
  clock.advance(platform::Millis(1));
  ASSERT_TRUE(waitFor([&] { return closing.isReady(); }));
  const std::string pid = std::to_string(link->process().pid());
  EXPECT_TRUE(log.has("WARNING stream.helper: helper ignored stdin EOF; killing pid " + pid));
  // A helper ended by a signal reports the negated signal number, which tells it apart from an
  // ordinary exit code.
  EXPECT_EQ(link->process().exitCode(), -SIGKILL);
  EXPECT_EQ(heard->gone, 0) << "a closed link says nothing of the end";
}

// The fake sends four lines: one with a raw 0xE9 byte, the same text properly escaped, an array,
// and an object with an unknown tag. Only the second and the fourth may become messages.
TEST(HelperLink, OutputThatIsNotUtf8IsLoggedAndNothingIsPassedOnWithReplacements) {
  LogTap log;
  platform::FakeClock clock;
  FakeHelper helper("bad-utf8");
  auto heard = std::make_shared<Heard>();
  auto link = linkTo(helper, clock, heard);
  ASSERT_TRUE(waitFor([&] { return heard->gone == 1; }));
  EXPECT_TRUE(log.has("FINE stream.helper: live stdout: Utf8Error"));
  // The good line of the same text comes through; the array is skipped; the unknown tag reaches
  // the listener as the unknown kind.
  ASSERT_EQ(heard->messages.size(), 2u);
  EXPECT_EQ(std::get<proto::FromLiveError>(heard->messages[0]).message, "caf\xC3\xA9");
  EXPECT_EQ(std::get<proto::FromLiveUnknown>(heard->messages[1]).tag, "pause");
  EXPECT_TRUE(log.has("FINE stream.helper: helper line not understood: NotAnObject"));
  // EF BF BD is U+FFFD, the replacement character. Finding it in the log would mean the bad byte
  // had been decoded leniently.
  for (const auto& line : log.lines())
    EXPECT_EQ(line.find("\xEF\xBF\xBD"), std::string::npos) << line;
  // The helper's error stream is logged line by line, CR LF and CR ending lines too.
  ASSERT_TRUE(waitFor([&] { return log.has("FINE stream.helper: live: line three"); }));
  EXPECT_TRUE(log.has("FINE stream.helper: live: line one"));
  EXPECT_TRUE(log.has("FINE stream.helper: live: line two"));
}

TEST(HelperLink, LinesGoOutOneEachAndAWriteToAGoneHelperIsOnlyLogged) {
  LogTap log;
  platform::FakeClock clock;
  FakeHelper helper("normal");
  auto heard = std::make_shared<Heard>();
  auto link = linkTo(helper, clock, heard);
  proto::ToLiveStart start;
  start.url = "ws://127.0.0.1:7880";
  start.token = "t";
  start.source = "w:42";
  start.quality = {.fps = 60, .maxKbps = 16000};
  start.codec = proto::VideoCodec::h264;
  start.encoder = proto::StreamEncoder::auto_;
  link->send(start);
  link->send(proto::ToLiveStop{});
  ASSERT_TRUE(waitFor([&] { return heard->gone == 1; }));
  const auto input = helper.input();
  ASSERT_GE(input.size(), 2u);
  // Compared as exact text, which pins the key order, the name max_kbps and the game_audio value
  // of false that the test never sets.
  EXPECT_EQ(
      input[0],
      R"({"t":"start","d":{"url":"ws://127.0.0.1:7880","token":"t","source":"w:42",)"
      R"("quality":{"fps":60,"max_kbps":16000},"codec":"h264","game_audio":false,"encoder":"auto"}})");
  EXPECT_EQ(input[1], R"({"t":"stop"})");
  // "starting" and "live" answer the start, and "ended" answers the stop.
  ASSERT_EQ(heard->messages.size(), 3u);
  EXPECT_EQ(std::get<proto::FromLiveState>(heard->messages[2]).reason, "stop");

  // The helper has already gone, so this write has no reader. It must end in a log line and not in
  // an exception.
  link->send(proto::ToLiveStop{});
  EXPECT_TRUE(log.hasPart("stdin write failed: "));
}

// A line past the limit on either output is dropped whole, and the lines after it come through.
TEST(HelperLink, AnOverlongOutputLineIsDroppedAndTheNextOneArrives) {
  LogTap log;
  platform::FakeClock clock;
  // The filler is 5 << 20 = 5242880 bytes, above the limit of 4194304, and it is sent on both
  // outputs.
  FakeHelper helper("long-line");
  auto heard = std::make_shared<Heard>();
  auto link = linkTo(helper, clock, heard);
  // Several megabytes pass through the pipes here, hence the longer wait.
  ASSERT_TRUE(waitFor([&] { return heard->gone == 1; }, 10000));
  ASSERT_EQ(heard->messages.size(), 1u);
  EXPECT_EQ(std::get<proto::FromLiveState>(heard->messages[0]).state, proto::LiveState::live);
  // An overlong line on stdout is a lost message and is logged as a warning; on stderr it is only
  // logged as FINE.
  EXPECT_EQ(log.count("WARNING stream.helper: live stdout: a line over 4194304 bytes was dropped"),
            1);
  ASSERT_TRUE(waitFor([&] { return log.has("FINE stream.helper: live: after the long one"); }));
  EXPECT_TRUE(log.has("FINE stream.helper: live stderr: a line over 4194304 bytes was dropped"));
  // The dropped text itself must not end up in the log, not even in part as a huge line.
  for (const auto& line : log.lines()) EXPECT_LT(line.size(), 4096u);
}

// A helper that stops reading: its queued input stops at the limit with one warning, and the
// close still ends it.
TEST(HelperLink, InputForAHelperThatDoesNotReadStopsAtTheLimit) {
  LogTap log;
  platform::FakeClock clock;
  FakeHelper helper("deaf");
  auto heard = std::make_shared<Heard>();
  auto link = linkTo(helper, clock, heard);
  ASSERT_TRUE(waitFor([&] { return heard->messages.size() == 1; }));
  // Twelve lines of 1 MiB are far more than a pipe holds, so nearly all of it has to queue on the
  // app's side.
  const std::string line(1 << 20, 'x');
  for (int i = 0; i < 12; ++i) link->process().send(line);
  // The byte count in the middle of the warning is not fixed, so only the text on either side of
  // it is matched.
  int warnings = 0;
  for (const auto& l : log.lines())
    if (l.rfind("WARNING stream.helper: live stdin: ", 0) == 0 &&
        l.find(" bytes not taken by the helper; dropping lines for it") != std::string::npos)
      ++warnings;
  EXPECT_EQ(warnings, 1) << "once, not for every line dropped";
  auto closing = link->close();
  // The fake never reads, so it never notices the end of its input, and the three-second kill is
  // what completes the close.
  clock.advance(platform::Millis(3000));
  ASSERT_TRUE(waitFor([&] { return closing.isReady(); }));
  EXPECT_EQ(link->process().exitCode(), -SIGKILL);
}

// At the end of its input the fake still writes an "ended" line and then exits with 0. The clock
// is never moved, so the close completes through that exit and not through the kill. Neither the
// line nor the exit may reach the listener.
TEST(HelperLink, AClosedLinkHearsNothingMore) {
  platform::FakeClock clock;
  FakeHelper helper("normal");
  auto heard = std::make_shared<Heard>();
  auto link = linkTo(helper, clock, heard);
  orvel::testing::run(link->close());
  EXPECT_EQ(link->process().exitCode(), 0);
  settle(50);
  EXPECT_EQ(heard->gone, 0);
  EXPECT_TRUE(heard->messages.empty()) << "its last state line came after the close";
}

// The answer comes back as the raw line without its newline; parsing it is left to the caller.
TEST(HelperRunOnce, GivesTheFirstLineAndLeavesNoProcess) {
  platform::FakeClock clock;
  FakeHelper helper("normal");
  const auto line = orvel::testing::run(helper.launcher(clock)->runOnce({"probe"}));
  EXPECT_EQ(line, R"({"encoders":["h264","av1"],"decoders":["h264","av1"],"x264":true})");
}

// The fake reads its input but never answers. The limit is ten seconds: 9999 ms is not enough, and
// one more is.
TEST(HelperRunOnce, ASilentHelperGivesNothingAfterTenSecondsAndIsClosed) {
  LogTap log;
  platform::FakeClock clock;
  FakeHelper helper("silent");
  auto running = helper.launcher(clock)->runOnce({"probe"});
  settle(100);
  clock.advance(platform::Millis(9999));
  EXPECT_FALSE(running.isReady());
  clock.advance(platform::Millis(1));
  ASSERT_TRUE(waitFor([&] { return running.isReady(); }));
  EXPECT_EQ(orvel::testing::run(std::move(running)), std::nullopt);
  EXPECT_TRUE(log.has("WARNING stream.helper: probe timed out"));
  // It ignores the end of its input too: the close kills it 3 s later.
  ASSERT_TRUE(waitFor([&] { return helper.received("EOF"); }));
  clock.advance(platform::Millis(3000));
  EXPECT_TRUE(waitFor([&] { return log.hasPart("helper ignored stdin EOF; killing pid"); }));
}

// An exit without a line gives the same empty result as a timeout, but it is not logged as a
// warning.
TEST(HelperRunOnce, AHelperThatExitsWithoutALineGivesNothingAndNoWarning) {
  LogTap log;
  platform::FakeClock clock;
  FakeHelper helper("exit");
  EXPECT_EQ(orvel::testing::run(helper.launcher(clock)->runOnce({"probe"})), std::nullopt);
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("WARNING"), std::string::npos) << line;
}

// The two ways to start a helper fail differently: runOnce logs the failure and gives nothing,
// while start throws HelperStartError for its caller to handle.
TEST(HelperRunOnce, AHelperThatCannotStartGivesNothing) {
  LogTap log;
  platform::FakeClock clock;
  ProcessHelperLauncher launcher("/nonexistent/orvel-stream", clock);
  EXPECT_EQ(orvel::testing::run(launcher.runOnce({"sources", "--app-pid", "1"})), std::nullopt);
  EXPECT_TRUE(log.hasPart("WARNING stream.helper: helper run failed: "));
  EXPECT_THROW(orvel::testing::run(launcher.start({"live"})), HelperStartError);
}

// The search goes by the file name orvel-stream in the given folder, so the fake is copied under
// that name into a temporary folder to be found.
TEST(HelperExe, IsFoundBesideTheExecutableByAbsolutePath) {
  const auto dir = FakeHelper::exe().parent_path();
  EXPECT_EQ(helperExe(dir), std::nullopt) << "the fake helper has another name";
  QTemporaryDir temp;
  const std::filesystem::path folder = temp.path().toStdString();
  std::filesystem::copy_file(FakeHelper::exe(), folder / "orvel-stream");
  const auto found = helperExe(folder);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->is_absolute());
  EXPECT_EQ(*found, folder / "orvel-stream");
}

}  // namespace
}  // namespace orvel::stream
