#include "app/native/desktop_sources.hpp"

#include <cstdint>
#include <limits>

#include "app/log/logging.hpp"
#include "app/native/native_bridge.hpp"

namespace orvel::native {

QCoro::Task<std::optional<platform::Millis>> NativeIdleSource::idle() {
  std::optional<std::uint64_t> millis;
  try {
    millis = co_await inputIdleMillis();
  } catch (const std::exception& error) {
    if (!std::exchange(failureLogged_, true))
      log::Logger("idle").warning("idle time not read: " + log::errorTypeName(error));
    co_return std::nullopt;
  }
  if (!millis) co_return std::nullopt;
  constexpr auto kMax =
      static_cast<std::uint64_t>(std::numeric_limits<platform::Millis::rep>::max());
  co_return platform::Millis(static_cast<platform::Millis::rep>(std::min(*millis, kMax)));
}

QCoro::Task<std::optional<std::string>> sampleNativeActivity() {
  co_return co_await activitySample();
}

}  // namespace orvel::native
