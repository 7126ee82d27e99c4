#pragma once

// The signalling connection's addresses and join request.

#include <string>
#include <string_view>

#include "connect_options.hpp"

namespace orvel::rtc {

inline constexpr int kProtocolVersion = 16;

// The server's base URL as a WebSocket URL without a trailing "/": http becomes ws, https wss.
// Empty when the scheme is none of ws, wss, http, https.
std::string websocket_base(std::string_view url);

// "<base>/rtc/v1?access_token=...&join_request=..." with the gzip-wrapped join request.
std::string signal_url_v1(std::string_view base, std::string_view token,
                          const ConnectOptions& options);
// The older form: "<base>/rtc?access_token=...&auto_subscribe=...&..."
std::string signal_url_legacy(std::string_view base, std::string_view token,
                              const ConnectOptions& options);

// The URL as shown in texts: up to the token, never the join request.
std::string shown_url(std::string_view url);

// Percent-encoding of a query value.
std::string query_escape(std::string_view value);

std::string gzip(std::string_view bytes);

}  // namespace orvel::rtc
