// A game stream end to end, as a friend watches it (run inside devserver/netns_run.sh): the
// test-window program paints a game-like picture on a private Xvfb, the real `orvel-stream live`
// captures, encodes and publishes it through the stand-in room server, and the real
// `orvel-stream watch` shows it in its window on the same display, whose pixels are read back.
// 30 s a case (ORVEL_BENCH_SECONDS), figures over the time after the first 3 s:
//
// - frames shown per second (new frame numbers in the viewer window), the longest freeze and the
//   freezes over 100 ms, glass-to-glass median and 95th percentile (from the frame on the X
//   server to the same frame in the viewer window), PSNR of the shown picture against the source
//   frame it shows, once a second;
// - keyframes per second and their share of the bytes (the units the watch received), sent kbps
//   against the target in 5 s windows (the helper's stats lines; the target no higher than the
//   encoder's own cap at the stream's size and rate, which the helper holds it to), the helper's CPU;
// - by case: the use and queue of a 3 Mbit/s bottleneck (tc tbf on a veth pair in front of the
//   helper), the time to the new target once it is lifted to 10 Mbit/s, the units lost to 2 % and
//   5 % loss, every flash of a still window, the picture's return after a 10 s media cut, and
//   game sound against the picture with the sync marks.
//
//   devserver/netns_run.sh build/bench/orvel_bench_game_stream [--list] [case or prefix...]
//
// ORVEL_STREAM_BINARY_OVERRIDE runs another build of the helper (a sanitizer build for the cut
// runs); ORVEL_BENCH_REPEAT runs each chosen case that many times; ORVEL_BENCH_LOGS prints both
// helpers' logs after each case, ORVEL_BENCH_LIVE_LOG sets the streaming helper's log filter.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

namespace orvel::bench {
// The helper the stand starts (ORVEL_STREAM_BINARY names this).
inline std::string streamBinary() {
  const char* other = std::getenv("ORVEL_STREAM_BINARY_OVERRIDE");
  return other && *other ? other : ORVEL_STREAM_BUILT;
}
}  // namespace orvel::bench

#include "bench/bench_figures.hpp"
#include "bench/game_stream_link.hpp"
#include "bench/game_stream_report.hpp"
#include "bench/viewer_watcher.hpp"
#include "media/encoder.hpp"
#include "helper/watch/tests/watch_stand.hpp"
#include "media/x11/testing/test_window.hpp"

namespace {

using namespace orvel::helper::live::testing;
using orvel::bench::HelperLink;
using orvel::bench::ViewerWatcher;
using orvel::helper::watch::testing::SoundServer;
using orvel::helper::watch::testing::WatchHelper;
namespace report = orvel::bench::game_report;
namespace testwin = orvel::media::x11::testwin;

constexpr std::uint32_t kSeed = 20240;
constexpr std::int64_t kSettleUs = 3'000'000;

std::chrono::seconds runLength() {
  const char* value = std::getenv("ORVEL_BENCH_SECONDS");
  return std::chrono::seconds(value ? std::max(10, std::atoi(value)) : 30);
}

enum class Source { moving, flash, sync };

struct Case {
  std::string name;
  std::string encoder = "x264";
  int width = 1280;
  int height = 720;
  int fps = 60;
  int capKbps = 6000;
  Source source = Source::moving;
  int linkKbps = 0;  // a bottleneck in front of the helper; 0: loopback
  int liftKbps = 0;  // the bottleneck raised to this halfway through
  double pubLoss = 0;
  double subLoss = 0;
  bool cut = false;  // the media to the viewers cut for 10 s from a third of the run
};

std::vector<Case> allCases() {
  std::vector<Case> out;
  for (const char* encoder : {"auto", "x264"}) {
    for (const auto& [w, h, fps] : {std::tuple{1280, 720, 60}, std::tuple{1280, 720, 30}, std::tuple{1920, 1080, 60}}) {
      for (const int cap : {3000, 6000}) {
        out.push_back({.name = std::string(encoder) + "-" + std::to_string(h) + "p" + std::to_string(fps) + "-" +
                               std::to_string(cap),
                       .encoder = encoder,
                       .width = w,
                       .height = h,
                       .fps = fps,
                       .capKbps = cap});
      }
    }
  }
  for (const char* encoder : {"auto", "x264"}) {
    out.push_back({.name = std::string("bottleneck-") + encoder, .encoder = encoder, .linkKbps = 3000});
    out.push_back({.name = std::string("lifted-") + encoder, .encoder = encoder, .linkKbps = 3000, .liftKbps = 10000});
    out.push_back({.name = std::string("flash-") + encoder, .encoder = encoder, .source = Source::flash});
  }
  for (const double loss : {0.02, 0.05}) {
    const std::string pct = std::to_string(static_cast<int>(loss * 100));
    out.push_back({.name = "loss" + pct + "-pub", .pubLoss = loss});
    out.push_back({.name = "loss" + pct + "-sub", .subLoss = loss});
  }
  out.push_back({.name = "cut10", .cut = true});
  out.push_back({.name = "sync", .fps = 30, .capKbps = 3000, .source = Source::sync});
  return out;
}

std::string describe(const Case& c) {
  char text[256];
  std::snprintf(text, sizeof text, "%s, %dx%d at %d fps, cap %d kbps", c.encoder.c_str(), c.width, c.height, c.fps,
                c.capKbps);
  std::string out = text;
  if (c.source == Source::flash) out += ", a still window that flashes once a second";
  if (c.source == Source::sync) out += ", the sync-marks source with its sound";
  if (c.linkKbps) out += ", a " + std::to_string(c.linkKbps / 1000) + " Mbit/s bottleneck";
  if (c.liftKbps) out += " lifted to " + std::to_string(c.liftKbps / 1000) + " Mbit/s halfway";
  if (c.pubLoss > 0) out += ", " + std::to_string(static_cast<int>(c.pubLoss * 100)) + " % loss on the helper's leg";
  if (c.subLoss > 0) out += ", " + std::to_string(static_cast<int>(c.subLoss * 100)) + " % loss on the viewer's leg";
  if (c.cut) out += ", the media to the viewer cut for 10 s";
  return out;
}

// The stand of one case: a screen wide enough for the source and the viewer side by side.
struct GameStand {
  explicit GameStand(bool linked) : room(linked ? "0.0.0.0" : "127.0.0.1") {}
  orvel::media::x11::testing::XvfbServer x{3840, 1200};
  orvel::rtc::test_support::RoomServerProcess room;
  OrvelServer orvel{room};
  StreamTokens tokens = mintStreamTokens(orvel);
  AppStandIn app;
};

// Lines from a helper, each with the time it was read, until told to stop.
template <class Helper>
class LineLog {
 public:
  explicit LineLog(Helper& helper) : thread_([this, &helper] {
    while (!stop_) {
      auto line = helper.next(std::chrono::milliseconds(200));
      if (!line) continue;
      std::lock_guard lock(mutex_);
      lines_.push_back({nowUs(), *line});
    }
  }) {}
  ~LineLog() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::vector<report::Stamped> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<report::Stamped> lines_;
  std::thread thread_;
};

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool running(pid_t pid) { return ::kill(pid, 0) == 0; }

void runCase(const Case& c) {
  const auto length = runLength();
  GameStand stand(c.linkKbps > 0);
  std::unique_ptr<HelperLink> link;
  if (c.linkKbps > 0) link = std::make_unique<HelperLink>(c.linkKbps);
  const std::string paintLog = "/tmp/orvel-game-bench-" + std::to_string(::getpid()) + ".paints";
  std::unique_ptr<orvel::media::x11::testing::TestWindow> window;
  std::string source = "test:" + std::to_string(c.width) + "x" + std::to_string(c.height) + ":sync";
  if (c.source != Source::sync) {
    window = std::make_unique<orvel::media::x11::testing::TestWindow>(
        stand.x.display(), orvel::media::x11::testing::TestWindow::Options{
                               .title = "Game",
                               .width = c.width,
                               .height = c.height,
                               .scene = c.source == Source::flash ? "flash" : "game",
                               .seed = kSeed,
                               .paintLog = paintLog});
    source = "w:" + std::to_string(window->id());
  }

  std::unique_ptr<SoundServer> sound;
  std::map<std::string, std::optional<std::string>> watchEnv{{"ORVEL_STREAM_LOG", "info,orvel_stream::watch=debug"}};
  if (c.source == Source::sync) {
    sound = std::make_unique<SoundServer>();
    watchEnv["SDL_AUDIODRIVER"] = "pulseaudio";
    watchEnv["PULSE_SERVER"] = sound->address();
    watchEnv["ORVEL_DEV_STREAM_SYNC_MARKS"] = "1";
  }

  std::map<std::string, std::optional<std::string>> liveEnv;
  if (const char* filter = std::getenv("ORVEL_BENCH_LIVE_LOG")) liveEnv["ORVEL_STREAM_LOG"] = filter;
  LiveHelper live(stand.x.display(), stand.app.pid(), liveEnv, link ? link->launcher() : std::vector<std::string>{});
  if (link && !link->attach(live.pid())) {
    std::printf("%s: the helper got no namespace of its own\n", c.name.c_str());
    return;
  }
  const std::string url = link ? "ws://" + std::string(HelperLink::kOuterAddress) + ":" + std::to_string(stand.room.port())
                               : stand.room.url();
  live.start(url, stand.tokens.streamer, source, c.fps, c.capKbps, c.source == Source::sync, c.encoder);
  if (!live.until("state", 20s, "live")) {
    std::printf("%s: the stream did not go live\n%s\n", c.name.c_str(), live.log().c_str());
    return;
  }
  const auto t0 = nowUs();
  WatchHelper watch(stand.x.display(), stand.app.pid(), watchEnv);
  watch.send(WatchHelper::helloLine(stand.room.url(), stand.tokens.viewer, "Game",
                                    Json{{"x", 1920}, {"y", 0}, {"width", c.width}, {"height", c.height}}));
  LineLog liveLines(live);
  LineLog watchLines(watch);

  std::shared_ptr<const testwin::GameScene> scene;
  if (c.source == Source::moving) scene = std::make_shared<const testwin::GameScene>(kSeed);
  ViewerWatcher viewer(stand.x.display(), "alice \u00B7 Game",
                       c.source == Source::moving ? ViewerWatcher::Look::frameMarks : ViewerWatcher::Look::flashes,
                       c.width, c.height, scene);
  const bool watching = viewer.start(15s);

  // The run, with the path's events at their times.
  const auto at = [&](std::chrono::milliseconds offset) {
    std::this_thread::sleep_until(Clock::time_point(std::chrono::microseconds(t0)) + offset);
  };
  const auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d); };
  at(ms(std::chrono::seconds(3)));
  const double cpu0 = orvel::bench::cpuSeconds(live.pid());
  if (c.pubLoss > 0) stand.room.control("ingress", "{\"drop\":" + std::to_string(c.pubLoss) + "}");
  if (c.subLoss > 0) stand.room.control("media", "{\"drop\":" + std::to_string(c.subLoss) + "}");
  std::int64_t liftedUs = 0;
  std::int64_t restoredUs = 0;
  if (c.cut) {
    at(ms(length / 3));
    stand.room.control("media", R"({"drop":1})");
    at(ms(length / 3 + std::chrono::seconds(10)));
    stand.room.control("media", R"({"drop":0})");
    restoredUs = nowUs();
  }
  if (c.liftKbps > 0) {
    at(ms(length / 2));
    if (!link->setRate(c.liftKbps)) std::printf("  (the bottleneck could not be lifted)\n");
    liftedUs = nowUs();
  }
  at(ms(length));
  const auto t1 = nowUs();
  const double cpu = orvel::bench::cpuSeconds(live.pid()) - cpu0;
  const bool liveRan = running(live.pid());
  const bool watchRan = running(watch.pid());

  viewer.stop();
  watch.stop();
  watch.wait(5s);
  live.stop();
  live.wait(5s);
  liveLines.stop();
  watchLines.stop();

  report::Run run;
  run.from = t0 + kSettleUs;
  run.to = t1;
  run.capKbps = c.capKbps;
  // "auto" is OpenH264 here (no VA-API), which takes 30 fps at most.
  run.encoderCapKbps = static_cast<int>(orvel::media::rateCapKbps(
      static_cast<std::uint32_t>(c.height), orvel::proto::VideoCodec::h264,
      static_cast<std::uint32_t>(c.encoder == "x264" ? c.fps : std::min(c.fps, 30))));
  run.cpuCores = cpu / (static_cast<double>(t1 - t0 - kSettleUs) / 1e6);
  run.liveLines = liveLines.lines();
  run.watchLines = watchLines.lines();
  run.watchLog = watch.log();
  run.seen = viewer.seen();
  run.quality = viewer.quality();
  run.paints = report::paintLog(readFile(paintLog));
  std::remove(paintLog.c_str());
  if (link) run.link = link->samples();
  run.liftedUs = liftedUs;
  run.liftKbps = c.liftKbps;
  run.restoredUs = restoredUs;
  run.helpersRan = liveRan && watchRan;
  run.flashes = c.source == Source::flash;
  run.sync = c.source == Source::sync;
  if (!watching) std::printf("  (the viewer window was not found: no window figures)\n");
  report::print(run);
  if (std::getenv("ORVEL_BENCH_LOGS")) {
    std::printf("--- live log\n%s\n--- watch log\n%s\n", live.log().c_str(), run.watchLog.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A helper that died mid-run must not take the benchmark with it.
  std::signal(SIGPIPE, SIG_IGN);
  const auto cases = allCases();
  std::vector<std::string> wanted(argv + 1, argv + argc);
  if (!wanted.empty() && wanted.front() == "--list") {
    for (const auto& c : cases) std::printf("%-20s %s\n", c.name.c_str(), describe(c).c_str());
    return 0;
  }
  // A name, or the start of names ("x264", "loss"); nothing: all of them.
  const auto want = [&](const std::string& name) {
    return wanted.empty() ||
           std::any_of(wanted.begin(), wanted.end(), [&](const std::string& w) { return name.rfind(w, 0) == 0; });
  };
  const int repeat = std::getenv("ORVEL_BENCH_REPEAT") ? std::max(1, std::atoi(std::getenv("ORVEL_BENCH_REPEAT"))) : 1;
  for (const auto& c : cases) {
    if (!want(c.name)) continue;
    for (int i = 0; i < repeat; ++i) {
      std::printf("== %s: %s (load %s)\n", c.name.c_str(), describe(c).c_str(), report::loadAverage().c_str());
      std::fflush(stdout);
      // A stand that cannot start (a loaded machine's Xvfb) costs that case, not the rest.
      try {
        runCase(c);
      } catch (const std::exception& e) {
        std::printf("  the case could not run: %s\n", e.what());
      }
      std::fflush(stdout);
    }
  }
  return 0;
}
