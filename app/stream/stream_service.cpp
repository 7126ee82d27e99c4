/*
 * Runs the publisher as a child process and relays JSON lines between it and the handler. start()
 * spawns it and waits until heard() sees the ready message, exited() sees it end, or the time
 * limit passes. process_ marks the current publisher: it is cleared before a deliberate close, so
 * exited() ignores that exit and does not report it as gone.
 */
#include "app/stream/stream_service.hpp"

#include "app/log/logging.hpp"
#include "proto/json_text.hpp"

namespace orvel::stream {

namespace {

const log::Logger& serviceLog() {
  static const log::Logger log("stream.service");
  return log;
}

}  // namespace

LocalStreamService::LocalStreamService(std::filesystem::path publisher,
                                       std::vector<std::string> args, AskConsent askConsent,
                                       platform::Clock& clock,
                                       std::map<std::string, std::string> env)
    : publisher_(std::move(publisher)),
      args_(std::move(args)),
      askConsent_(std::move(askConsent)),
      clock_(clock),
      env_(std::move(env)) {}

LocalStreamService::~LocalStreamService() {
  // A destructor cannot await, so the close is left to finish without this object.
  if (process_) closeDetached(std::exchange(process_, nullptr));
}

QCoro::Task<bool> LocalStreamService::consent() {
  if (!askConsent_) co_return false;
  co_return co_await askConsent_();
}

QCoro::Task<bool> LocalStreamService::start() {
  auto keep = shared_from_this();
  // While an earlier start() still waits for the ready message, this returns false, since ready_
  // is not set yet.
  if (process_) co_return ready_;
  try {
    process_ = spawnHelper(publisher_, args_, env_, clock_);
  } catch (const std::exception& error) {
    serviceLog().warning("publisher not started: " + log::errorTypeName(error));
    co_return false;
  }
  ready_ = false;
  // Weak, so the callbacks given to the process do not keep the service alive.
  std::weak_ptr<LocalStreamService> weak = weak_from_this();
  auto process = process_;
  process->listen({.line =
                       [weak](const std::string& line) {
                         if (auto self = weak.lock()) self->heard(line);
                       },
                   .done = [] {}});
  process->whenExited([weak, process](int) {
    if (auto self = weak.lock()) self->exited(process);
  });
  readyWait_.emplace();
  Completion waited = *readyWait_;
  platform::Timer limit = clock_.start(kReadyLimit, [waited]() mutable { waited.complete(); });
  co_await waited.wait();
  readyWait_.reset();
  // After a stop() during the wait process_ no longer matches, and that stop() does the closing.
  if (!ready_ && process_ == process) {
    serviceLog().warning("the publisher did not get ready");
    process_ = nullptr;
    closeDetached(process);
  }
  co_return ready_&& process_ == process;
}

void LocalStreamService::heard(const std::string& line) {
  proto::Json message;
  try {
    message = proto::parseJson(line);
  } catch (const std::exception&) {
    serviceLog().fine("publisher line not understood");
    return;
  }
  // Valid JSON such as 5 or [] has no method to look up.
  if (!message.is_object()) return;
  const auto method = message.value("method", std::string());
  if (method == "ready") {
    ready_ = true;
    if (readyWait_) readyWait_->complete();
  } else if (method == "line" && handler_.line) {
    const auto argument = message.find("argument");
    handler_.line(argument != message.end() && argument->is_string() ? argument->get<std::string>()
                                                                     : std::string());
  }
}

void LocalStreamService::exited(const std::shared_ptr<HelperProcess>& process) {
  if (process != process_) return;  // stopped by us, or an earlier one
  process_ = nullptr;
  // An exit before ready is told by start() returning false, so gone() is kept for a publisher
  // that had been ready.
  const bool wasReady = ready_;
  ready_ = false;
  if (readyWait_) readyWait_->complete();
  if (wasReady && handler_.gone) handler_.gone();
}

void LocalStreamService::line(const std::string& text) {
  if (!process_) return;
  process_->send(proto::dumpJson(proto::Json{{"method", "line"}, {"argument", text}}));
}

QCoro::Task<> LocalStreamService::stop() {
  auto keep = shared_from_this();
  // Taken out before the await, so a second stop() finds nothing to close.
  auto process = std::exchange(process_, nullptr);
  ready_ = false;
  if (process) co_await process->close();
}

}  // namespace orvel::stream
