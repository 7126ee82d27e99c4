/*
 * Holds independent pieces for watching a stream: a rate meter fed with byte totals, a counted
 * hold on the audio session, a room whose join fails, and a codec lookup. The meter and the hold
 * keep state between calls, so samples must come in time order and each take() needs one
 * release(). Exceptions from the audio session are logged and not passed on.
 */
#include "app/stream/stream_room.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "app/log/logging.hpp"

namespace orvel::stream {

namespace {

const log::Logger& roomLog() {
  static const log::Logger log("stream.room");
  return log;
}

}  // namespace

// --- byte rate -----------------------------------------------------------------------------------

std::uint32_t ByteRate::kbps(std::optional<double> bytes, std::chrono::microseconds at) {
  // A missing count returns before the exchange, so the next rate spans the gap since the last
  // real sample.
  if (!bytes) return 0;
  const auto previousBytes = std::exchange(bytes_, bytes);
  const auto previousAt = std::exchange(at_, at);
  if (!previousBytes || !previousAt) return 0;
  // The lower count is already stored, so the next sample is measured from it.
  if (*bytes < *previousBytes) return 0;
  const double elapsedMs = static_cast<double>((at - *previousAt).count()) / 1000.0;
  if (!(elapsedMs > 0)) return 0;
  // Bits per millisecond equal kilobits per second: 125000 more bytes in 1000 ms give 1000000 /
  // 1000 = 1000.
  return static_cast<std::uint32_t>(std::lround((*bytes - *previousBytes) * 8.0 / elapsedMs));
}

void ByteRate::reset() {
  bytes_.reset();
  at_.reset();
}

// --- the audio hold ------------------------------------------------------------------------------

PhoneAudioHold::PhoneAudioHold(std::shared_ptr<AudioSession> session, std::function<bool()> inCall)
    : session_(std::move(session)), inCall_(std::move(inCall)) {}

void PhoneAudioHold::take() {
  // The count goes up even when setManual() throws, so a failed take still needs its release.
  if (count_++ > 0) return;
  try {
    session_->setManual(true);
  } catch (const std::exception& error) {
    roomLog().warning("audio session hold failed: " + log::errorTypeName(error));
  }
}

void PhoneAudioHold::release() {
  if (count_ == 0) return;
  if (--count_ > 0) return;
  try {
    session_->setManual(false);
    if (!inCall_ || !inCall_()) session_->stopNative();
  } catch (const std::exception& error) {
    roomLog().warning("audio session release failed: " + log::errorTypeName(error));
  }
}

// --- the room ------------------------------------------------------------------------------------

namespace {

class UnavailableStreamRoom final : public StreamRoom {
 public:
  explicit UnavailableStreamRoom(std::string why) : why_(std::move(why)) {}
  QCoro::Task<> connect(std::string, std::string) override {
    throw std::runtime_error(why_);
    // The unreachable co_return makes this a coroutine, so the exception surfaces when the task is
    // awaited, not at the call.
    co_return;
  }
  QCoro::Task<std::optional<proto::FromWatchStatus>> stats() override { co_return std::nullopt; }
  void setAudioVolume(double) override {}
  QCoro::Task<> setVideoEnabled(bool) override { co_return; }
  QCoro::Task<> resubscribeVideo() override { co_return; }
  QCoro::Task<> dispose() override { co_return; }

 private:
  std::string why_;
};

}  // namespace

std::shared_ptr<StreamRoom> unavailableStreamRoom(std::string why) {
  return std::make_shared<UnavailableStreamRoom>(std::move(why));
}

std::optional<proto::VideoCodec> codecOfMime(const std::string& mime) {
  // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole text is kept.
  std::string tail = mime.substr(mime.find_last_of('/') + 1);
  std::transform(tail.begin(), tail.end(), tail.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (tail == "h264") return proto::VideoCodec::h264;
  if (tail == "av1") return proto::VideoCodec::av1;
  return std::nullopt;
}

}  // namespace orvel::stream
