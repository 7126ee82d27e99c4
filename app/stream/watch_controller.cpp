/*
 * Runs the watches of other members' streams, each from the question to the server until its
 * viewer window is gone. A watch starts as a pending entry in watches_, the server's token opens a
 * viewer helper, and viewOpened makes the entry open and sends the hello. The viewer's messages
 * come back through onLine and its exit through onGone. Except at shutdown, entries leave through
 * drop, which ends the trail, the server's side and the viewer together. Callbacks and waits can
 * outlast an entry, so they carry the watch itself and check it with current before they act.
 */
#include "app/stream/watch_controller.hpp"

#include <algorithm>
#include <cmath>

#include "app/log/logging.hpp"
#include "app/stream/completion.hpp"
#include "app/stream/helper_link.hpp"

namespace orvel::stream {

namespace {

const log::Logger& watchLog() {
  static const log::Logger log("stream.watch");
  return log;
}

const log::Logger& foregroundLog() {
  static const log::Logger log("stream.foreground");
  return log;
}

// The desktop viewer: a helper process with its own window.
class HelperWatchView final : public WatchView {
 public:
  HelperWatchView(std::shared_ptr<HelperLink<proto::FromWatch>> link, ForegroundAsk foreground)
      : link_(std::move(link)), foreground_(std::move(foreground)) {}

  ~HelperWatchView() override {
    // A view dropped without its close still ends its helper.
    if (link_ && !closed_) closeDetached(link_);
  }

  void send(const proto::ToWatch& message) override { link_->sendJson(proto::toJson(message)); }

  QCoro::Task<> show() override {
    // The permission is asked for before the show message goes out, so the helper has it by the
    // time it reads the message. A refusal is only logged and the message is sent anyway.
    if (!allowForeground(foreground_, link_->process().pid()))
      watchLog().fine("show without the foreground");
    send(proto::ToWatchShow{});
    co_return;
  }

  QCoro::Task<> close() override {
    // Set before the wait, so that the destructor does not start a second close if the view is
    // released meanwhile.
    closed_ = true;
    // The copy lives in the coroutine and keeps the link alive until its close is done, even when
    // the view itself goes first.
    auto link = link_;
    co_await link->close();
  }

 private:
  std::shared_ptr<HelperLink<proto::FromWatch>> link_;
  ForegroundAsk foreground_;
  bool closed_ = false;
};

}  // namespace

std::string_view watchPhaseName(WatchPhase phase) {
  switch (phase) {
    case WatchPhase::pending:
      return "pending";
    case WatchPhase::open:
      return "open";
    case WatchPhase::closed:
      return "closed";
  }
  return "pending";
}

// A missing callback, an empty answer and a thrown std::exception all count as a refusal, so a
// caller has one case to handle and show is never stopped by it.
bool allowForeground(const ForegroundAsk& ask, std::int64_t pid) {
  if (!ask) return false;
  try {
    return ask(pid).value_or(false);
  } catch (const std::exception& error) {
    foregroundLog().fine("allowForeground: " + log::errorTypeName(error));
  }
  return false;
}

WatchOpener helperWatchOpener(std::shared_ptr<HelperLauncher> launcher, std::int64_t appPid,
                              platform::Clock& clock, ForegroundAsk foreground) {
  // The captures live in the closure and not in the coroutine, and clock and foreground are used
  // after the wait. The closure must therefore outlive the opening; openView sees to it by holding
  // the controller, whose deps_ hold the opener. The clock is captured by reference and must
  // outlive them all.
  return [launcher, appPid, &clock, foreground](
             std::int64_t, std::function<void(const proto::FromWatch&)> onMessage,
             std::function<void()> onGone) -> QCoro::Task<std::shared_ptr<WatchView>> {
    // The streamer is not on the command line: the hello line names it.
    auto starting = launcher->start({"watch", "--app-pid", std::to_string(appPid)});
    std::shared_ptr<HelperProcess> process = co_await std::move(starting);
    auto link = HelperLink<proto::FromWatch>::make(std::move(process), std::move(onMessage),
                                                   std::move(onGone), clock);
    co_return std::make_shared<HelperWatchView>(std::move(link), foreground);
  };
}

WatchController::WatchController(Deps deps, platform::Clock& clock)
    : deps_(std::move(deps)), clock_(clock) {}

WatchController::~WatchController() = default;

std::optional<std::int64_t> WatchController::me() const {
  const auto world = deps_.world();
  if (!world || !world->me) return std::nullopt;
  return world->me->id;
}

// The entries stand in the order in which they were started, since watch appends at the back. The
// first one is the oldest, which watch relies on when it makes room.
WatchController::WatchPtr WatchController::find(std::int64_t streamer) const {
  for (const auto& [id, watch] : watches_)
    if (id == streamer) return watch;
  return nullptr;
}

// Tells whether a callback's watch is still the one in the list. It is false for an expired
// pointer, and also when the streamer was closed and watched again, because the id then matches
// but the object is another.
bool WatchController::current(std::int64_t streamer, const WatchPtr& watch) const {
  return watch && find(streamer) == watch;
}

void WatchController::notify() {
  if (!shutDown_) emit changed();
}

std::string WatchController::displayName(std::int64_t streamer) const {
  const auto world = deps_.world();
  if (world) {
    if (auto name = world->realNameOf(streamer)) return *name;
  }
  // Without a known name, streamer 42 is shown as "u42".
  return "u" + std::to_string(streamer);
}

// Reads the settings afresh and replaces only the fields set in with, so a viewer that reports its
// volume does not overwrite a window place saved just before.
void WatchController::writeStreaming(const settings::StreamSettings::With& with) {
  const settings::AppSettings settings = deps_.settings();
  settings::AppSettings::With changes;
  changes.streaming = settings.streaming.copyWith(with);
  deps_.writeSettings(settings.copyWith(changes));
}

// --- views ---------------------------------------------------------------------------------------

bool WatchController::canWatch(std::int64_t streamer) const {
  const auto id = me();
  if (shutDown_ || !deps_.opener || !deps_.decoders() || !id || streamer == *id) return false;
  // Used without a null test because me() gave an id, which it does only when the world is there.
  const auto world = deps_.world();
  if (!world->streamsSupported) return false;
  const auto* stream = world->streams.find(streamer);
  const auto channel = deps_.myVoiceChannel();
  // Any entry blocks a second watch of the same streamer, even a closed one whose window is still
  // going away.
  return stream && channel && stream->channel == *channel && !find(streamer);
}

void WatchController::watch(std::int64_t streamer) {
  if (!canWatch(streamer)) return;
  // Makes room by closing the oldest watches. With a limit of 1 and one open viewer, close marks
  // that entry closed, the next round no longer counts it, and the new watch goes ahead while the
  // old window is still closing.
  if (deps_.maxOpen) {
    while (true) {
      std::vector<std::int64_t> open;
      for (const auto& [id, w] : watches_)
        if (w->phase != WatchPhase::closed) open.push_back(id);
      // The empty test comes first because a limit of 0 is never undercut by the size; without it
      // front() would be called on an empty list.
      if (open.empty() || static_cast<int>(open.size()) < *deps_.maxOpen) break;
      const std::size_t before = watches_.size();
      const auto phaseBefore = find(open.front())->phase;
      close(open.front());
      const auto after = find(open.front());
      // A close that changed nothing would loop for ever.
      if (watches_.size() == before && after && after->phase == phaseBefore) break;
    }
  }
  // The entry goes in before the question is asked, because onToken ignores a token that finds no
  // pending watch.
  watches_.emplace_back(streamer, std::make_shared<Watch>());
  notice_.reset();
  deps_.asks->ask(streamer, proto::ClientStreamWatch{.streamer = streamer,
                                                     .decoders = deps_.decoders().value_or(
                                                         std::vector<proto::VideoCodec>{})});
  notify();
}

// Closed entries are listed too, until their viewer is gone and drop removes them.
std::vector<std::pair<std::int64_t, WatchPhase>> WatchController::watching() const {
  std::vector<std::pair<std::int64_t, WatchPhase>> out;
  for (const auto& [id, watch] : watches_) out.emplace_back(id, watch->phase);
  return out;
}

std::optional<WatchPhase> WatchController::phaseOf(std::int64_t streamer) const {
  if (const auto watch = find(streamer)) return watch->phase;
  return std::nullopt;
}

void WatchController::show(std::int64_t streamer) {
  if (shutDown_) return;
  const auto watch = find(streamer);
  if (!watch || watch->phase != WatchPhase::open || !watch->view) return;
  // The view is passed as an argument and not captured: arguments are copied into the coroutine,
  // while captures would die with the temporary lambda at the end of the statement. Nobody waits
  // for the result, so exceptions are caught inside. The other detached coroutines here follow the
  // same pattern.
  [](std::shared_ptr<WatchView> view) -> QCoro::Task<> {
    try {
      co_await view->show();
    } catch (const std::exception& error) {
      watchLog().fine("show failed: " + log::errorTypeName(error));
    }
  }(watch->view);
}

void WatchController::dismissNotice() {
  if (!notice_) return;
  notice_.reset();
  notify();
}

// Without a view the entry goes at once. With one, the viewer is told to stop and the entry stays
// as closed until the viewer reports its end, exits or overruns the limit; only then does drop
// tell the server.
void WatchController::close(std::int64_t streamer) {
  const auto watch = find(streamer);
  if (!watch) return;
  if (!watch->view) {
    // The token has been used, so there is no question left to cancel. The viewer still on its way
    // is closed by viewOpened, which no longer finds this entry.
    if (watch->opening) {
      drop(streamer, {.leave = true});
      return;
    }
    const bool nothingWithdrawn =
        deps_.asks->cancel(streamer, proto::ClientStreamLeave{.streamer = streamer});
    // The result of cancel decides whether drop sends the leave message.
    drop(streamer, {.leave = nothingWithdrawn});
    return;
  }
  // A second close must not send another stop or start the time limit over again.
  if (watch->phase == WatchPhase::closed) return;
  watch->view->send(proto::ToWatchStop{});
  watch->phase = WatchPhase::closed;
  // The timer is stored in the watch, so a strong pointer in its callback could keep the watch
  // alive through itself.
  std::weak_ptr<Watch> weak = watch;
  watch->timer = clock_.start(kCloseLimit, [this, streamer, weak] {
    if (!current(streamer, weak.lock())) return;
    watchLog().warning("viewer did not close within 5 s");
    drop(streamer, {.leave = true, .reason = "stop"});
  });
  notify();
}

void WatchController::closeAll() {
  // The ids are copied first because close can erase entries, which would break a loop over
  // watches_ itself.
  std::vector<std::int64_t> ids;
  for (const auto& [id, watch] : watches_) ids.push_back(id);
  for (std::int64_t id : ids) close(id);
}

void WatchController::prefsChanged() {
  if (shutDown_) return;
  const auto& streaming = deps_.settings().streaming;
  for (const auto& [id, watch] : watches_) {
    // A watch without a viewer misses nothing: viewOpened reads the settings when it writes the
    // hello.
    if (watch->phase != WatchPhase::open || !watch->view) continue;
    watch->view->send(proto::ToWatchPrefs{.showStats = streaming.showStats,
                                          .volume = static_cast<float>(streaming.watchVolume)});
  }
}

// --- the token and the viewer --------------------------------------------------------------------

void WatchController::onToken(const proto::ServerStreamToken& token) {
  const std::int64_t streamer = token.streamer;
  const auto watch = find(streamer);
  // Only a pending watch that has not begun to open takes a token, so a repeated token cannot
  // start a second viewer for the same stream.
  if (shutDown_ || !watch || watch->phase != WatchPhase::pending || watch->view || watch->opening ||
      !deps_.opener) {
    watchLog().fine("view token ignored");
    return;
  }
  const auto url = deps_.livekitUrl();
  if (!url) {
    // The server has already granted the view, so it has to be told that it will not be used.
    drop(streamer, {.leave = true, .notice = "Streaming is not available on this server."});
    return;
  }
  // Stays true until viewOpened. Meanwhile close and streamEnded leave the answered question
  // alone, and onRefused and onAskExpired do nothing.
  watch->opening = true;
  openView(streamer, watch, *url, token.token);
}

void WatchController::openView(std::int64_t streamer, WatchPtr watch, std::string url,
                               std::string token) {
  // The coroutine holds the controller, and with it the opener, until the viewer has opened or
  // failed. shared_from_this requires that the controller is owned by a shared_ptr.
  [](std::shared_ptr<WatchController> self, std::int64_t streamer, WatchPtr watch, std::string url,
     std::string token) -> QCoro::Task<> {
    // The callbacks are handed to the view, which the watch holds and the controller holds in
    // turn. Strong pointers in them would close that circle and nothing in it would be freed.
    std::weak_ptr<WatchController> weakSelf = self;
    std::weak_ptr<Watch> weakWatch = watch;
    std::shared_ptr<WatchView> view;
    try {
      auto opening = self->deps_.opener(
          streamer,
          [weakSelf, streamer, weakWatch](const proto::FromWatch& message) {
            if (auto s = weakSelf.lock()) s->onLine(streamer, weakWatch, message);
          },
          [weakSelf, streamer, weakWatch] {
            if (auto s = weakSelf.lock()) s->onGone(streamer, weakWatch);
          });
      view = co_await std::move(opening);
    } catch (const std::exception& error) {
      watchLog().warning("viewer did not open: " + log::errorTypeName(error));
      // If the watch was closed while it opened, its entry is already gone, and a drop by id could
      // hit a newer watch of the same streamer.
      if (self->current(streamer, watch))
        self->drop(streamer, {.leave = true, .notice = "The stream window could not open."});
      co_return;
    }
    self->viewOpened(streamer, watch, std::move(view), url, token);
  }(shared_from_this(), streamer, std::move(watch), std::move(url), std::move(token));
}

void WatchController::viewOpened(std::int64_t streamer, const WatchPtr& watch,
                                 std::shared_ptr<WatchView> view, const std::string& url,
                                 const std::string& token) {
  if (shutDown_ || !current(streamer, watch)) {
    // Closed or dropped while it opened: the new viewer goes at once.
    view->send(proto::ToWatchStop{});
    // This view was never stored in the watch, so drop could not see it and it has to be closed
    // here.
    [](std::shared_ptr<WatchView> v) -> QCoro::Task<> {
      try {
        co_await v->close();
      } catch (const std::exception& error) {
        watchLog().warning("viewer close failed: " + log::errorTypeName(error));
      }
    }(std::move(view));
    return;
  }
  watch->opening = false;
  // From here on close and drop act on the viewer. The hello below is the first message sent to
  // it, since the other senders skip a watch that has no view.
  watch->view = std::move(view);
  watch->phase = WatchPhase::open;
  const auto world = deps_.world();
  const auto& streaming = deps_.settings().streaming;
  proto::ToWatchHello hello;
  hello.url = url;
  hello.token = token;
  hello.streamer = displayName(streamer);
  if (const auto* stream = world->streams.find(streamer)) hello.title = stream->title;
  hello.fullscreen = streaming.watchFullscreen;
  hello.showStats = streaming.showStats;
  hello.volume = static_cast<float>(streaming.watchVolume);
  // Any setting other than cpu goes out as auto_.
  hello.decoder = streaming.decoder == proto::StreamDecoder::cpu ? proto::StreamDecoder::cpu
                                                                 : proto::StreamDecoder::auto_;
  hello.window = streaming.viewerWindow;
  watch->view->send(hello);
  notify();
}

// Makes the trail at the first status or net message of an open watch, so a watch that never gets
// that far sends no report. The display name is fixed at that moment, while the log lines carry
// the id.
WatchTrail& WatchController::trailOf(std::int64_t streamer, Watch& watch) {
  if (!watch.trail) {
    // The controller owns the watch and the watch owns the trail, so the report callback holds the
    // controller weakly.
    std::weak_ptr<WatchController> weak = weak_from_this();
    watch.trail = std::make_unique<WatchTrail>(
        displayName(streamer),
        [streamer](const std::string& line) {
          watchLog().info("watch u" + std::to_string(streamer) + ": " + line);
        },
        [weak](const WatchReport& report) {
          if (auto self = weak.lock(); self && self->deps_.sendReport)
            self->deps_.sendReport(report);
        });
  }
  return *watch.trail;
}

void WatchController::onLine(std::int64_t streamer, const std::weak_ptr<Watch>& weak,
                             const proto::FromWatch& message) {
  const auto watch = weak.lock();
  if (!current(streamer, watch)) return;
  if (const auto* status = std::get_if<proto::FromWatchStatus>(&message)) {
    // Once the stream has ended or the viewer is closing, its figures no longer count towards the
    // report, though listeners are still notified.
    if (!watch->ended && watch->phase == WatchPhase::open)
      trailOf(streamer, *watch).status(deps_.wallNow(), *status);
    notify();
  } else if (const auto* net = std::get_if<proto::FromWatchNet>(&message)) {
    if (!watch->ended && watch->phase == WatchPhase::open) {
      auto& trail = trailOf(streamer, *watch);
      if (!trail.finished()) trail.net(*net);
    }
  } else if (const auto* closed = std::get_if<proto::FromWatchClosed>(&message)) {
    // The viewer's own reason goes into the report. Only "failed" puts up a notice; any other
    // reason closes without a word.
    DropOptions options{.leave = true, .reason = closed->reason};
    if (closed->reason == "failed") options.notice = "The stream could not be shown.";
    drop(streamer, std::move(options));
  } else if (const auto* window = std::get_if<proto::FromWatchWindow>(&message)) {
    // A rectangle without area is not saved, since the next viewer would get it as its window
    // place in the hello.
    if (window->rect.width == 0 || window->rect.height == 0) return;
    settings::StreamSettings::With with;
    with.viewerWindow = window->rect;
    writeStreaming(with);
  } else if (const auto* stats = std::get_if<proto::FromWatchStats>(&message)) {
    // prefsChanged sends this value to the viewers, so one that merely reports it back ends here
    // and causes no further write.
    if (stats->visible == deps_.settings().streaming.showStats) return;
    settings::StreamSettings::With with;
    with.showStats = stats->visible;
    writeStreaming(with);
  } else if (const auto* volume = std::get_if<proto::FromWatchVolume>(&message)) {
    // Has to come before the clamp, which lets NaN through because every comparison with it is
    // false.
    if (std::isnan(volume->volume)) return;
    settings::StreamSettings::With with;
    // Limits the stored volume to 0 to 2: 2.5 is saved as 2.0 and -0.1 as 0.0.
    with.watchVolume = std::clamp(static_cast<double>(volume->volume), 0.0, 2.0);
    writeStreaming(with);
  }
}

void WatchController::onGone(std::int64_t streamer, const std::weak_ptr<Watch>& weak) {
  const auto watch = weak.lock();
  if (!current(streamer, watch)) return;
  // An exit after close was asked for is expected. In any other phase it is logged and the user
  // gets a notice. If the viewer reported its end first, drop has removed the entry and current
  // has already returned.
  const bool wasClosed = watch->phase == WatchPhase::closed;
  if (!wasClosed) watchLog().warning("viewer helper exited without Closed");
  DropOptions options{.leave = true, .reason = "gone"};
  if (!wasClosed) options.notice = "The stream window closed unexpectedly.";
  drop(streamer, std::move(options));
}

// --- ends ----------------------------------------------------------------------------------------

void WatchController::streamEnded(std::int64_t streamer) {
  const auto watch = find(streamer);
  if (!watch) return;
  // With no window to inform, the entry goes at once and no leave is sent, as the stream is over.
  // If a viewer is still opening, viewOpened closes it on arrival.
  if (!watch->view) {
    if (!watch->opening) deps_.asks->cancel(streamer);
    drop(streamer, {.notice = "That stream has ended."});
    return;
  }
  // The end can be announced twice, by a stream state and by a later ready frame. The flag keeps
  // the second from starting the time limit again.
  if (watch->ended || watch->phase == WatchPhase::closed) return;
  watch->ended = true;
  watch->view->send(proto::ToWatchEnded{});
  std::weak_ptr<Watch> weak = watch;
  // The phase stays open so that the viewer can show the end and the user can still close it. If
  // it does not go by itself within the limit, it is dropped here.
  watch->timer = clock_.start(kEndedLimit, [this, streamer, weak] {
    if (!current(streamer, weak.lock())) return;
    drop(streamer, {.leave = true, .reason = "ended"});
  });
}

void WatchController::onServer(const proto::ServerMsg& frame) {
  if (shutDown_) return;
  if (const auto* state = std::get_if<proto::ServerStreamState>(&frame)) {
    if (!state->live) streamEnded(state->user);
  } else if (const auto* ready = std::get_if<proto::ServerReady>(&frame)) {
    // A ready frame without a stream list says nothing about the watches, while an empty list ends
    // them all.
    if (!ready->streams) return;
    // Copied because streamEnded can erase entries from watches_.
    std::vector<std::int64_t> ids;
    for (const auto& [id, watch] : watches_) ids.push_back(id);
    for (std::int64_t id : ids) {
      const bool live = std::any_of(ready->streams->begin(), ready->streams->end(),
                                    [id](const proto::LiveStream& s) { return s.user == id; });
      if (!live) streamEnded(id);
    }
  }
}

void WatchController::onRefused(std::int64_t streamer, const std::string& code) {
  const auto watch = find(streamer);
  // Only a watch still waiting for its answer can be refused; once a token was accepted, a late
  // refusal changes nothing.
  if (!StreamAsks::refusesWatch(code) || !watch || watch->view || watch->opening) return;
  std::string notice;
  if (code == "not_live")
    notice = "That stream has ended.";
  else if (code == "peer_not_in_channel")
    notice = "You can watch streams in your voice channel only.";
  else if (code == "not_in_voice")
    notice = "Join the voice channel to watch.";
  else if (code == "bad_target")
    notice = "You cannot watch your own stream.";
  else
    notice = "Streaming is not available on this server.";
  drop(streamer, {.notice = notice});
}

void WatchController::onAskExpired(std::int64_t streamer) {
  const auto watch = find(streamer);
  if (!watch || watch->view || watch->opening) return;
  watchLog().warning("no view token");
  // Unlike a refusal, silence does not show whether the server acted on the question, so a leave
  // is sent as well.
  drop(streamer, {.leave = true, .notice = "The server did not answer. Try again."});
}

void WatchController::drop(std::int64_t streamer, DropOptions options) {
  const auto at = std::find_if(watches_.begin(), watches_.end(),
                               [streamer](const auto& entry) { return entry.first == streamer; });
  if (at == watches_.end()) return;
  // Holds the watch past the erase. The entry goes first, so a late callback or a call back into
  // the controller no longer finds it and cannot drop it twice.
  const WatchPtr watch = at->second;
  watches_.erase(at);
  watch->timer.cancel();
  // The trail has to finish before the watch is released, as this is where its last report is
  // sent.
  if (watch->trail) watch->trail->finish(deps_.wallNow(), options.reason.value_or("dropped"));
  if (options.leave) deps_.send(proto::ClientStreamLeave{.streamer = streamer});
  if (watch->view) {
    [](std::shared_ptr<WatchView> view) -> QCoro::Task<> {
      try {
        co_await view->close();
      } catch (const std::exception& error) {
        watchLog().warning("viewer close failed: " + log::errorTypeName(error));
      }
    }(watch->view);
  }
  // A drop without a notice leaves an earlier one standing, until dismissNotice or the next watch
  // clears it.
  if (options.notice) notice_ = std::move(options.notice);
  notify();
}

QCoro::Task<> WatchController::shutdown() {
  if (shutDown_) co_return;
  // Keeps the controller alive across the wait at the end, even if its owner lets go of it
  // meanwhile.
  auto keep = shared_from_this();
  shutDown_ = true;
  // Empties the list before any viewer is closed, so their last messages and exits fail the check
  // in current and cannot drop anything a second time.
  auto watches = std::exchange(watches_, {});
  struct Waiting {
    int open = 0;
    Completion done;
  };
  auto waiting = std::make_shared<Waiting>();
  for (auto& [streamer, watch] : watches) {
    watch->timer.cancel();
    if (watch->trail) watch->trail->finish(deps_.wallNow(), "quit");
    // Sent for every watch, pending and closing ones included, since drop will not run for them
    // any more.
    deps_.send(proto::ClientStreamLeave{.streamer = streamer});
    if (!watch->view) continue;
    // A closed watch got its stop from close already.
    if (watch->phase != WatchPhase::closed) watch->view->send(proto::ToWatchStop{});
    ++waiting->open;
    [](std::shared_ptr<WatchView> view, std::shared_ptr<Waiting> w) -> QCoro::Task<> {
      try {
        co_await view->close();
      } catch (const std::exception& error) {
        watchLog().warning("viewer close failed: " + log::errorTypeName(error));
      }
      // Also reached after a failed close, so one broken viewer does not hold up the quit.
      if (--w->open == 0) w->done.complete();
    }(watch->view, waiting);
  }
  // Without a viewer nothing would ever complete done, and the wait would not return.
  if (waiting->open > 0) co_await waiting->done.wait();
}

}  // namespace orvel::stream
