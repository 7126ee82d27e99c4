// One hostile message into an open chat pane, from a server that relays what it should refuse (a
// timing harness against the stand-in on loopback). Each case runs in a child process of its own,
// so its peak memory is its own: the formatter's time and peak memory on the whole text, the
// time from the send to the message in the app's world and to its row painted (the send is
// written off the app's thread), the UI thread's longest stall while the message arrives and is
// shown, the resident memory before it and at its peak, and the time the controller takes to
// shut down with the message on screen.
//
//   orvel_bench_chat_long [--limit-s N] [case...]
// Cases: word-1mb, word-10mb (one word of that many letters), stars-80kb ("**" 40,000 times),
// nested-585kb (runs of 2,000 stars, each nesting a thousand levels, between spoilers, italics
// and code). A child that does not show the message within the limit (60 s by default) is
// stopped and reported so.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <atomic>
#include <cstdlib>
#include <new>
#include <QElapsedTimer>
#include <QTimer>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/state/message_format.hpp"
#include "app/state/text16.hpp"
#include "app/ui/chat/chat_list.hpp"
#include "app/ui/chat/tests/chat_session.hpp"
#include "app/ui/theme/fonts.hpp"
#include "app/ui/theme/theme.hpp"

using namespace orvel;
using namespace orvel::ui::chat;
using net::testing::waitUntil;

// The C++ heap in use and its peak, so the formatter's own memory can be told apart from what
// the process held before.
std::atomic<long long> heapNow{0};
std::atomic<long long> heapPeak{0};

void* operator new(std::size_t size) {
  void* p = std::malloc(size + 16);
  if (!p) throw std::bad_alloc();
  *static_cast<std::size_t*>(p) = size;
  const long long now = heapNow += static_cast<long long>(size);
  long long peak = heapPeak.load();
  while (now > peak && !heapPeak.compare_exchange_weak(peak, now)) {
  }
  return static_cast<char*>(p) + 16;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  void* block = static_cast<char*>(p) - 16;
  heapNow -= static_cast<long long>(*static_cast<std::size_t*>(block));
  std::free(block);
}
void operator delete(void* p, std::size_t) noexcept {
  operator delete(p);
}

namespace {

double statusMb(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::stod(line.substr(std::strlen(key))) / 1024.0;
  }
  return -1;
}

std::string content(const std::string& name) {
  if (name == "word-1mb") return std::string(1024 * 1024, 'w');
  if (name == "word-10mb") return std::string(10 * 1024 * 1024, 'w');
  if (name == "stars-80kb") {
    std::string s;
    for (int i = 0; i < 40000; ++i) s += "**";
    return s;
  }
  if (name == "nested-585kb") {
    // Star runs nest as deep as they are long (each level keeps the stars inside the outer
    // pair), between spoilers, italics and code.
    std::string s;
    while (s.size() < 585 * 1024) s += std::string(2000, '*') + " ||hidden **bold** *it*|| `c` ";
    return s;
  }
  return {};
}

// POSTs `body` to the stand-in's test control from a thread of its own, so that writing the
// request costs the app's event loop nothing.
void postOffThread(int port, std::string path, std::string body) {
  std::thread([port, path = std::move(path), body = std::move(body)] {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return (void)close(fd);
    const std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                "Content-Type: application/json\r\nConnection: close\r\n"
                                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    for (std::size_t at = 0; at < request.size();) {
      const auto n = send(fd, request.data() + at, request.size() - at, 0);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    char sink[4096];
    while (recv(fd, sink, sizeof sink, 0) > 0) {
    }
    close(fd);
  }).detach();
}

// The longest gap between the turns of the UI thread's event loop while it runs.
class StallWatch {
 public:
  StallWatch() {
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setInterval(1);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      const double now = static_cast<double>(clock_.nsecsElapsed()) / 1e6;
      longest_ = std::max(longest_, now - last_);
      last_ = now;
    });
    clock_.start();
    timer_.start();
  }
  double longest() const { return longest_; }

 private:
  QTimer timer_;
  QElapsedTimer clock_;
  double last_ = 0;
  double longest_ = 0;
};

// Forgets the peak resident size so far: VmHWM starts again from the resident size now.
void resetPeak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

// The formatter alone on the whole text: the best of three runs, and the peak it took.
void formatFigures(const std::string& name, const std::string& text) {
  const std::u16string wide = state::toUtf16(text);
  const long long before = heapNow.load();
  heapPeak = before;
  double best = 1e9;
  std::size_t parts = 0;
  for (int i = 0; i < 3; ++i) {
    QElapsedTimer t;
    t.start();
    parts += state::formatParts(wide).size();
    best = std::min(best, static_cast<double>(t.nsecsElapsed()) / 1e6);
  }
  std::printf("%-14s format=%.1f ms, heap at most +%.2f MB over its input (%zu parts)\n",
              name.c_str(), best, static_cast<double>(heapPeak.load() - before) / 1048576.0,
              parts / 3);
}

int runCase(const std::string& name, int limitS) {
  int argc = 1;
  char arg0[] = "orvel-chat-long";
  char* argv[] = {arg0, nullptr};
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  ui::theme::loadFonts();
  ui::theme::Theme::current().apply();
  testing::ChatSession session;
  if (!session.logIn()) {
    std::printf("%-14s login failed\n", name.c_str());
    return 1;
  }
  const Id channel = session.channelId("general");
  ChatPane* pane = session.open(channel, QSize(900, 720));
  if (!session.waitLoaded(pane)) {
    std::printf("%-14s general did not load\n", name.c_str());
    return 1;
  }
  session.server().control(QStringLiteral("config"), {{"unchecked_content", true}});
  session.act("alice", proto::Json::object());  // alice online before the clock starts
  waitUntil([] { return false; }, 500);
  const std::string text = content(name);
  formatFigures(name, text);
  const auto* log = session.controller().worldModel().world()->logs.find(channel);
  const Id lastBefore = log && !log->messages.empty() ? log->messages.back().id : 0;
  resetPeak();
  const double before = statusMb("VmRSS:");

  const std::string body =
      proto::Json{{"username", "alice"},
                  {"frame", {{"t", "msg_send"}, {"d", {{"channel_id", channel}, {"content", text}}}}}}
          .dump();
  // When the message reaches the world, and when its row is painted.
  std::optional<double> inWorldMs;
  std::optional<double> shownMs;
  QElapsedTimer sent;
  const auto arrived = [&] {
    const auto* now = session.controller().worldModel().world()->logs.find(channel);
    return now && !now->messages.empty() && now->messages.back().id > lastBefore ? now : nullptr;
  };
  QObject::connect(&session.controller().worldModel(), &state::WorldModel::changed, [&] {
    if (!inWorldMs && arrived()) inWorldMs = static_cast<double>(sent.nsecsElapsed()) / 1e6;
  });
  StallWatch watch;
  sent.start();
  postOffThread(session.server().url().port(), "/_test/act", body);
  waitUntil(
      [&] {
        const auto* now = arrived();
        if (now && pane->list()->painted(now->messages.back().id)) {
          shownMs = static_cast<double>(sent.nsecsElapsed()) / 1e6;
          return true;
        }
        return false;
      },
      limitS * 1000);
  if (!shownMs) {
    std::printf("%-14s size=%.0f KB not shown within %d s (stall so far %.0f ms, peak %.0f MB)\n",
                name.c_str(), static_cast<double>(text.size()) / 1024, limitS, watch.longest(),
                statusMb("VmHWM:"));
    std::fflush(stdout);
    _exit(2);  // the UI thread may still be busy: no orderly end
  }
  waitUntil([] { return false; }, 1000);  // a second of the message on screen
  const double stall = watch.longest();
  const double peak = statusMb("VmHWM:");
  QElapsedTimer quit;
  quit.start();
  session.closePanes();
  session.shutdown(session.controller());
  const double quitMs = static_cast<double>(quit.nsecsElapsed()) / 1e6;
  std::printf(
      "%-14s size=%.0f KB shown=%.1f ms (in the world at %.1f ms) longest stall=%.1f ms "
      "rss before=%.0f MB peak=%.0f MB (+%.0f MB) quit=%.0f ms\n",
      name.c_str(), static_cast<double>(text.size()) / 1024, *shownMs, inWorldMs.value_or(-1),
      stall, before, peak, peak - before, quitMs);
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int limitS = 60;
  std::vector<std::string> cases;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--limit-s") == 0 && i + 1 < argc) {
      limitS = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--case") == 0 && i + 1 < argc) {
      return runCase(argv[i + 1], limitS);
    } else {
      cases.emplace_back(argv[i]);
    }
  }
  if (cases.empty()) cases = {"word-1mb", "word-10mb", "stars-80kb", "nested-585kb"};
  for (const auto& name : cases) {
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
      // A case that runs away with memory stops at 6 GB instead of taking the machine.
      rlimit limit{6UL << 30, 6UL << 30};
      setrlimit(RLIMIT_AS, &limit);
      const std::string limitText = std::to_string(limitS);
      execl("/proc/self/exe", argv[0], "--limit-s", limitText.c_str(), "--case", name.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    // The child's own limit stops waiting for the message; this one also covers a stalled loop.
    int status = 0;
    for (int waited = 0; waited < (limitS + 60) * 10; ++waited) {
      if (waitpid(child, &status, WNOHANG) == child) break;
      usleep(100000);
      if (waited + 1 == (limitS + 60) * 10) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        std::printf("%-14s killed after %d s\n", name.c_str(), limitS + 60);
      }
    }
    if (WIFSIGNALED(status) && WTERMSIG(status) != SIGKILL)
      std::printf("%-14s ended by signal %d (%s)\n", name.c_str(), WTERMSIG(status),
                  strsignal(WTERMSIG(status)));
  }
  return 0;
}
