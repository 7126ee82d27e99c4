/*
 * Builds the options for joining a room from two environment variables, and picks the ICE servers
 * a join uses. The ICE variable is a comma-separated list; each piece is parsed by itself, and the
 * first bad one ends the whole reading with its error text. When a join is made, the resulting
 * list competes with the one from the server, and the winner is cut down to a single STUN URL.
 */
#include "rtc/connect_options.hpp"

#include <cstdlib>

#include "base/log.hpp"
#include "base/utf8.hpp"

namespace orvel::rtc {
namespace {

constexpr std::string_view kSpace = " \t\n\r\f\v";

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(kSpace);
  // A blank string has to leave here, since substr throws when it starts at npos.
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

std::string iceError(std::string_view what) {
  return std::string(kStreamIceVariable) + std::string(what);
}

}  // namespace

std::optional<std::string> processEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::variant<IceServer, std::string> parseIceUrl(std::string_view entry) {
  entry = trim(entry);
  const auto q = entry.find('?');
  // Without a '?' q is npos and the whole entry is the URL. "turn:h?user=a&pass=b" splits into
  // "turn:h" and "user=a&pass=b".
  const auto url = entry.substr(0, q);
  const auto query = q == std::string_view::npos ? std::string_view{} : entry.substr(q + 1);

  const bool turn = url.starts_with("turn:") || url.starts_with("turns:");
  const bool stun = url.starts_with("stun:");
  if (url.size() < 5 || (!turn && !stun))
    return iceError(": an entry is not a stun:, turn: or turns: URL");

  IceServer server;
  server.urls.emplace_back(url);
  std::size_t start = 0;
  // The <= admits a start equal to the size, which is what a trailing '&' leaves: substr then
  // gives an empty piece, which is skipped. The last piece sets start to size + 1 and so ends the
  // loop.
  while (start <= query.size()) {
    const auto amp = query.find('&', start);
    const auto piece =
        query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    start = amp == std::string_view::npos ? query.size() + 1 : amp + 1;
    if (piece.empty()) continue;
    // The first '=' splits, so a value may hold more of them. Values are taken literally, with no
    // percent-decoding.
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) return iceError(": a parameter without a value");
    const auto name = piece.substr(0, eq);
    const auto value = piece.substr(eq + 1);
    if (name == "user") {
      server.username = std::string(value);
    } else if (name == "pass") {
      server.password = std::string(value);
    } else {
      return iceError(": unknown parameter " + std::string(name));
    }
  }
  if (turn && (server.username.empty() || server.password.empty()))
    return iceError(": a TURN URL needs user= and pass=");
  return server;
}

std::variant<ConnectOptions, std::string> connectOptions(const EnvReader& env) {
  auto ice = env(kStreamIceVariable);
  // Text that is not valid UTF-8 counts as unset, not as an error.
  if (ice && !base::isValidUtf8(*ice)) ice.reset();
  const auto relay = env(kForceRelayVariable);
  // Exactly "1" turns this on; "true" or " 1" does not.
  const bool relayOnly = relay && *relay == "1";

  ConnectOptions options;
  options.auto_subscribe = false;
  options.adaptive_stream = false;
  options.dynacast = false;
  if (relayOnly) options.rtc_config.ice_transport_policy = IceTransportPolicy::relay;

  if (ice && !trim(*ice).empty()) {
    std::vector<IceServer> servers;
    std::string_view rest = *ice;
    for (;;) {
      const auto comma = rest.find(',');
      const auto piece = trim(rest.substr(0, comma));
      if (!piece.empty()) {
        auto parsed = parseIceUrl(piece);
        if (auto* error = std::get_if<std::string>(&parsed)) return *error;
        servers.push_back(std::get<IceServer>(std::move(parsed)));
      }
      if (comma == std::string_view::npos) break;
      rest = rest.substr(comma + 1);
    }
    options.rtc_config.ice_servers = std::move(servers);
  }

  if (relayOnly || !options.rtc_config.ice_servers.empty()) {
    std::string urls = "[";
    for (const auto& s : options.rtc_config.ice_servers) {
      if (urls.size() > 1) urls += ", ";
      urls += "\"" + s.urls.front() + "\"";
    }
    urls += "]";
    // User names and passwords stay out of the log.
    base::logEvent(base::LogLevel::info, "orvel_stream::connect",
                   "stream room ICE from the test hooks",
                   {{"urls", urls}, {"relay_only", relayOnly ? "true" : "false"}});
  }
  return options;
}

JoinIce joinIceServers(const std::vector<IceServer>& own,
                       const std::vector<IceServer>& fromServer) {
  JoinIce out;
  // One list or the other is used whole; they are never mixed.
  for (const auto& server : own.empty() ? fromServer : own) {
    // The credentials are copied first, so a server that loses its STUN URL keeps them for its
    // TURN URLs. {stun:a} and {stun:b, turn:c} end as stun:a and turn:c, with stun:b reported as
    // unused.
    IceServer kept{{}, server.username, server.password};
    for (const auto& url : server.urls) {
      if (url.starts_with("stun:")) {
        if (!out.stun.empty()) {
          out.unusedStun.push_back(url);
          continue;
        }
        out.stun = url;
      }
      kept.urls.push_back(url);
    }
    if (!kept.urls.empty()) out.servers.push_back(std::move(kept));
  }
  return out;
}

}  // namespace orvel::rtc
