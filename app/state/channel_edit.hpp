#pragma once

// The name field of the channel list: creating a text or voice channel, or renaming one. The
// name is checked against the current world before anything is sent.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "proto/chat_records.hpp"

namespace orvel::state {

struct World;

struct ChannelStay {
  friend bool operator==(const ChannelStay&, const ChannelStay&) = default;
};
struct ChannelClose {
  friend bool operator==(const ChannelClose&, const ChannelClose&) = default;
};
struct ChannelSend {
  std::string name;  // trimmed
  std::optional<proto::ChannelKind> kind;
  std::optional<std::int64_t> channel;  // none: create with `kind`; else rename this channel

  friend bool operator==(const ChannelSend&, const ChannelSend&) = default;
};
using ChannelSubmit = std::variant<ChannelStay, ChannelClose, ChannelSend>;

class ChannelEdit {
 public:
  static ChannelEdit creating(proto::ChannelKind kind);
  static ChannelEdit renaming(const proto::Channel& channel);

  void edit(std::string text);
  ChannelSubmit submit(const World& world);
  void failed(std::string text);

  std::optional<proto::ChannelKind> kind;
  std::optional<std::int64_t> channel;
  std::string text;
  bool busy = false;
  std::optional<std::string> error;
};

// The user's text for a refused create or rename, by the error's code.
std::string channelErrorText(std::string_view code, std::string_view message);

}  // namespace orvel::state
