#pragma once

// The two server calls behind the channel name field: create a text or voice channel, rename
// one. The API is taken from the controller at each call, so a call made while logged out fails
// like a network failure ("Logged out.") instead of reaching a stale server.

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <string>

#include "proto/chat_records.hpp"

namespace orvel::controller {
class AppController;
}

namespace orvel::controller {

struct ChannelOps {
  // Both answer the server's channel record; failures are net::ApiException.
  std::function<QCoro::Task<proto::Channel>(std::string name, proto::ChannelKind kind)> create;
  std::function<QCoro::Task<proto::Channel>(std::int64_t channel, std::string name)> rename;

  static ChannelOps of(AppController& app);
};

}  // namespace orvel::controller
