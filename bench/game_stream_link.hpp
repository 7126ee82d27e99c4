#pragma once

// A narrow link in front of the stream helper: the helper runs in a network namespace of its own
// whose only way out is one end of a veth pair, shaped with a token bucket (tc tbf; this kernel
// has no netem), and the other end stays with the benchmark and the room server. While it runs,
// the bucket's queue and its sent bytes are sampled every 50 ms.

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "media/x11/testing/child_process.hpp"

namespace orvel::bench {

class HelperLink {
 public:
  static constexpr const char* kOuterAddress = "10.78.0.1";

  struct Sample {
    std::int64_t us = 0;
    std::uint64_t sentBytes = 0;
    std::uint64_t backlogBytes = 0;
    std::uint64_t dropped = 0;
    int kbps = 0;  // the bucket's rate at the time
  };

  explicit HelperLink(int kbps) : kbps_(kbps) {
    shell("ip link del gsb0 2>/dev/null; ip link add gsb0 type veth peer name gsb1 && "
          "ip addr add 10.78.0.1/24 dev gsb0 && ip link set gsb0 up");
  }
  ~HelperLink() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    sampler_.reset();
    shell("ip link del gsb0 2>/dev/null");
  }
  HelperLink(const HelperLink&) = delete;
  HelperLink& operator=(const HelperLink&) = delete;

  // Words that run the helper in its own namespace once its end of the link is there and shaped.
  std::vector<std::string> launcher() const {
    const std::string script =
        "for i in $(seq 200); do ip link show gsb1 >/dev/null 2>&1 && break; sleep 0.02; done; "
        "ip link set lo up && ip addr add 10.78.0.2/24 dev gsb1 && ip link set gsb1 up && " +
        tbf("add", kbps_) + " && exec \"$@\"";
    return {"/usr/bin/unshare", "--net", "--", "/bin/sh", "-c", script, "sh"};
  }

  // Hands the inner end to the helper's namespace; false when it never got one of its own.
  bool attach(pid_t pid) {
    pid_ = pid;
    const auto own = std::filesystem::read_symlink("/proc/self/ns/net");
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < end) {
      std::error_code ec;
      const auto theirs = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/ns/net", ec);
      if (!ec && theirs != own) {
        shell("ip link set gsb1 netns " + std::to_string(pid));
        startSampling();
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // False when tc refused.
  bool setRate(int kbps) {
    kbps_ = kbps;
    return shell(inside(tbf("change", kbps))) == 0;
  }

  std::vector<Sample> samples() {
    std::lock_guard lock(mutex_);
    return samples_;
  }

 private:
  static std::string tbf(const std::string& verb, int kbps) {
    // A router's queue of half a second; a bucket of a few packets.
    return "tc qdisc " + verb + " dev gsb1 root tbf rate " + std::to_string(kbps) + "kbit burst 8kb latency 500ms";
  }
  std::string inside(const std::string& command) const {
    return "nsenter --net=/proc/" + std::to_string(pid_) + "/ns/net " + command;
  }
  static int shell(const std::string& command) {
    media::x11::testing::ChildProcess p({.argv = {"/bin/sh", "-c", command}, .pipeStdin = false});
    return p.wait(std::chrono::seconds(5)).value_or(-1);
  }

  void startSampling() {
    sampler_ = std::make_unique<media::x11::testing::ChildProcess>(media::x11::testing::ChildProcess::Options{
        .argv = {"/bin/sh", "-c", inside("sh -c 'while tc -s qdisc show dev gsb1; do sleep 0.05; done' 2>/dev/null")},
        .pipeStdin = false});
    reader_ = std::thread([this] {
      const std::regex sent(R"(Sent (\d+) bytes \d+ pkt \(dropped (\d+))");
      const std::regex backlog(R"(backlog (\d+)b)");
      Sample next;
      while (!stop_) {
        auto line = sampler_->readLine(std::chrono::milliseconds(200));
        if (!line) continue;
        std::smatch m;
        if (std::regex_search(*line, m, sent)) {
          next.sentBytes = std::stoull(m[1]);
          next.dropped = std::stoull(m[2]);
        } else if (std::regex_search(*line, m, backlog)) {
          next.backlogBytes = std::stoull(m[1]);
          next.us = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
          next.kbps = kbps_;
          std::lock_guard lock(mutex_);
          samples_.push_back(next);
        }
      }
    });
  }

  std::atomic<int> kbps_;
  pid_t pid_ = 0;
  std::unique_ptr<media::x11::testing::ChildProcess> sampler_;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<Sample> samples_;
};

}  // namespace orvel::bench
