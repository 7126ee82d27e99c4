#pragma once

// A stream room the test drives: its connect completes when the test says, its figures are the
// test's, and every call is counted.

#include <stdexcept>
#include <string>
#include <vector>

#include "app/stream/completion.hpp"
#include "app/stream/stream_room.hpp"

namespace orvel::stream::testing {

// A room whose connect completes when the test says and whose figures the test sets.
class ScriptedRoom final : public StreamRoom {
 public:
  QCoro::Task<> connect(std::string url, std::string token) override {
    ++connects;
    this->url = url;
    this->token = token;
    co_await connected.wait();
    if (failConnect) throw std::runtime_error("no room");
  }
  QCoro::Task<std::optional<proto::FromWatchStatus>> stats() override {
    ++statsAsked;
    co_return figures;
  }
  void setAudioVolume(double v) override { volumes.push_back(v); }
  QCoro::Task<> setVideoEnabled(bool on) override {
    videoEnabled.push_back(on);
    co_return;
  }
  QCoro::Task<> resubscribeVideo() override {
    ++resubscribes;
    co_return;
  }
  QCoro::Task<> dispose() override {
    ++disposes;
    co_return;
  }
  void raise(const StreamRoomEvent& e) { emitEvent(e); }

  Completion connected;
  bool failConnect = false;
  int connects = 0;
  std::string url, token;
  std::optional<proto::FromWatchStatus> figures;
  int statsAsked = 0;
  std::vector<double> volumes;
  std::vector<bool> videoEnabled;
  int resubscribes = 0;
  int disposes = 0;
};

}  // namespace orvel::stream::testing
