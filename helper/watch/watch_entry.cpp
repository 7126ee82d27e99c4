/*
 * Connects a network session, a decode thread and a sound output to one window by channels.
 * Received units go from the session to the decoder, whose pictures land in a shared slot, while
 * decoder events, app commands and session events all meet in the window's inbox; sound blocks go
 * straight to the output thread. Commands travel the other way, from the window to the session.
 * The steps after the window's end depend on their order: the inbox closes, the session is told to
 * close, a bounded wait follows, and the output is flushed last.
 */
#include "helper/watch/watch_entry.hpp"

#include <cstdlib>
#include <thread>

#include "base/log.hpp"
#include "base/thread_name.hpp"
#include "media/decode_thread.hpp"
#include "helper/shell/app_pid.hpp"
#include "helper/shell/ipc.hpp"
#include "helper/shell/named_thread.hpp"
#include "helper/shell/startup.hpp"
#include "helper/watch/sound_output.hpp"
#include "helper/watch/sync_mark_matcher.hpp"
#include "helper/watch/viewer_window.hpp"
#include "helper/watch/watch_session.hpp"

namespace orvel::helper::watch {
namespace {

using std::chrono::milliseconds;

// Has to exceed the session's two bounded waits on its way out: 1000 ms for closing the room and
// 300 ms for the runtime's shutdown make 1300 ms.
constexpr milliseconds kSessionEndLimit{1500};
constexpr milliseconds kFlushLimit{1000};
// Covers both waits after the window's end: 1500 ms for the session and 1000 ms for the flush make
// 2500 ms, which leaves 500 ms for the window itself to go. Raising either limit eats into that
// margin.
constexpr std::chrono::seconds kTeardownLimit{3};

void log(base::LogLevel level, std::string_view message, std::initializer_list<base::LogField> fields = {}) {
  base::logEvent(level, kWatchTarget, message, fields);
}

const char* decoderName(proto::StreamDecoder decoder) { return decoder == proto::StreamDecoder::cpu ? "cpu" : "auto"; }

// Ends the process 3 s after the first close unless the orderly end came first.
void startTeardownWatchdog() {
  // Detached because nobody joins it: when the process ends in time, this thread ends with it in
  // the middle of its sleep.
  try {
    std::thread([] {
      base::nameThisThread("orvel-viewer-exit");
      std::this_thread::sleep_for(kTeardownLimit);
      base::logEvent(base::LogLevel::warn, kWindowTarget, "watch: the teardown took too long; exiting");
      shell::flushIpcOutput(kFlushLimit);
      shell::exitProcess(0);
    }).detach();
  } catch (const std::system_error&) {
    // Only the guarantee of an end within 3 s is lost.
  }
}

// Forwards one channel into the window's inbox until either side has gone.
template <class T, class F>
void relay(std::string name, base::Receiver<T> from, std::shared_ptr<ViewerInbox> inbox, F toMessage) {
  // The 100 ms limit on a receive lets a quiet channel still notice a closed inbox; an unlimited
  // wait would hold the thread until the next item. An empty receive alone is no end, so ended()
  // decides that.
  shell::spawnNamedThread(
      std::move(name),
      [from = std::make_shared<base::Receiver<T>>(std::move(from)), inbox, toMessage]() mutable {
        while (!inbox->closed()) {
          auto item = from->recvFor(milliseconds(100));
          if (!item) {
            if (from->ended()) return;
            continue;
          }
          if (!inbox->post(toMessage(std::move(*item)))) return;
        }
      },
      "relay thread");
}

}  // namespace

void runWatch(std::uint32_t appPid) {
  shell::logBanner();
  // The room client here always hands received video over undecoded; there is no decoding of
  // its own to switch off.
  auto [appTx, appRx] = base::makeChannel<AppCommand>();
  // The queued AppGone gives the window a chance to close in order; after the grace period the
  // process is finished regardless. The callback keeps its own copy of the sender, since the stdin
  // thread takes the original.
  shell::watchAppPid(appPid, [queue = appTx]() mutable {
    queue.send(shell::AppGone{});
    std::this_thread::sleep_for(shell::kAppGoneGrace);
    shell::finishAndExit();
  });

  auto [firstTx, firstRx] = base::makeChannel<shell::FirstWatchMessage>();
  shell::spawnNamedThread(
      "watch-stdin",
      [firstTx = std::move(firstTx), commands = std::move(appTx)]() mutable {
        shell::watchStdinReader(std::move(firstTx), std::move(commands));
      },
      "stdin thread");

  // Blocks until the stdin thread delivers its first message. If the sender goes away without one,
  // the reason becomes "eof" and takes the same path as a close before the hello.
  auto first = firstRx.recv().value_or(shell::FirstWatchMessage{std::string("eof")});
  firstRx.close();
  auto& lines = processWatchLines();
  if (auto* reason = std::get_if<std::string>(&first)) {
    log(base::LogLevel::info, "watch: closed before hello", {{"reason", *reason}});
    lines.close(*reason);
    return;
  }
  const auto& hello = std::get<proto::ToWatchHello>(first);
  log(base::LogLevel::info, "watch: hello",
      {{"has_window", hello.window.has_value()},
       {"fullscreen", hello.fullscreen},
       {"show_stats", hello.showStats},
       {"decoder", decoderName(hello.decoder)}});

  auto inbox = std::make_shared<ViewerInbox>();

  // Decoding: units in, pictures into the latest-picture slot, events stamped on their way.
  auto [unitTx, unitRx] = base::makeChannel<media::ReceivedUnit>();
  auto [decodedTx, decodedRx] = base::makeChannel<media::DecodeEvent>();
  auto slot = std::make_shared<media::PictureSlot>();
  media::DecodeThreadOptions decodeOptions;
  decodeOptions.openh264_chosen = hello.decoder == proto::StreamDecoder::cpu;
  auto decoder = media::startDecodeThread(std::move(unitRx), slot, std::move(decodedTx), std::move(decodeOptions));
  // Neither session nor window exists yet, so a failed start ends the process with code 1 and
  // needs no teardown.
  if (!decoder) {
    std::fprintf(stderr, "decode thread: %s\n", decoder.error().c_str());
    shell::exitProcess(1);
  }
  decoder.take().detach();
  shell::spawnNamedThread(
      "orvel-video-dec-events",
      [events = std::make_shared<base::Receiver<media::DecodeEvent>>(std::move(decodedRx)), inbox]() mutable {
        while (auto event = events->recv()) {
          // The time is taken on this thread before posting, so a wait in the inbox does not shift
          // it.
          if (!inbox->post(viewer_message::Decoder{toDecoderEvent(*event, Clock::now())})) return;
        }
      },
      "decode events thread");

  // Game sound.
  auto [soundTx, soundRx] = base::makeChannel<SoundBlock>();
  auto control = std::make_shared<SoundControl>(hello.volume);
  auto soundStats = std::make_shared<SoundStats>();
  std::shared_ptr<SyncMarkMatcher> marks;
  // marks stays null unless the environment variable asks for it; otherwise the sound thread and
  // the window share one matcher.
  if (syncMarksWanted(std::getenv(kSyncMarksVariable))) {
    marks = std::make_shared<SyncMarkMatcher>();
    log(base::LogLevel::info, "watch: sync marks on");
  }
  shell::spawnNamedThread(
      "orvel-game-snd",
      [blocks = std::make_shared<base::Receiver<SoundBlock>>(std::move(soundRx)), control, soundStats, marks]() mutable {
        gameSoundOutput(std::move(*blocks), control, soundStats, marks, sdlSoundOpener());
      },
      "sound thread");

  // The session on its network thread.
  auto receive = std::make_shared<ReceiveStats>();
  auto [commandTx, commandRx] = base::makeChannel<WatchCommand>();
  auto [eventTx, eventRx] = base::makeChannel<WatchEvent>();
  // Shared, because the main thread may give up waiting and return while the session thread still
  // has to write the flag.
  auto sessionDone = std::make_shared<std::atomic<bool>>(false);
  shell::spawnNamedThread(
      "orvel-watch-net",
      [inputs = std::make_shared<SessionInputs>(SessionInputs{hello.url, hello.token, std::move(unitTx),
                                                              std::move(soundTx), std::move(commandRx),
                                                              std::move(eventTx), receive}),
       sessionDone]() mutable {
        auto runtime = shell::SessionRuntime::create(shell::kSessionWorkers, shell::plainThreadStarter(),
                                                     "orvel-watch-rt");
        if (!runtime) {
          // The window opens either way, so this failure reaches it as an event, just like a
          // failed join.
          inputs->events.send(watch_event::JoinFailed{"no async runtime: " + runtime.error()});
        } else {
          auto rt = runtime.take();
          runWatchSession(std::move(*inputs), *rt);
          // Comes before the flag is set, so the main thread's wait covers the runtime's shutdown
          // too.
          rt->shutdown(milliseconds(300));
        }
        *sessionDone = true;
      },
      "session thread");

  relay("orvel-viewer-app", std::move(appRx), inbox,
        [](AppCommand command) -> ViewerMessage { return viewer_message::App{std::move(command)}; });
  relay("orvel-viewer-events", std::move(eventRx), inbox,
        [](WatchEvent event) -> ViewerMessage { return viewer_message::Session{std::move(event)}; });

  ViewerLinks links;
  links.slot = slot;
  links.receive = receive;
  links.sound = control;
  links.soundStats = soundStats;
  // The window's links get a copy of the sender; the original stays here for the final Close.
  links.command = [commands = commandTx](WatchCommand command) mutable { commands.send(command); };
  links.lines = &lines;
  links.marks = marks;
  links.onMonitor = pointOnDisplay;
  links.startWatchdog = startTeardownWatchdog;
  links.keepAwake = media::screenSaverHooks();
  links.keepAwakeEnabled = media::keepAwakeEnabled();
  {
    ViewerState state(viewerStartOf(hello), std::move(links));
    if (auto error = launchViewer(state, *inbox)) {
      base::logEvent(base::LogLevel::error, kWatchTarget, "watch: the window failed", {{"error", *error}});
      lines.close("failed");
    }
  }
  // Lets the relay threads leave at their next check, even when their channels stay quiet.
  inbox->close();

  // The session reads this channel while joining as well as afterwards, so Close works in both
  // phases. It also takes a channel without senders as Close.
  commandTx.send(WatchCommand::Close);
  commandTx.reset();
  const auto deadline = Clock::now() + kSessionEndLimit;
  while (!*sessionDone) {
    if (Clock::now() >= deadline) {
      log(base::LogLevel::warn, "watch: the session did not end in time");
      break;
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
  shell::flushIpcOutput(kFlushLimit);
}

}  // namespace orvel::helper::watch
