#include "app/controller/channel_ops.hpp"

#include "app/controller/app_controller.hpp"

namespace orvel::controller {

namespace {

// Plain functions with their arguments by value: the frame must not lean on the caller's
// closure, which may be gone by the time the answer comes.
QCoro::Task<proto::Channel> createIn(const AppController* app, std::string name,
                                     proto::ChannelKind kind) {
  const net::OrvelApi api = app->apiOrOffline();
  auto call = api.createChannel(std::move(name), kind);
  co_return co_await std::move(call);
}

QCoro::Task<proto::Channel> renameIn(const AppController* app, std::int64_t channel,
                                     std::string name) {
  const net::OrvelApi api = app->apiOrOffline();
  auto call = api.renameChannel(channel, std::move(name));
  co_return co_await std::move(call);
}

}  // namespace

ChannelOps ChannelOps::of(AppController& app) {
  const AppController* owner = &app;
  return ChannelOps{
      .create = [owner](std::string name,
                        proto::ChannelKind kind) { return createIn(owner, std::move(name), kind); },
      .rename = [owner](std::int64_t channel,
                        std::string name) { return renameIn(owner, channel, std::move(name)); },
  };
}

}  // namespace orvel::controller
