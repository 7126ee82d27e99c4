#pragma once

// The host's stream service where the host has none of its own (Linux): consent asked through
// the app's own dialog, the publisher started as a program of its own, and the lines relayed
// between the two. The publisher's side ("orvel/stream_ipc") travels over its standard input
// and output, one JSON object a line: {"method": "ready"} and {"method": "line", "argument":
// text} from it, {"method": "line", "argument": text} to it.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/platform/clock.hpp"
#include "app/platform/stream_channels.hpp"
#include "app/stream/completion.hpp"
#include "app/stream/helper_process.hpp"

namespace orvel::stream {

class LocalStreamService final : public platform::StreamChannel,
                                 public std::enable_shared_from_this<LocalStreamService> {
 public:
  // How long the publisher has to say it is ready.
  static constexpr platform::Millis kReadyLimit{10000};

  using AskConsent = std::function<QCoro::Task<bool>()>;

  LocalStreamService(std::filesystem::path publisher, std::vector<std::string> args,
                     AskConsent askConsent, platform::Clock& clock,
                     std::map<std::string, std::string> env = {});
  ~LocalStreamService() override;

  QCoro::Task<bool> consent() override;
  QCoro::Task<bool> start() override;
  void line(const std::string& text) override;
  QCoro::Task<> stop() override;
  void setHandler(platform::StreamServiceHandler handler) override {
    handler_ = std::move(handler);
  }

  bool running() const { return process_ != nullptr; }

 private:
  void heard(const std::string& line);
  void exited(const std::shared_ptr<HelperProcess>& process);

  std::filesystem::path publisher_;
  std::vector<std::string> args_;
  AskConsent askConsent_;
  platform::Clock& clock_;
  std::map<std::string, std::string> env_;
  platform::StreamServiceHandler handler_;
  std::shared_ptr<HelperProcess> process_;
  bool ready_ = false;
  std::optional<Completion> readyWait_;
};

}  // namespace orvel::stream
