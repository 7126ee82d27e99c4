// Lines through real pipes: cutting, trimming, skipping, the session queues, and the writer's
// order, flush and closed-output rules.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "helper/shell/ipc.hpp"

namespace orvel::helper::shell {
namespace {

using namespace std::chrono_literals;

// A pipe whose write end is filled with `input` and then closed.
int pipeWith(const std::string& input) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  // A pipe holds a limited number of bytes, so writing happens on a separate thread and a long
  // input cannot block the caller before it starts to read. The thread is detached and therefore
  // owns a copy of the input.
  std::thread([fd = fds[1], input] {
    std::size_t done = 0;
    while (done < input.size()) {
      const auto n = ::write(fd, input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }).detach();
  // The caller owns the reading end and has to close it.
  return fds[0];
}

std::vector<std::string> linesOf(const std::string& input) {
  const int fd = pipeWith(input);
  StdinLineReader reader(fd);
  std::vector<std::string> lines;
  while (reader.readLine() == StdinLineReader::Result::line) lines.push_back(reader.line());
  ::close(fd);
  return lines;
}

TEST(LineTransport, CutsAtLfKeepsLongLinesAndTheLastLineWithoutLf) {
  const std::string longLine(20000, 'x');
  // Lines keep their ending, CR included, and a blank line counts as a line. Only the last one may
  // come without an LF.
  EXPECT_EQ(linesOf("a\r\n" + longLine + "\n\nlast"),
            (std::vector<std::string>{"a\r\n", longLine + "\n", "\n", "last"}));
  // Empty input gives no line at all, not one empty line.
  EXPECT_TRUE(linesOf("").empty());
}

TEST(LineTransport, TrimsAsciiSpaceButNotVerticalTab) {
  // Space, tab, form feed, CR and LF go from both ends. Vertical tab stays, as the next check
  // shows.
  EXPECT_EQ(trimLine(" \t{\"t\":\"stop\"} \f\r\n"), "{\"t\":\"stop\"}");
  EXPECT_EQ(trimLine("\v{}\v"), "\v{}\v");
  EXPECT_EQ(trimLine(" \t \r\n"), "");
}

TEST(LineTransport, LiveReaderDeliversMessagesInOrderThenTheEnd) {
  const std::string input =
      "  {\"t\":\"codec\",\"d\":{\"codec\":\"av1\"}}  \r\n"
      " \t \n"
      "garbage\n"
      "{\"t\":\"game_audio\",\"d\":{\"on\":true}}\n"
      "{\"t\":\"stop\"}";  // no final LF
  auto [tx, rx] = base::makeChannel<LiveInput>();
  const int fd = pipeWith(input);
  // Runs to its end on this thread before anything is received, so the channel has to hold all the
  // items until the loop below takes them.
  liveStdinReader(std::move(tx), fd);
  ::close(fd);
  std::vector<LiveInput> got;
  while (auto item = rx.recvFor(1s)) got.push_back(std::move(*item));
  // Five lines give three messages: the blank one and the garbage leave no item behind. The fourth
  // item is the end marker.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], LiveInput{proto::ToLive{proto::ToLiveCodec{proto::VideoCodec::av1}}});
  EXPECT_EQ(got[1], LiveInput{proto::ToLive{proto::ToLiveGameAudio{true}}});
  EXPECT_EQ(got[2], LiveInput{proto::ToLive{proto::ToLiveStop{}}});
  EXPECT_EQ(got[3], LiveInput{InputEnded{}});
}

TEST(LineTransport, LiveReaderEndsWhenTheSessionIsGone) {
  auto [tx, rx] = base::makeChannel<LiveInput>();
  // With the receiver closed, the reader's first attempt to deliver a message fails.
  rx.close();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The write end stays open, so a reader that went on after the failed delivery would block in
  // its next read and the join below would hang.
  std::thread reader(
      [&, tx = std::move(tx)]() mutable { liveStdinReader(std::move(tx), fds[0]); });
  const std::string line = "{\"t\":\"stop\"}\n";
  ASSERT_EQ(::write(fds[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
  reader.join();  // ends on the first message without reading to the end of input
  ::close(fds[0]);
  ::close(fds[1]);
}

// Runs the watch reader over `input`: its first message and the commands after it.
std::pair<std::optional<FirstWatchMessage>, std::vector<WatchCommand>> readWatch(
    const std::string& input) {
  // The first message has a channel of its own, apart from the commands, because it is either the
  // hello or the reason to close.
  auto [firstTx, firstRx] = base::makeChannel<FirstWatchMessage>();
  auto [cmdTx, cmdRx] = base::makeChannel<WatchCommand>();
  const int fd = pipeWith(input);
  watchStdinReader(std::move(firstTx), std::move(cmdTx), fd);
  ::close(fd);
  auto first = firstRx.recvFor(1s);
  std::vector<WatchCommand> commands;
  while (auto c = cmdRx.recvFor(10ms)) commands.push_back(*c);
  return {std::move(first), std::move(commands)};
}

TEST(LineTransport, WatchReaderHandsOverTheHelloThenCommands) {
  const std::string hello =
      "{\"t\":\"hello\",\"d\":{\"url\":\"u\",\"token\":\"t\",\"streamer\":\"s\",\"title\":\"\","
      "\"fullscreen\":true,\"show_stats\":false,\"volume\":0.5}}\n";
  // The "show" ahead of the hello is dropped. The first valid hello goes to the first channel and
  // a later one becomes a Hello command, while the one with empty data is refused. The end of
  // input adds the closing Eof.
  const std::string input = "{\"t\":\"show\"}\n" + hello +
                            "{\"t\":\"prefs\",\"d\":{\"show_stats\":true,\"volume\":2}}\n"
                            "{\"t\":\"hello\",\"d\":{}}\n" +  // refused: no command at all
                            hello +
                            "{\"t\":\"ended\"}\n";
  const auto [first, commands] = readWatch(input);
  ASSERT_TRUE(first && std::holds_alternative<proto::ToWatchHello>(*first));
  EXPECT_TRUE(std::get<proto::ToWatchHello>(*first).fullscreen);
  // The volume of 2 comes through unchanged; the reader does not limit it.
  EXPECT_EQ(commands,
            (std::vector<WatchCommand>{watch_command::Prefs{true, 2.0f}, watch_command::Hello{},
                                       watch_command::Ended{}, watch_command::Eof{}}));
}

TEST(LineTransport, WatchStopOrEndBeforeHelloIsTheCloseReason) {
  for (const auto& [input, reason] :
       {std::pair<std::string, std::string>{"{\"t\":\"stop\"}\n{\"t\":\"show\"}\n", "stop"},
        {"{\"t\":\"ended\"}\n", "eof"},
        {"", "eof"}}) {
    const auto [first, commands] = readWatch(input);
    ASSERT_TRUE(first.has_value());
    // The string alternative holds the close reason. An "ended" line before the hello gives the
    // same "eof" as empty input.
    EXPECT_EQ(std::get<std::string>(*first), reason);
    EXPECT_TRUE(commands.empty()) << "nothing is read after a close reason";
  }
}

struct Writer {
  // Resetting this sender lets the writer loop end, provided that no copies of it are left.
  base::Sender<OutputItem> queue;
  std::thread thread;
  int readFd = -1;

  Writer() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    readFd = fds[0];
    auto [tx, rx] = base::makeChannel<OutputItem>();
    queue = std::move(tx);
    // The thread owns the write end and closes it after the loop, which gives whoever reads the
    // pipe its end of file.
    thread = std::thread([rx = std::move(rx), fd = fds[1]]() mutable {
      ipcWriterLoop(std::move(rx), fd);
      ::close(fd);
    });
  }
  ~Writer() {
    // The reset has to come before the join, or the loop would wait for more items. Output larger
    // than the pipe must have been drained or its reader closed by then, as the join waits for the
    // writer.
    queue.reset();
    thread.join();
    if (readFd >= 0) ::close(readFd);
  }
  // Everything written, once every sender is gone and the writer has ended.
  std::string readAll() {
    std::string out;
    // Reading starts before the join, since a writer stuck on a full pipe can finish only while
    // someone drains it.
    std::thread reader([&] {
      char buffer[4096];
      ssize_t n;
      while ((n = ::read(readFd, buffer, sizeof buffer)) > 0) {
        out.append(buffer, static_cast<std::size_t>(n));
      }
    });
    queue.reset();
    thread.join();
    // The destructor joins again, and joining a thread that is not joinable throws, so an empty
    // thread takes the place of the finished one.
    thread = std::thread([] {});
    reader.join();
    return out;
  }
};

TEST(LineTransport, WriterKeepsOrderAndEndsEachLineWithLf) {
  Writer writer;
  sendFromLive(writer.queue, proto::FromLiveState{proto::LiveState::starting, std::nullopt});
  EXPECT_TRUE(flushIpcOutput(writer.queue, 1s));
  // The line break inside the text is escaped as \n, so the message still takes up one line of
  // output.
  sendFromLive(writer.queue, proto::FromLiveError{"two\nlines"});
  sendFromLive(writer.queue, proto::FromLiveUnknown{"never"});  // does not serialise: dropped
  EXPECT_EQ(writer.readAll(),
            "{\"t\":\"state\",\"d\":{\"state\":\"starting\",\"reason\":null}}\n"
            "{\"t\":\"error\",\"d\":{\"message\":\"two\\nlines\"}}\n");
}

TEST(LineTransport, ManyProducersNeverInterleaveWithinALine) {
  Writer writer;
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&writer, p] {
      // Each producer sends through its own copy, which is gone when its thread ends. A copy left
      // over would keep the writer from ending in readAll.
      auto queue = writer.queue;
      for (int i = 0; i < 200; ++i) {
        sendFromLive(queue, proto::FromLiveError{std::string(500, static_cast<char>('a' + p)) +
                                                   std::to_string(i)});
      }
    });
  }
  // Nobody reads the pipe yet, so the sends must not wait for the output: 800 lines of more than
  // 500 bytes come to over 400000 bytes.
  for (auto& t : producers) t.join();
  const auto out = writer.readAll();
  std::size_t lines = 0;
  // The number expected next from each producer. The letter gives the index, so "ccc...7" belongs
  // to producer 2 and must follow its number 6.
  std::array<int, 4> next{};
  for (std::size_t start = 0; start < out.size();) {
    const auto end = out.find('\n', start);
    // A last line without an LF would fail here.
    ASSERT_NE(end, std::string::npos);
    const auto msg =
        proto::readUnion<proto::FromLive>(proto::Json::parse(out.substr(start, end - start)));
    const auto& text = std::get<proto::FromLiveError>(msg).message;
    const int p = text[0] - 'a';
    EXPECT_EQ(text,
              std::string(500, text[0]) + std::to_string(next[p]++));  // each producer in order
    ++lines;
    start = end + 1;
  }
  EXPECT_EQ(lines, 800u);
}

TEST(LineTransport, ClosedOutputDropsLinesAndFlushStillSucceeds) {
  // Without this, the first write to the closed pipe would end the whole test program. The setting
  // applies to the process and is not restored.
  std::signal(SIGPIPE, SIG_IGN);
  Writer writer;
  ::close(writer.readFd);
  // Keeps the destructor from closing a descriptor number that may be in use again by then.
  writer.readFd = -1;
  for (int i = 0; i < 3; ++i) sendFromLive(writer.queue, proto::FromLiveError{"lost"});
  EXPECT_TRUE(flushIpcOutput(writer.queue, 1s));
  // The second round comes after the writer has met the closed pipe, so it checks that the loop
  // still takes items and answers flushes.
  sendFromLive(writer.queue, proto::FromLiveError{"lost too"});
  EXPECT_TRUE(flushIpcOutput(writer.queue, 1s));
}

TEST(LineTransport, FlushTimesOutWhileTheOutputIsStalled) {
  Writer writer;
  // Asks for the real size of the pipe, as twice that amount cannot fit whatever the system's
  // setting is.
  const auto capacity = ::fcntl(writer.readFd, F_GETPIPE_SZ);
  // More than the pipe holds, and nobody reads: the writer waits inside its write.
  sendFromLive(writer.queue,
                 proto::FromLiveError{std::string(static_cast<std::size_t>(capacity) * 2, 'x')});
  EXPECT_FALSE(flushIpcOutput(writer.queue, 200ms));
  // Also needed for the clean-up: without a reader, the join in the destructor would never return.
  EXPECT_FALSE(writer.readAll().empty());  // reading lets it finish
}

TEST(LineTransport, FlushWithoutWriterFails) {
  auto [tx, rx] = base::makeChannel<OutputItem>();
  // Nobody is left to answer the flush, so it must report failure and not count an undelivered
  // request as done.
  rx.close();
  EXPECT_FALSE(flushIpcOutput(tx, 10ms));
}

}  // namespace
}  // namespace orvel::helper::shell
