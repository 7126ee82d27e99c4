#pragma once

// The host's stream service, for builds that publish their own screen: the channel
// "orvel/stream" between the app and the service (consent, the publisher process and the lines
// it reads and writes). Answers come later on the event loop.

#include <qcoro/qcorotask.h>

#include <functional>
#include <string>

namespace orvel::platform {

// "orvel/stream", the service to the app: one handler at a time.
struct StreamServiceHandler {
  // One line of the publisher, as text.
  std::function<void(const std::string& line)> line;
  // The publisher's process went away.
  std::function<void()> gone;
};

// "orvel/stream", the app to the service. A failure of the host is thrown.
class StreamChannel {
 public:
  virtual ~StreamChannel() = default;
  // Whether the user allowed screen capture.
  virtual QCoro::Task<bool> consent() = 0;
  // Whether the publisher's process came up.
  virtual QCoro::Task<bool> start() = 0;
  // One line for the publisher.
  virtual void line(const std::string& text) = 0;
  // Stops the publisher's process.
  virtual QCoro::Task<> stop() = 0;
  // Installs the handler of the service's calls; an empty one removes it.
  virtual void setHandler(StreamServiceHandler handler) = 0;
};

}  // namespace orvel::platform
