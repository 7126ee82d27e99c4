#pragma once

// The options a room is joined with, and the stream helper's reading of its two test-hook
// variables into them.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orvel::rtc {

struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string password;
  bool operator==(const IceServer&) const = default;
};

enum class IceTransportPolicy { all, relay };

struct RtcConfiguration {
  std::vector<IceServer> ice_servers;
  IceTransportPolicy ice_transport_policy = IceTransportPolicy::all;
  bool operator==(const RtcConfiguration&) const = default;
};

// The client's defaults: automatic subscription on, adaptive stream and dynacast off, no ICE
// servers of its own: the join response's are used. A list here replaces the server's.
struct ConnectOptions {
  bool auto_subscribe = true;
  bool adaptive_stream = false;
  bool dynacast = false;
  RtcConfiguration rtc_config;
  bool operator==(const ConnectOptions&) const = default;
};

// Reads one environment variable; none when it is unset.
using EnvReader = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> processEnv(const char* name);

inline constexpr const char* kStreamIceVariable = "ORVEL_STREAM_ICE";
inline constexpr const char* kForceRelayVariable = "ORVEL_STREAM_FORCE_RELAY";

// One entry of ORVEL_STREAM_ICE: the ICE server, or the error text.
std::variant<IceServer, std::string> parseIceUrl(std::string_view entry);

// The stream helper's options: automatic subscription, adaptive stream and dynacast off, then
// ORVEL_STREAM_FORCE_RELAY and ORVEL_STREAM_ICE applied. The error text names a bad ICE entry.
std::variant<ConnectOptions, std::string> connectOptions(const EnvReader& env = processEnv);

// The ICE servers a join hands to its peer connections. `own` (the options' list) replaces the
// server's list when it names any. The engine holds a single STUN server, so only the first STUN
// URL is kept; the others are returned in `unusedStun` for the log. Every TURN URL is kept.
struct JoinIce {
  std::vector<IceServer> servers;
  std::string stun;  // the STUN URL kept; empty when none
  std::vector<std::string> unusedStun;
};
JoinIce joinIceServers(const std::vector<IceServer>& own, const std::vector<IceServer>& fromServer);

}  // namespace orvel::rtc
