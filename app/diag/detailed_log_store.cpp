/*
 * Collects log lines in memory and writes them in batches to a size-capped file that others can
 * read back, move aside or delete. A line goes from append into the buffer, and writeLocked moves
 * the buffer to the file when it is large enough, when the timer fires or when a reader needs the
 * file complete. The logical length is the written bytes plus the buffered ones, so a position
 * from length() may not be on disk until a write has happened. One mutex guards the buffer, the
 * descriptor and the counters, since lines arrive from several threads while the timer is started
 * on the owner's thread.
 */
#include "app/diag/detailed_log_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

namespace orvel::diag {

namespace {

constexpr const char* kFullLine =
    " WARNING diag: the detailed log is full; nothing more is kept until it is sent\n";

// Reads errno, so a caller that does anything else after the failing call must save and restore it
// first.
[[noreturn]] void throwErrno(const char* what, const fs::path& path) {
  throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

// One write may take fewer bytes than asked, so the loop goes on with the rest. A failure midway
// leaves the first part in the file.
void writeAll(int fd, const char* data, std::size_t size, const fs::path& path) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throwErrno("not written", path);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Reads `count` bytes at `at`; fewer when the file is shorter.
std::string readAt(const fs::path& path, std::int64_t at, std::int64_t count) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throwErrno("not read", path);
  std::string out;
  out.resize(static_cast<std::size_t>(std::max<std::int64_t>(count, 0)));
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n =
        ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(at + static_cast<std::int64_t>(got)));
    if (n < 0) {
      if (errno == EINTR) continue;
      const int saved = errno;
      ::close(fd);
      errno = saved;
      throwErrno("not read", path);
    }
    // End of file: the result is cut to what was read.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

void removeIfThere(const fs::path& path) {
  std::error_code error;
  // symlink_status looks at the link itself, so a link whose target is gone is still found and
  // removed.
  if (!fs::exists(fs::symlink_status(path, error))) return;
  fs::remove(path);
}

}  // namespace

std::string isoUtc(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // Rounding down, not towards zero, keeps the time of day positive before 1970: one millisecond
  // before the epoch gives 1969-12-31T23:59:59.999Z.
  const auto ms = floor<milliseconds>(time);
  const auto day = floor<days>(ms);
  const year_month_day ymd(day);
  const hh_mm_ss<milliseconds> tod(ms - day);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ",
                static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), static_cast<int>(tod.hours().count()),
                static_cast<int>(tod.minutes().count()), static_cast<int>(tod.seconds().count()),
                static_cast<int>(tod.subseconds().count()));
  return text;
}

FileDetailedLogStore::FileDetailedLogStore(fs::path folder, platform::Clock& clock,
                                           WallClock wallNow)
    : log_(folder / "detailed.log"),
      previous_(folder / "detailed.1.log"),
      offset_(folder / "detailed.offset"),
      clock_(clock),
      wallNow_(std::move(wallNow)),
      owner_(std::this_thread::get_id()),
      loop_(std::make_unique<QObject>()) {
  fs::create_directories(folder);
  openLog();
}

FileDetailedLogStore::~FileDetailedLogStore() {
  std::lock_guard lock(mutex_);
  // The timer's callback captures `this`, so it must not outlive the store.
  timer_.cancel();
  closeLog();
}

void FileDetailedLogStore::openLog() {
  // Every record of the app, chat text among them: its owner's only, also when an earlier run
  // left it open to others.
  const int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) throwErrno("detailed log not opened", log_);
  struct stat info {};
  if (::fchmod(fd, 0600) != 0 || ::fstat(fd, &info) != 0) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    throwErrno("detailed log not opened", log_);
  }
  fd_ = fd;
  // What an earlier run left counts towards the cap, so a restart gives no new allowance.
  written_ = info.st_size;
  full_ = written_ >= kCap;
}

void FileDetailedLogStore::reopen() {
  try {
    openLog();
  } catch (const std::exception&) {
    // Without a descriptor, append still works and writeLocked discards the lines, so a failed
    // reopen never reaches the code that logs.
    fd_ = -1;
    written_ = 0;
    full_ = false;
  }
}

void FileDetailedLogStore::closeLog() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void FileDetailedLogStore::append(const std::string& line) {
  std::lock_guard lock(mutex_);
  if (full_) return;
  std::string bytes = line + "\n";
  // Buffered bytes count too. The line that would pass the cap is replaced by the notice, which
  // appears once because later calls return at the top; a reopen after rotate or clear lifts the
  // state.
  if (written_ + static_cast<std::int64_t>(buffer_.size() + bytes.size()) > kCap) {
    full_ = true;
    bytes = isoUtc(wallNow_()) + kFullLine;
  }
  buffer_ += bytes;
  if (buffer_.size() >= kWriteAt) {
    writeLocked();
  } else if (!timerPending_) {
    scheduleWrite();
  }
}

void FileDetailedLogStore::scheduleWrite() {
  if (onOwner()) {
    timer_ = clock_.start(kWriteDelay, [this] { flush(); });
    timerPending_ = true;
    return;
  }
  // A line logged on another thread: the timer is started on the loop's thread.
  if (!QCoreApplication::instance()) return;
  // Set before the post runs, so further lines don't queue a post each.
  timerPending_ = true;
  QMetaObject::invokeMethod(
      loop_.get(),
      [this] {
        // This runs later, without the caller's lock. By then a timer may already be running, or a
        // full buffer may have been written, leaving nothing to wait for.
        std::lock_guard lock(mutex_);
        if (timer_.active()) return;
        if (buffer_.empty()) {
          timerPending_ = false;
          return;
        }
        timer_ = clock_.start(kWriteDelay, [this] { flush(); });
      },
      Qt::QueuedConnection);
}

std::int64_t FileDetailedLogStore::length() {
  std::lock_guard lock(mutex_);
  return written_ + static_cast<std::int64_t>(buffer_.size());
}

void FileDetailedLogStore::flush() {
  std::lock_guard lock(mutex_);
  writeLocked();
}

// The caller holds the mutex.
void FileDetailedLogStore::writeLocked() {
  // Elsewhere than on the loop's thread a pending timer is left to fire: it writes what came
  // since, if anything.
  if (onOwner()) {
    timer_.cancel();
    timerPending_ = false;
  }
  if (fd_ < 0) {
    // Dropped rather than kept, or the buffer would grow for as long as no file is open.
    buffer_.clear();
    return;
  }
  if (buffer_.empty()) return;
  // Emptied before the write, so a failed batch is not tried again; a retry could repeat the part
  // that did reach the file.
  const std::string bytes = std::move(buffer_);
  buffer_.clear();
  try {
    writeAll(fd_, bytes.data(), bytes.size(), log_);
    written_ += static_cast<std::int64_t>(bytes.size());
  } catch (const std::exception&) {
    // Lost; the detailed log is best effort. What did reach the file still counts.
    struct stat info {};
    if (::fstat(fd_, &info) == 0) written_ = info.st_size;
  }
}

std::string FileDetailedLogStore::read(std::int64_t start, std::int64_t end) {
  std::lock_guard lock(mutex_);
  writeLocked();
  return readAt(log_, start, end - start);
}

std::string FileDetailedLogStore::readTail(std::int64_t budget) {
  std::lock_guard lock(mutex_);
  writeLocked();
  std::string text;
  bool midLine = false;
  // Newest file first, with older text put in front. With a budget of 8 MiB, a 3 MiB current log
  // is taken whole, then the last 5 MiB of its predecessor.
  for (const fs::path* file : {&log_, &previous_}) {
    if (budget <= 0) break;
    std::error_code error;
    if (!fs::exists(*file, error)) continue;
    const auto size = static_cast<std::int64_t>(fs::file_size(*file));
    const std::int64_t count = std::min(size, budget);
    // The byte just before the cut shows whether it falls inside a line. The file read last
    // decides, because its text is at the front.
    if (count < size) midLine = readAt(*file, size - count - 1, 1) != "\n";
    else midLine = false;
    text.insert(0, readAt(*file, size - count, count));
    budget -= count;
  }
  if (midLine) {
    const auto newline = text.find('\n');
    text.erase(0, newline == std::string::npos ? std::string::npos : newline + 1);
  }
  return text;
}

void FileDetailedLogStore::rotate() {
  std::lock_guard lock(mutex_);
  writeLocked();
  // An open descriptor follows a renamed file, so without this later lines would land in the
  // predecessor.
  closeLog();
  try {
    removeIfThere(previous_);
    fs::rename(log_, previous_);
  } catch (...) {
    // Logging goes on in whatever is now at the log's path, even though the caller gets the error.
    reopen();
    throw;
  }
  reopen();
}

void FileDetailedLogStore::clear() {
  std::lock_guard lock(mutex_);
  timer_.cancel();
  timerPending_ = false;
  // Unwritten lines belong to the log being deleted, so they are dropped, not written.
  buffer_.clear();
  closeLog();
  try {
    removeIfThere(log_);
    removeIfThere(previous_);
    removeIfThere(offset_);
  } catch (...) {
    reopen();
    throw;
  }
  reopen();
}

void FileDetailedLogStore::saveOffset(std::int64_t offset) {
  std::ofstream out(offset_, std::ios::binary | std::ios::trunc);
  out << offset;
  // Closed before the test, because a failed write may only show when the stream's buffer is
  // written out.
  out.close();
  if (!out)
    throw fs::filesystem_error("offset not saved", offset_,
                               std::make_error_code(std::errc::io_error));
}

// A missing, blank or malformed file gives 0, so the log counts as unsent: " 120\n" gives 120,
// "12x" gives 0. Only a file that can't be opened throws.
std::int64_t FileDetailedLogStore::loadOffset() {
  std::error_code error;
  if (!fs::exists(offset_, error)) return 0;
  std::ifstream in(offset_, std::ios::binary);
  if (!in)
    throw fs::filesystem_error("offset not read", offset_,
                               std::make_error_code(std::errc::io_error));
  std::ostringstream text;
  text << in.rdbuf();
  std::string s = text.str();
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return 0;
  s = s.substr(first, s.find_last_not_of(" \t\r\n\f\v") - first + 1);
  try {
    std::size_t used = 0;
    const long long value = std::stoll(s, &used);
    return used == s.size() ? value : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace orvel::diag
