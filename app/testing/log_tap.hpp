/*
 * Subscribes to the log on construction, keeps a copy of each record, and unsubscribes on
 * destruction. The queries format the kept records anew on each call, so they see what has arrived
 * by then.
 */
#pragma once

// The log records of one test: every record logged while the tap lives, FINE included.

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "app/log/logging.hpp"

namespace orvel::testing {

class LogTap {
 public:
  LogTap() {
    log::Logger::setRootLevel(base::LogLevel::debug);
    // The callback holds `this`, so the tap must stay at its address while subscribed.
    id_ = log::subscribeRecords([this](const log::LogRecord& record) {
      std::lock_guard lock(mutex_);
      records_.push_back(record);
    });
  }
  ~LogTap() {
    log::unsubscribeRecords(id_);
    log::Logger::setRootLevel(base::LogLevel::info);
  }

  // "LEVEL logger: message" of every record so far.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& r : records_)
      out.push_back(std::string(log::levelName(r.level)) + " " + r.logger + ": " + r.message);
    return out;
  }
  bool has(const std::string& line) const {
    const auto all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }
  // Like `has`, compares the whole formatted line, level and logger included; `hasPart` accepts a
  // piece of it.
  int count(const std::string& line) const {
    const auto all = lines();
    return static_cast<int>(std::count(all.begin(), all.end(), line));
  }
  bool hasPart(const std::string& part) const {
    for (const auto& line : lines())
      if (line.find(part) != std::string::npos) return true;
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<log::LogRecord> records_;
  int id_ = 0;
};

}  // namespace orvel::testing
