#pragma once

// The streams the user watches: per streamer a token ask, a viewer opened through the opener (on
// the desktop a helper in `watch` mode with its own window) and greeted with `hello`, the
// viewer's window place, volume and statistics switch written back into the settings, its
// status and net lines fed to the watch's trail, the `ended` line when the stream is over, and
// the close.

#include <qcoro/qcorotask.h>

#include <QObject>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/platform/clock.hpp"
// moc trips over the wire-record templates; it needs none of them.
#ifndef Q_MOC_RUN
#include "app/settings/app_settings.hpp"
#include "app/state/world.hpp"
#include "app/stream/helper_process.hpp"
#include "app/stream/stream_asks.hpp"
#include "app/stream/watch_trail.hpp"
#include "proto/client_frames.hpp"
#include "proto/helper_lines.hpp"
#include "proto/server_frames.hpp"
#endif

namespace orvel::stream {

enum class WatchPhase { pending, open, closed };
std::string_view watchPhaseName(WatchPhase phase);

// An opened viewer.
class WatchView {
 public:
  virtual ~WatchView() = default;
  virtual void send(const proto::ToWatch& message) = 0;
  // Brings the viewer's window to the front.
  virtual QCoro::Task<> show() = 0;
  // Ends the viewer; completes when it has ended.
  virtual QCoro::Task<> close() = 0;
};

// Opens a viewer for a streamer; fails when it cannot be opened.
using WatchOpener = std::function<QCoro::Task<std::shared_ptr<WatchView>>(
    std::int64_t streamer, std::function<void(const proto::FromWatch&)> onMessage,
    std::function<void()> onGone)>;

// Whether the host lets a process bring its window to the front; none counts as no.
using ForegroundAsk = std::function<std::optional<bool>(std::int64_t pid)>;

// The desktop opener: a helper in `watch` mode per viewer.
WatchOpener helperWatchOpener(std::shared_ptr<HelperLauncher> launcher, std::int64_t appPid,
                              platform::Clock& clock, ForegroundAsk foreground);

// Asks the host; a failure is logged and counts as no.
bool allowForeground(const ForegroundAsk& ask, std::int64_t pid);

class WatchController : public QObject, public std::enable_shared_from_this<WatchController> {
  Q_OBJECT

 public:
  static constexpr platform::Millis kCloseLimit{5000};
  static constexpr platform::Millis kEndedLimit{10000};

  struct Deps {
    std::shared_ptr<StreamAsks> asks;
    // The decoders a watch ask carries; none while they are not known.
    std::function<std::optional<std::vector<proto::VideoCodec>>()> decoders;
    std::function<std::optional<std::string>()> livekitUrl;
    std::optional<int> maxOpen;
    // My call's channel while the call is connected or resuming.
    std::function<std::optional<std::int64_t>()> myVoiceChannel;
    WatchOpener opener;
    std::function<void(const WatchReport&)> sendReport;
    std::function<void(settings::AppSettings)> writeSettings;
    std::function<void(const proto::ClientMsg&)> send;
    std::function<settings::AppSettings()> settings;
    std::function<state::Snapshot()> world;
    // Local wall-clock time for the trails.
    std::function<Micros()> wallNow;
  };

  WatchController(Deps deps, platform::Clock& clock);
  ~WatchController() override;

  // --- read and called by views ---
  bool canWatch(std::int64_t streamer) const;
  void watch(std::int64_t streamer);
  // Every watch in the order they began, closed ones that have not gone included.
  std::vector<std::pair<std::int64_t, WatchPhase>> watching() const;
  std::optional<WatchPhase> phaseOf(std::int64_t streamer) const;
  void show(std::int64_t streamer);
  void close(std::int64_t streamer);
  const std::optional<std::string>& notice() const { return notice_; }
  void dismissNotice();

  // --- called by the stream session ---
  void closeAll();
  void prefsChanged();
  void onToken(const proto::ServerStreamToken& token);
  void onRefused(std::int64_t streamer, const std::string& code);
  void onAskExpired(std::int64_t streamer);
  void onServer(const proto::ServerMsg& frame);
  QCoro::Task<> shutdown();

 signals:
  void changed();

 private:
  struct Watch {
    WatchPhase phase = WatchPhase::pending;
    std::shared_ptr<WatchView> view;
    bool opening = false;
    bool ended = false;
    platform::Timer timer;
    std::unique_ptr<WatchTrail> trail;
  };
  using WatchPtr = std::shared_ptr<Watch>;

  struct DropOptions {
    bool leave = false;
    std::optional<std::string> notice;
    std::optional<std::string> reason;
  };

  std::optional<std::int64_t> me() const;
  WatchPtr find(std::int64_t streamer) const;
  bool current(std::int64_t streamer, const WatchPtr& watch) const;
  void notify();
  void openView(std::int64_t streamer, WatchPtr watch, std::string url, std::string token);
  void viewOpened(std::int64_t streamer, const WatchPtr& watch, std::shared_ptr<WatchView> view,
                  const std::string& url, const std::string& token);
  void onLine(std::int64_t streamer, const std::weak_ptr<Watch>& watch,
              const proto::FromWatch& message);
  void onGone(std::int64_t streamer, const std::weak_ptr<Watch>& watch);
  WatchTrail& trailOf(std::int64_t streamer, Watch& watch);
  void streamEnded(std::int64_t streamer);
  void drop(std::int64_t streamer, DropOptions options);
  std::string displayName(std::int64_t streamer) const;
  void writeStreaming(const settings::StreamSettings::With& with);

  Deps deps_;
  platform::Clock& clock_;
  std::vector<std::pair<std::int64_t, WatchPtr>> watches_;
  std::optional<std::string> notice_;
  bool shutDown_ = false;
};

}  // namespace orvel::stream
