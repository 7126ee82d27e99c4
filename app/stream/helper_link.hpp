#pragma once

// A typed link over one helper process: each output line that is a message of the family
// (FromLive or FromWatch) reaches `onMessage`, messages go out as one line of compact JSON, and
// `onGone` says once that the helper has ended by itself, after its last lines.

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <string>

#include "app/platform/clock.hpp"
#include "app/stream/helper_process.hpp"
#include "proto/wire_union.hpp"

namespace orvel::stream {

class HelperLinkBase : public std::enable_shared_from_this<HelperLinkBase> {
 public:
  // How long the link waits after the exit for the output's end.
  static constexpr platform::Millis kLastLinesWait{1000};

  virtual ~HelperLinkBase() = default;

  HelperProcess& process() { return *process_; }
  const std::shared_ptr<HelperProcess>& processHandle() const { return process_; }
  bool detached() const { return detached_; }

  // Compact JSON text as one line.
  void sendJson(const proto::Json& message);
  // No callback from now on.
  void detach();
  // Detach, then the process's close; completes when the helper has ended.
  QCoro::Task<> close();

 protected:
  HelperLinkBase(std::shared_ptr<HelperProcess> process, std::function<void()> onGone,
                 platform::Clock& clock)
      : process_(std::move(process)), onGone_(std::move(onGone)), clock_(clock) {}

  // Reads the object as a message and gives back its delivery; throws when it is not one.
  virtual std::function<void()> parse(const proto::Json& object) = 0;
  void attach();

 private:
  void onLine(const std::string& line);
  void linesEnded();
  void exited();
  void gone();

  std::shared_ptr<HelperProcess> process_;
  std::function<void()> onGone_;
  platform::Clock& clock_;
  bool detached_ = false;
  bool linesDone_ = false;
  bool waitingForLines_ = false;
  platform::Timer lastLines_;
};

template <class Message>
class HelperLink final : public HelperLinkBase {
 public:
  using Parser = std::function<Message(const proto::Json&)>;

  static std::shared_ptr<HelperLink> make(std::shared_ptr<HelperProcess> process,
                                          std::function<void(const Message&)> onMessage,
                                          std::function<void()> onGone, platform::Clock& clock,
                                          Parser parser = {}) {
    if (!parser)
      parser = [](const proto::Json& object) { return proto::readUnion<Message>(object); };
    std::shared_ptr<HelperLink> link(new HelperLink(std::move(process), std::move(onMessage),
                                                    std::move(onGone), clock, std::move(parser)));
    link->attach();
    return link;
  }

  template <class Kind>
  void send(const Kind& message) {
    sendJson(proto::writeFrame(message));
  }

 private:
  HelperLink(std::shared_ptr<HelperProcess> process, std::function<void(const Message&)> onMessage,
             std::function<void()> onGone, platform::Clock& clock, Parser parser)
      : HelperLinkBase(std::move(process), std::move(onGone), clock),
        onMessage_(std::move(onMessage)),
        parser_(std::move(parser)) {}

  std::function<void()> parse(const proto::Json& object) override {
    return [this, message = parser_(object)] {
      if (onMessage_) onMessage_(message);
    };
  }

  std::function<void(const Message&)> onMessage_;
  Parser parser_;
};

// Closes the link without waiting; it lives until the helper has ended.
void closeDetached(std::shared_ptr<HelperLinkBase> link);

}  // namespace orvel::stream
