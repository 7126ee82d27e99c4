#pragma once

// The detailed log on disk, in the data folder's "logs" folder: "detailed.log" (append only, up
// to a cap), "detailed.1.log" (the predecessor moved aside once it was all sent) and
// "detailed.offset" (how far "detailed.log" has been sent). Lines are batched and written at most
// once a second or once per 64 KiB.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/platform/clock.hpp"

class QObject;

namespace orvel::diag {

namespace fs = std::filesystem;
using WallClock = std::function<std::chrono::system_clock::time_point()>;

// The operations the detailed-log window uses.
class DetailedLogStore {
 public:
  static constexpr std::int64_t kTail = 8 * 1024 * 1024;

  virtual ~DetailedLogStore() = default;
  // Never fails; lines past the cap or on a failing disk are lost.
  virtual void append(const std::string& line) = 0;
  // Written plus buffered bytes.
  virtual std::int64_t length() = 0;
  virtual void flush() = 0;
  virtual std::string read(std::int64_t start, std::int64_t end) = 0;
  // The newest text of both files together, beginning at the start of a line.
  virtual std::string readTail(std::int64_t budget = kTail) = 0;
  virtual void rotate() = 0;
  virtual void clear() = 0;
  virtual void saveOffset(std::int64_t offset) = 0;
  virtual std::int64_t loadOffset() = 0;
};

class FileDetailedLogStore final : public DetailedLogStore {
 public:
  static constexpr std::int64_t kCap = 268435456;
  static constexpr std::size_t kWriteAt = 65536;
  static constexpr platform::Millis kWriteDelay{1000};

  // Creates the folder and opens "detailed.log"; throws when that fails.
  FileDetailedLogStore(fs::path folder, platform::Clock& clock, WallClock wallNow);
  ~FileDetailedLogStore() override;

  void append(const std::string& line) override;
  std::int64_t length() override;
  void flush() override;
  std::string read(std::int64_t start, std::int64_t end) override;
  std::string readTail(std::int64_t budget = kTail) override;
  void rotate() override;
  void clear() override;
  void saveOffset(std::int64_t offset) override;
  std::int64_t loadOffset() override;

  const fs::path& logFile() const { return log_; }
  const fs::path& previousFile() const { return previous_; }
  const fs::path& offsetFile() const { return offset_; }

 private:
  void openLog();     // throws
  void reopen();      // leaves no handle on failure
  void closeLog();
  void writeLocked();
  void scheduleWrite();
  bool onOwner() const { return std::this_thread::get_id() == owner_; }

  fs::path log_, previous_, offset_;
  platform::Clock& clock_;
  WallClock wallNow_;
  std::recursive_mutex mutex_;
  int fd_ = -1;
  std::int64_t written_ = 0;
  std::string buffer_;
  // The timer and the clock belong to the owner's thread (the app's loop); lines come from any
  // thread, so others only post to it and read `timerPending_`.
  platform::Timer timer_;
  bool timerPending_ = false;  // a timer runs or a post to start one is on its way
  bool full_ = false;
  std::thread::id owner_;
  std::unique_ptr<QObject> loop_;  // receives the posts; dropping it drops those still queued
};

// "2026-01-02T03:04:05.678Z"
std::string isoUtc(std::chrono::system_clock::time_point time);

}  // namespace orvel::diag
