// The chat pane's figures, offscreen in one process: opening a channel of 1,000 loaded messages
// to its first paint and to the landed view; one scroll step's repaint in a channel of 10,000;
// the resident memory of 100 channels of 1,000 messages with a pane open; a burst of 100,000 new
// messages through the controller's frame path into an open pane (the longest stall of the UI
// thread and what a kept message costs).

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <malloc.h>

#include <fstream>
#include <memory>
#include <unistd.h>

#include "app/controller/app_controller.hpp"
#include "app/platform/fake_clock.hpp"
#include "app/settings/secure_store.hpp"
#include "app/ui/chat/chat_list.hpp"
#include "app/ui/chat/chat_pane.hpp"
#include "app/ui/theme/theme.hpp"

namespace {

using namespace orvel;
using namespace orvel::ui::chat;
using state::Id;

QApplication& app() {
  static int argc = 1;
  static char name[] = "orvel-chat-bench";
  static char* argv[] = {name, nullptr};
  static QApplication* instance = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    return new QApplication(argc, argv);
  }();
  return *instance;
}

double heapBytes() {
  return static_cast<double>(mallinfo2().uordblks);
}

double residentMb() {
  std::ifstream statm("/proc/self/statm");
  long size = 0;
  long resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1048576.0;
}

const char* kLines[] = {
    "gg, that last round was close",
    "anyone up for a rematch at nine? https://example.com/lobby/42",
    "@alice did you keep the replay?",
    "no spoilers please, but ||the boss has a second phase||",
    "set `fps_max` to 144 and it stopped stuttering",
    "brb",
    "the new map is **huge**, took me ten minutes to find the bridge and another five to get "
    "across it without falling into the river below",
};

proto::Message sample(Id id, Id channel, std::int64_t at) {
  proto::Message m;
  m.id = id;
  m.channelId = channel;
  m.authorId = id % 7 + 1;
  m.author = "player" + std::to_string(id % 7 + 1);
  m.content = kLines[id % 7];
  m.createdAt = at;
  if (id % 13 == 0) m.reactions = {{"🔥", {1, 2}}};
  if (id % 17 == 0) m.reply = proto::Quote{id - 1, "player2", "the message before", false};
  return m;
}

proto::HistoryResponse page(Id channel, Id firstId, int count) {
  proto::HistoryResponse p;
  for (int i = 0; i < count; ++i) {
    const Id id = firstId + i;
    p.messages.push_back(sample(id, channel, 1765000000000 + id * 60000));
  }
  return p;
}

// A controller without a session (frames reach the models alone) and its stores.
struct AppFirst {
  AppFirst() { app(); }
};

struct Host : AppFirst {
  QTemporaryDir tmp;
  QNetworkAccessManager http;
  diag::DetailedLogsIo io;
  settings::SettingsStore settings{tmp.path().toStdString(),
                                   tmp.path().toStdString() + "/old.json"};
  settings::MemorySecureStore secrets;
  settings::SessionStore sessions{"orvel.session", secrets};
  platform::FakeClock clock;
  controller::AppController controller{
      platform::Capabilities::current(),          io,   http, "bench", sessions, settings, nullptr,
      std::make_shared<orvel::voice::VoiceKit>(), clock};
  std::unique_ptr<QWidget> window;

  Host() {
    app();
    proto::ServerReady ready;
    ready.protoVersion = 3;
    ready.me = {1, "player1"};
    for (Id u = 1; u <= 7; ++u) ready.users.push_back({u, "player" + std::to_string(u)});
    for (Id c = 1; c <= 100; ++c)
      ready.channels.push_back({c, "channel" + std::to_string(c), proto::ChannelKind::text, c});
    ready.messageEdits = true;
    ready.pins = true;
    ready.search = true;
    controller.onServer(proto::ServerMsg{ready});
  }
  ~Host() {
    pane.reset();
    window.reset();
  }

  void load(Id channel, int messages) {
    controller.onHistory(channel, page(channel, channel * 1000000, messages), false);
  }
  // The window stands already (as the shell's does); the pane is made inside it and laid out.
  ChatPane* open(Id channel) {
    if (!window) {
      window = std::make_unique<QWidget>();
      window->resize(900, 720);
      auto* box = new QVBoxLayout(window.get());
      box->setContentsMargins(0, 0, 0, 0);
      window->show();
      while (!window->testAttribute(Qt::WA_Mapped)) QCoreApplication::processEvents();
    }
    pane.reset(makeChatPane(controller, channel, nullptr, nullptr, {}, true, window.get()));
    window->layout()->addWidget(pane.get());
    window->layout()->activate();
    return pane.get();
  }
  std::unique_ptr<ChatPane> pane;
};

// Runs the pane's turns (rebuild, layout, the steps after a frame) until none is left.
void turns() {
  for (int i = 0; i < 8; ++i) QCoreApplication::sendPostedEvents();
}

void openChannelOf1000(benchmark::State& state) {
  Host host;
  host.load(5, 1000);
  double landed = 0;
  for (auto _ : state) {
    QElapsedTimer timer;
    timer.start();
    ChatPane* pane = host.open(5);
    host.window->repaint();
    const double first = static_cast<double>(timer.nsecsElapsed()) / 1e6;
    turns();
    host.window->repaint();
    landed += static_cast<double>(timer.nsecsElapsed()) / 1e6;
    state.SetIterationTime(first / 1000.0);
    if (pane->list()->maxOffset() <= 0 || pane->list()->offset() != pane->list()->maxOffset())
      state.SkipWithError("not at the end");
    host.pane.reset();
  }
  state.counters["landed_ms"] = landed / static_cast<double>(state.iterations());
}
BENCHMARK(openChannelOf1000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void scrollStepIn10000(benchmark::State& state) {
  Host host;
  host.load(5, 10000);
  ChatPane* pane = host.open(5);
  turns();
  ChatList* list = pane->list();
  if (list->viewportExtent() < 400) state.SkipWithError("no room");
  list->jumpTo(list->maxOffset() / 2);
  list->viewport()->repaint();
  const int step = list->verticalScrollBar()->singleStep() * 3;  // one wheel notch
  int direction = 1;
  int steps = 0;
  for (auto _ : state) {
    // Down and up across the middle, so rows come and go from the layout cache.
    if (++steps % 200 == 0) direction = -direction;
    list->jumpTo(list->offset() + direction * step);
    list->viewport()->repaint();
  }
  state.counters["layouts_kept"] = static_cast<double>(list->layoutsKept());
  state.counters["rows_measured"] = static_cast<double>(list->measuredRows());
}
BENCHMARK(scrollStepIn10000)->Unit(benchmark::kMillisecond)->Iterations(2000);

void residentWith100x1000(benchmark::State& state) {
  for (auto _ : state) {
    const double before = residentMb();
    Host host;
    for (Id c = 1; c <= 100; ++c) host.load(c, 1000);
    ChatPane* pane = host.open(7);
    turns();
    host.window->repaint();
    // Walk the open channel top to bottom once, as a reader would.
    for (double at = 0; at < pane->list()->maxOffset(); at += pane->list()->viewportExtent()) {
      pane->list()->jumpTo(at);
      pane->list()->viewport()->repaint();
    }
    state.counters["resident_mb"] = residentMb();
    state.counters["growth_mb"] = residentMb() - before;
  }
}
BENCHMARK(residentWith100x1000)->Unit(benchmark::kMillisecond)->Iterations(1);

void burstOf100000(benchmark::State& state) {
  for (auto _ : state) {
    Host host;
    host.load(5, 1000);
    ChatPane* pane = host.open(5);
    turns();
    const double before = heapBytes();
    // The frames as the link hands them over: one at a time through the controller's path.
    double longestFrame = 0;
    QElapsedTimer all;
    all.start();
    for (Id i = 0; i < 100000; ++i) {
      QElapsedTimer one;
      one.start();
      host.controller.onServer(
          proto::ServerMsg{proto::ServerMsgNew{sample(10000000 + i, 5, 1766000000000 + i)}});
      longestFrame = std::max(longestFrame, static_cast<double>(one.nsecsElapsed()) / 1e6);
    }
    const double frames = static_cast<double>(all.nsecsElapsed()) / 1e6;
    QElapsedTimer rebuild;
    rebuild.start();
    turns();
    host.window->repaint();
    const double pane_ms = static_cast<double>(rebuild.nsecsElapsed()) / 1e6;
    state.counters["frames_total_ms"] = frames;
    state.counters["frame_us"] = frames * 1000 / 100000;
    state.counters["longest_frame_ms"] = longestFrame;
    state.counters["pane_rebuild_ms"] = pane_ms;
    state.counters["kept_bytes_per_message"] = (heapBytes() - before) / 100000;
    if (pane->list()->rows().size() < 101000) state.SkipWithError("rows missing");
  }
}
BENCHMARK(burstOf100000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
