#pragma once

// A narrow uplink for the path benchmark: the publisher's media socket (its ICE candidate's UDP
// port) goes through a token bucket on loopback (tc tbf under an htb class that a filter on that
// port feeds; this kernel has no netem), the rest of loopback stays as it was. Only in a network
// namespace of the benchmark's own. While it runs, the bucket's backlog is sampled every 50 ms.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace orvel::bench {

class UplinkShaper {
 public:
  struct Sample {
    std::int64_t us = 0;  // steady clock
    double queue_ms = 0;  // the backlog at the rate of the time
  };

  UplinkShaper() = default;
  ~UplinkShaper() { stop(); }
  UplinkShaper(const UplinkShaper&) = delete;
  UplinkShaper& operator=(const UplinkShaper&) = delete;

  // Shapes what leaves UDP port `port` to `kbps`; false when tc refused.
  bool start(int port, int kbps) {
    kbps_ = kbps;
    // An htb root whose classes do not shape (this kernel has no prio qdisc); the bucket hangs
    // under the class the filter sends that port's packets to.
    const auto ok =
        run("tc qdisc add dev lo root handle 1: htb default 10 r2q 100000 2>/dev/null") &&
        run("tc class add dev lo parent 1: classid 1:10 htb rate 10gbit 2>/dev/null") &&
        run("tc class add dev lo parent 1: classid 1:30 htb rate 10gbit 2>/dev/null") &&
        run(tbf("add", kbps)) &&
        run("tc filter add dev lo parent 1: protocol ip prio 1 u32 match ip protocol 17 0xff "
            "match ip sport " + std::to_string(port) + " 0xffff flowid 1:30");
    if (!ok) return false;
    sampler_ = std::thread([this] { sample(); });
    return true;
  }
  bool setRate(int kbps) {
    kbps_ = kbps;
    return run(tbf("change", kbps));
  }
  void stop() {
    stop_ = true;
    if (sampler_.joinable()) sampler_.join();
    run("tc qdisc del dev lo root 2>/dev/null");
  }
  std::vector<Sample> samples() {
    std::lock_guard lock(mutex_);
    return samples_;
  }

 private:
  static std::string tbf(const std::string& verb, int kbps) {
    // A router's queue of half a second; a bucket of a few packets.
    return "tc qdisc " + verb + " dev lo parent 1:30 handle 30: tbf rate " + std::to_string(kbps) +
           "kbit burst 8kb latency 500ms";
  }
  static bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

  void sample() {
    const std::regex backlog(R"(backlog (\d+)b)");
    while (!stop_) {
      std::string out;
      if (FILE* p = popen("tc -s qdisc show dev lo parent 1:30 2>/dev/null", "r")) {
        char buf[512];
        while (fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
      }
      std::smatch m;
      if (std::regex_search(out, m, backlog)) {
        const double bytes = std::stod(m[1]);
        const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::steady_clock::now().time_since_epoch())
                             .count();
        std::lock_guard lock(mutex_);
        samples_.push_back({now, bytes * 8 / kbps_.load()});
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  std::atomic<int> kbps_{0};
  std::atomic<bool> stop_{false};
  std::thread sampler_;
  std::mutex mutex_;
  std::vector<Sample> samples_;
};

}  // namespace orvel::bench
