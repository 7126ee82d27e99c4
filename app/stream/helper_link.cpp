/*
 * Turns a helper's output lines into deliveries and its exit into at most one onGone call.
 * attach() registers the callbacks; onLine() parses and delivers, while linesEnded() and exited()
 * lead to gone() once both have happened or the wait for the last lines runs out. gone() and
 * detach() both set detached_, after which later lines and ends are ignored.
 */
#include "app/stream/helper_link.hpp"

#include "app/log/logging.hpp"
#include "proto/json_text.hpp"

namespace orvel::stream {

namespace {

const log::Logger& helperLog() {
  static const log::Logger log("stream.helper");
  return log;
}

class NotAnObject : public std::runtime_error {
 public:
  NotAnObject() : std::runtime_error("a helper line is one JSON object") {}
};

}  // namespace

void HelperLinkBase::attach() {
  // Weak, because the link owns the process that stores these callbacks; a strong pointer would
  // keep both alive in a cycle.
  std::weak_ptr<HelperLinkBase> weak = weak_from_this();
  process_->listen({.line =
                        [weak](const std::string& line) {
                          if (auto self = weak.lock()) self->onLine(line);
                        },
                    .done =
                        [weak] {
                          if (auto self = weak.lock()) self->linesEnded();
                        }});
  process_->whenExited([weak](int) {
    if (auto self = weak.lock()) self->exited();
  });
}

void HelperLinkBase::onLine(const std::string& line) {
  if (detached_) return;
  std::function<void()> deliver;
  try {
    const proto::Json object = proto::parseJson(line);
    if (!object.is_object()) throw NotAnObject();
    // Parsing only builds the delivery, so an exception from the receiver itself does not end up
    // in this catch.
    deliver = parse(object);
  } catch (const std::exception& error) {
    helperLog().fine("helper line not understood: " + log::errorTypeName(error));
    return;
  }
  // The receiver may let go of the link, while the delivery still uses it through a bare pointer.
  auto keep = shared_from_this();
  deliver();
}

void HelperLinkBase::linesEnded() {
  linesDone_ = true;
  if (waitingForLines_) gone();
}

void HelperLinkBase::exited() {
  if (detached_) return;
  if (linesDone_) {
    gone();
    return;
  }
  // A grandchild may hold the output open; the last lines get a moment, not forever.
  waitingForLines_ = true;
  lastLines_ = clock_.start(kLastLinesWait, [this] { gone(); });
}

void HelperLinkBase::gone() {
  lastLines_.cancel();
  waitingForLines_ = false;
  if (detached_) return;
  detached_ = true;
  process_->cancelLines();
  auto keep = shared_from_this();
  // Moved out first, so the callback cannot run a second time.
  if (auto onGone = std::move(onGone_)) onGone();
}

void HelperLinkBase::sendJson(const proto::Json& message) {
  process_->send(proto::dumpJson(message));
}

void HelperLinkBase::detach() {
  if (detached_) return;
  detached_ = true;
  lastLines_.cancel();
  waitingForLines_ = false;
  onGone_ = {};
  process_->cancelLines();
}

QCoro::Task<> HelperLinkBase::close() {
  auto keep = shared_from_this();
  detach();
  co_await process_->close();
}

void closeDetached(std::shared_ptr<HelperLinkBase> link) {
  if (!link) return;
  [](std::shared_ptr<HelperLinkBase> l) -> QCoro::Task<> { co_await l->close(); }(std::move(link));
}

}  // namespace orvel::stream
