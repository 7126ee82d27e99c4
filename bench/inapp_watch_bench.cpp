// Watching inside the app, end to end on loopback (run inside devserver/netns_run.sh): the real
// `orvel-stream live` publishes a moving 1280 × 720 test source at 30 fps through the stand-in
// room server, and an in-app watch of this process shows it in the stream viewer (offscreen Qt,
// decoded by the app's picture decoder, painted by the viewer).
//
// - First picture: from the watch's hello (the moment the token has come and the viewer opened)
//   to the first decoded picture and to the first one painted; five watches, each a fresh room.
// - Pictures per second over 10 s: decoded and painted.
// - CPU of this process while watching (the room client, the decoder, the painting), in percent
//   of one core over the same 10 s.
//
//   devserver/netns_run.sh build/bench/orvel_bench_inapp_watch

#include <sys/resource.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <cstdio>

#include "app/platform/qt_clock.hpp"
#include "app/stream/in_app_watch.hpp"
#include "app/ui/stream/stream_viewer.hpp"
#include "app/voice/picture_decoder.hpp"
#include "helper/live/tests/live_stand.hpp"

namespace {

using namespace orvel;
using helper::live::testing::LiveHelper;
using helper::live::testing::LiveStand;

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Runs the event loop (sleeping between events, as the app does) until `done` or `ms`.
bool pump(const std::function<bool()>& done, int ms) {
  if (done()) return true;
  QEventLoop loop;
  bool met = false;
  QTimer check;
  QObject::connect(&check, &QTimer::timeout, &loop, [&] {
    if (done()) {
      met = true;
      loop.quit();
    }
  });
  check.start(2);
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
  return met;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

struct Watching {
  std::shared_ptr<stream::WatchView> view;
  stream::InAppWatch* watch = nullptr;
  std::unique_ptr<ui::stream::StreamViewer> viewer;
};

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);  // the stand's helpers report through gtest
  LiveStand stand;
  const auto alice =
      stand.orvel.control("user", {{"username", "alice"}})["user"]["id"].get<std::int64_t>();
  LiveHelper live(stand.x.display(), stand.app.pid());
  live.start(stand.room.url(), stand.tokens.streamer, "test:1280x720", 30, 4000, false);
  if (!live.until("state", std::chrono::seconds(20), "live")) {
    std::fprintf(stderr, "the live helper did not go live\n%s\n", live.log().c_str());
    return 1;
  }

  platform::QtClock clock;
  stream::InAppWatchHost host(
      [&](std::int64_t streamer) {
        return std::make_shared<stream::LiveKitStreamRoom>(streamer, nullptr, clock);
      },
      clock);
  const auto open = [&]() {
    Watching w;
    auto opening = host.opener()(alice, [](const proto::FromWatch&) {}, {});
    w.view = QCoro::waitFor(std::move(opening));
    w.watch = host.open();
    w.viewer = std::make_unique<ui::stream::StreamViewer>(*w.watch, false, nullptr,
                                                          platform::PhoneServices{});
    w.viewer->resize(1280, 800);
    w.viewer->show();
    proto::ToWatchHello hello;
    hello.url = stand.room.url();
    hello.token = stand.tokens.viewer;
    hello.streamer = "alice";
    hello.volume = 1;
    w.view->send(hello);
    return w;
  };
  const auto close = [](Watching& w) {
    QCoro::waitFor(w.view->close());
    w.viewer.reset();
    pump([] { return false; }, 500);
  };

  std::vector<double> decodedMs;
  std::vector<double> paintedMs;
  for (int run = 0; run < 5; ++run) {
    QElapsedTimer since;
    since.start();
    auto w = open();
    std::optional<double> decoded;
    const bool shown = pump(
        [&] {
          if (!decoded && w.watch->video() && w.watch->video()->pictures() > 0)
            decoded = static_cast<double>(since.nsecsElapsed()) / 1e6;
          return w.viewer->picture()->painted() > 0;
        },
        20000);
    if (!shown || !decoded) {
      std::fprintf(stderr, "watch %d: no picture within 20 s\n", run + 1);
      return 1;
    }
    decodedMs.push_back(*decoded);
    paintedMs.push_back(static_cast<double>(since.nsecsElapsed()) / 1e6);
    close(w);
  }
  std::printf(
      "first picture after hello (5 watches): decoded median %.0f ms (%.0f..%.0f), "
      "painted median %.0f ms (%.0f..%.0f)\n",
      median(decodedMs), *std::min_element(decodedMs.begin(), decodedMs.end()),
      *std::max_element(decodedMs.begin(), decodedMs.end()), median(paintedMs),
      *std::min_element(paintedMs.begin(), paintedMs.end()),
      *std::max_element(paintedMs.begin(), paintedMs.end()));

  // A steady watch: 3 s to settle, then 10 s counted.
  auto w = open();
  pump([] { return false; }, 3000);
  const auto decodedBefore = w.watch->video() ? w.watch->video()->pictures() : 0;
  const int paintedBefore = w.viewer->picture()->painted();
  const double cpuBefore = cpuSeconds();
  QElapsedTimer window;
  window.start();
  pump([] { return false; }, 10000);
  const double seconds = static_cast<double>(window.nsecsElapsed()) / 1e9;
  const double cpu = cpuSeconds() - cpuBefore;
  const auto decodedAfter = w.watch->video() ? w.watch->video()->pictures() : 0;
  std::printf("720p30 over %.1f s: %.1f pictures/s decoded, %.1f painted; CPU %.0f %% of a core\n",
              seconds, static_cast<double>(decodedAfter - decodedBefore) / seconds,
              static_cast<double>(w.viewer->picture()->painted() - paintedBefore) / seconds,
              100.0 * cpu / seconds);
  close(w);
  live.stop();
  return 0;
}
