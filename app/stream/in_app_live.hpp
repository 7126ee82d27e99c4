#pragma once

// Going live without the helper executable: the launcher answers the one-shot queries itself and
// hands the live controller a stand-in for the helper process whose lines travel over the host's
// stream service ("orvel/stream") to a publisher the service starts. The controller reads the
// same lines it would read from the helper, the reason of the end only in the last state line.

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/platform/clock.hpp"
#include "app/platform/stream_channels.hpp"
#include "app/stream/completion.hpp"
#include "app/stream/helper_process.hpp"

namespace orvel::stream {

class RemoteLive final : public HelperProcess, public std::enable_shared_from_this<RemoteLive> {
 public:
  // How long `close` waits for the publisher's end line after asking it to stop.
  static constexpr platform::Millis kStopWait{5000};

  RemoteLive(std::shared_ptr<platform::StreamChannel> channel, platform::Clock& clock);

  // Takes the service's calls from now on, in place of any earlier live.
  void open(std::shared_ptr<std::weak_ptr<RemoteLive>> current);

  // No process of ours runs.
  std::int64_t pid() const override { return 0; }
  void listen(LineListener listener) override;
  void cancelLines() override;
  void whenExited(std::function<void(int code)> exited) override;
  std::optional<int> exitCode() const override { return exitCode_; }
  void send(const std::string& line) override;
  QCoro::Task<> close() override;

  bool closed() const { return closed_; }

 private:
  QCoro::Task<> startSequence(std::string line);
  QCoro::Task<> negotiate(std::string& line);
  void forward(const std::string& line);
  void end(std::optional<std::string> reason);
  void append(std::string line);
  void fromService(const std::string& line);
  void shut();

  std::shared_ptr<platform::StreamChannel> channel_;
  platform::Clock& clock_;
  std::shared_ptr<std::weak_ptr<RemoteLive>> current_;
  bool starting_ = false;
  bool up_ = false;
  bool stopAsked_ = false;
  bool closed_ = false;
  bool closeAsked_ = false;
  std::deque<std::string> lines_;
  std::optional<LineListener> listener_;
  bool cancelled_ = false;
  std::vector<std::function<void(int)>> exitWaiters_;
  std::optional<int> exitCode_;
  // Completes when closed, or when `close` stops waiting for the publisher.
  std::optional<Completion> stopWait_;
  Completion shutDone_;
};

class InAppLiveLauncher final : public HelperLauncher {
 public:
  InAppLiveLauncher(std::shared_ptr<platform::StreamChannel> channel, platform::Clock& clock)
      : channel_(std::move(channel)), clock_(clock) {}

  // The mode and the app's process id are not needed.
  QCoro::Task<std::shared_ptr<HelperProcess>> start(std::vector<std::string> args) override;
  // "probe" and "sources" have fixed answers here; anything else has none.
  QCoro::Task<std::optional<std::string>> runOnce(std::vector<std::string> args) override;

 private:
  std::shared_ptr<platform::StreamChannel> channel_;
  platform::Clock& clock_;
  std::shared_ptr<std::weak_ptr<RemoteLive>> current_ =
      std::make_shared<std::weak_ptr<RemoteLive>>();
};

}  // namespace orvel::stream
