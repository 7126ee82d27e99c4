/*
 * Runs the file-backed detailed log against a real temporary folder and checks what lands on disk:
 * batched writes, file mode, the size cap, rotation, tail reads and the saved offset. A fake clock
 * drives the write timer and the wall time is fixed, so the results do not depend on real time.
 * The last test uses the Qt clock and a second thread instead, to check that worker appends and
 * the loop's timer get along.
 */
#include "app/diag/detailed_log_store.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTemporaryDir>
#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "app/platform/fake_clock.hpp"
#include "app/platform/qt_clock.hpp"
#include "app/testing/run_task.hpp"

namespace orvel::diag {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Shows up as the time of the "log is full" line, which is compared byte for byte.
const system_clock::time_point kNow = sys_days{2026y / 12 / 17} + 10h;

// Binary mode keeps line feeds as they are on disk. A file that cannot be opened reads as "".
std::string fileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class StoreTest : public ::testing::Test {
 protected:
  // The "logs" folder does not exist at first, so the store has to create it; a test that seeds a
  // file makes it beforehand.
  fs::path folder() const { return fs::path(tmp_.path().toStdString()) / "logs"; }
  std::unique_ptr<FileDetailedLogStore> open() {
    return std::make_unique<FileDetailedLogStore>(folder(), clock_, [] { return kNow; });
  }

  QTemporaryDir tmp_;
  platform::FakeClock clock_;
};

TEST_F(StoreTest, LinesAreBatchedUntilASecondOr64KiB) {
  auto store = open();
  store->append("one");
  store->append("two");
  EXPECT_EQ(store->length(), 8);  // buffered bytes count
  EXPECT_EQ(fs::file_size(store->logFile()), 0u);
  clock_.advance(999ms);
  EXPECT_EQ(fs::file_size(store->logFile()), 0u);
  clock_.advance(1ms);
  EXPECT_EQ(fileText(store->logFile()), "one\ntwo\n");

  store->append(std::string(70000, 'x'));
  EXPECT_EQ(fs::file_size(store->logFile()), 8u + 70001u);  // at once, no timer
  EXPECT_EQ(clock_.pendingTimers(), 0u);
  // The second argument is an end offset, not a length: bytes 4 to 8 are "two\n", and the long
  // line after them stays out.
  EXPECT_EQ(store->read(4, 8), "two\n");
}

// Every record of the app goes in: other users of the machine do not read it.
TEST_F(StoreTest, TheLogIsItsOwnersOnly) {
  const auto modeOf = [](const fs::path& path) {
    return static_cast<int>(fs::status(path).permissions() & fs::perms::mask);
  };
  EXPECT_EQ(modeOf(open()->logFile()), 0600);
  fs::permissions(folder() / "detailed.log", fs::perms(0644));
  // Opening again must tighten the mode of a file that already exists, not just set it on
  // creation.
  EXPECT_EQ(modeOf(open()->logFile()), 0600) << "an earlier run's file";
}

TEST_F(StoreTest, TheAppendThatCrossesTheCapWritesTheFullLineOnce) {
  fs::create_directories(folder());
  const fs::path log = folder() / "detailed.log";
  { std::ofstream(log) << ""; }
  // Grows the empty file to ten bytes short of the cap without writing the contents.
  ASSERT_EQ(::truncate(log.c_str(), FileDetailedLogStore::kCap - 10), 0);
  auto store = open();
  store->append("1234");  // 5 bytes: still under the cap
  store->append("this line crosses the cap");
  store->append("dropped");
  store->flush();
  const std::string full =
      "2026-12-17T10:00:00.000Z WARNING diag: the detailed log is full; nothing more is kept until "
      "it is sent\n";
  // From cap - 10, "1234\n" leads to cap - 5. The crossing line would add 26 bytes; it is left out
  // and the full line takes its place, so the file may end past the cap. "dropped" adds neither
  // itself nor a second full line.
  EXPECT_EQ(store->length(),
            FileDetailedLogStore::kCap - 5 + static_cast<std::int64_t>(full.size()));
  EXPECT_EQ(store->read(FileDetailedLogStore::kCap - 10, store->length()), "1234\n" + full);

  // A file at the cap found at start takes nothing; a clear starts afresh.
  store.reset();
  store = open();
  store->append("still dropped");
  EXPECT_EQ(store->length(),
            FileDetailedLogStore::kCap - 5 + static_cast<std::int64_t>(full.size()));
  store->clear();
  store->append("fresh");
  store->flush();
  EXPECT_EQ(fileText(store->logFile()), "fresh\n");
}

TEST_F(StoreTest, TailReachesIntoTheRotatedFileAndStartsAtAWholeLine) {
  // Each line is six bytes with its line feed, so the two files hold 18 bytes and a tail of 12
  // starts exactly at "old-b".
  auto store = open();
  store->append("old-a");
  store->append("old-b");
  store->rotate();
  store->append("new-c");
  // The clock never moves here, so rotate itself has to write the buffered lines before the file
  // is set aside.
  EXPECT_EQ(fileText(store->previousFile()), "old-a\nold-b\n");
  EXPECT_EQ(store->readTail(), "old-a\nold-b\nnew-c\n");
  // 9 bytes: "ld-b\n" is cut to the line after it.
  EXPECT_EQ(store->readTail(9), "new-c\n");
  // 12 bytes begin right after a line feed: the first line stays whole.
  EXPECT_EQ(store->readTail(12), "old-b\nnew-c\n");
}

TEST_F(StoreTest, OffsetFileAndClear) {
  auto store = open();
  EXPECT_EQ(store->loadOffset(), 0);
  store->saveOffset(1234);
  EXPECT_EQ(fileText(store->offsetFile()), "1234");
  EXPECT_EQ(store->loadOffset(), 1234);
  // Whitespace around the number is accepted, but the rest must be all digits: "12x" gives 0, not
  // 12. Falling back to 0 means starting from the beginning of the log.
  for (const auto& [text, value] : std::vector<std::pair<std::string, std::int64_t>>{
           {" 42\n", 42}, {"abc", 0}, {"", 0}, {"12x", 0}}) {
    // The temporary stream closes at the end of this statement, so the text is on disk before
    // loadOffset reads it.
    std::ofstream(store->offsetFile(), std::ios::trunc) << text;
    EXPECT_EQ(store->loadOffset(), value) << text;
  }
  store->append("x");
  store->rotate();
  store->append("y");
  store->clear();
  EXPECT_FALSE(fs::exists(store->previousFile()));
  EXPECT_FALSE(fs::exists(store->offsetFile()));
  EXPECT_EQ(store->length(), 0);
  // Appending "y" left a write pending; clear has to cancel its timer too.
  EXPECT_EQ(clock_.pendingTimers(), 0u);
}

// Qt's warnings while a test runs, from any thread.
class QtWarnings {
 public:
  // Qt has one message handler per process, a plain function, hence the static members. Messages
  // are collected and not passed on to the previous handler.
  QtWarnings() { previous_ = qInstallMessageHandler(&QtWarnings::take); }
  ~QtWarnings() { qInstallMessageHandler(previous_); }
  static std::vector<std::string> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  static void take(QtMsgType, const QMessageLogContext&, const QString& text) {
    std::lock_guard lock(mutex_);
    seen_.push_back(text.toStdString());
  }
  static inline std::mutex mutex_;
  static inline std::vector<std::string> seen_;
  QtMessageHandler previous_ = nullptr;
};

// FINE logging on a worker while a write is pending: the worker writes each 64 KiB itself, and
// the timer, which lives on the loop, writes the rest.
TEST_F(StoreTest, LinesFromAWorkerPast64KiBLeaveTheTimerToTheLoop) {
  orvel::testing::app();
  // In place before the clock and the store, so their warnings are caught from construction on.
  QtWarnings warnings;
  platform::QtClock clock;
  FileDetailedLogStore store(folder(), clock, [] { return kNow; });
  store.append("from the loop");  // starts the write timer
  // The app's other timers run on the same clock meanwhile.
  int ticks = 0;
  platform::Timer other = clock.startRepeating(platform::Millis(1), [&ticks] { ++ticks; });
  std::string expected = "from the loop\n";
  std::vector<std::string> lines;
  for (int i = 0; i < 400; ++i) {
    lines.push_back("worker line " + std::to_string(i) + " " + std::string(500, 'w'));
    expected += lines.back() + "\n";
  }
  // About 206,700 bytes in all, enough for three full batches with a remainder left for the timer.
  ASSERT_GT(expected.size(), 3 * FileDetailedLogStore::kWriteAt);

  std::atomic<bool> done = false;
  std::thread worker([&] {
    for (const auto& line : lines) store.append(line);
    done = true;
  });
  // One 30 s limit covers both waits, so a lost write ends in a failed comparison, not a hang.
  const QDeadlineTimer limit(30000);
  while (!done && !limit.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  // The thread uses this test's locals by reference and must end before they do.
  worker.join();
  EXPECT_GE(fs::file_size(store.logFile()), 3 * FileDetailedLogStore::kWriteAt);
  while (fs::file_size(store.logFile()) < expected.size() && !limit.hasExpired())
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  EXPECT_EQ(fileText(store.logFile()), expected);
  // Qt warns when a timer is started or stopped from a thread other than its own, so an empty list
  // shows the worker left the timer alone.
  EXPECT_EQ(warnings.seen(), std::vector<std::string>{});
}

}  // namespace
}  // namespace orvel::diag
