// The headset publisher end to end (run inside devserver/netns_run.sh): the real `orvel-publish`
// sends a 16:10 Xvfb screen showing the test window's game scene as 1280 × 720 at 30 fps through
// the stand-in room server, and a viewer in the room decodes it.
//
// - The publisher's own figures over 10 s of stats lines: median fps and kbps.
// - Pictures the viewer decoded per second over the same time, all of the asked size.
// - CPU of the publisher (capture, scaling, x264, the room client), in percent of one core.
//
//   devserver/netns_run.sh build/bench/orvel_bench_publish

#include <cstdio>
#include <thread>

#include "app/publish/tests/publisher_stand.hpp"
#include "bench/bench_figures.hpp"
#include "media/x11/testing/test_window.hpp"

namespace {

using namespace orvel;
using publish::testing::Clock;
using publish::testing::Json;

double median(std::vector<double> values) { return bench::percentile(std::move(values), 0.5); }

}  // namespace

int main() {
  using namespace std::chrono_literals;
  publish::testing::Stand stand;
  media::x11::testing::TestWindow game(
      stand.x.display(), {.width = 1280, .height = 800, .overrideRedirect = true, .scene = "game"});
  publish::testing::PublisherProcess publisher(stand.x.display());
  if (!publisher.ready()) {
    std::fprintf(stderr, "publish bench: the publisher never said ready\n");
    return 1;
  }
  if (!publisher.goLive(stand.room.url(), stand.tokens.streamer,
                        {{"fps", 30}, {"max_kbps", 6000}, {"max_height", 720}})) {
    std::fprintf(stderr, "publish bench: not live\n%s\n", publisher.finish().c_str());
    return 1;
  }
  helper::live::testing::Viewer viewer(stand.room.url(), stand.tokens.viewer);
  std::thread follow([&] { viewer.follow(16s); });
  // The first seconds ramp the rate up; the figures are of the ten after them.
  for (int i = 0; i < 4; ++i) publisher.until("stats", 5s);
  const std::size_t picturesBefore = viewer.pictures().size();
  const double cpuBefore = bench::cpuSeconds(publisher.pid());
  const auto began = Clock::now();
  std::vector<double> fps;
  std::vector<double> kbps;
  for (int i = 0; i < 10; ++i) {
    const auto line = publisher.until("stats", 5s);
    if (!line) break;
    fps.push_back((*line)["d"]["fps"].get<double>());
    kbps.push_back((*line)["d"]["kbps"].get<double>());
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  const double cpu = bench::cpuSeconds(publisher.pid()) - cpuBefore;
  const std::size_t picturesAfter = viewer.pictures().size();
  follow.join();
  publisher.line({{"t", "stop"}});
  publisher.finish();

  std::printf("publisher stats over %zu lines: median %.1f fps, %.0f kbps (target 6000)\n", fps.size(),
              median(fps), median(kbps));
  std::printf("viewer decoded %.1f pictures/s; %zu of %zu at 1280x720\n",
              static_cast<double>(picturesAfter - picturesBefore) / seconds,
              viewer.countPictures(1280, 720), viewer.pictures().size());
  std::printf("publisher CPU: %.0f %% of one core\n", 100.0 * cpu / seconds);
  return 0;
}
