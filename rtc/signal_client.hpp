#pragma once

// The signalling connection's addresses and join request.

#include <string>
#include <string_view>

#include "rtc/connect_options.hpp"

namespace orvel::rtc {

inline constexpr int kProtocolVersion = 16;

// The server's base URL as a WebSocket URL without a trailing "/": http becomes ws, https wss.
// Empty when the scheme is none of ws, wss, http, https.
std::string websocketBase(std::string_view url);

// "<base>/rtc/v1?access_token=...&join_request=..." with the gzip-wrapped join request. With
// `resume_sid` the request asks to resume that participant's session.
std::string signalUrlV1(std::string_view base, std::string_view token,
                          const ConnectOptions& options, std::string_view resume_sid = {});
// The older form: "<base>/rtc?access_token=...&auto_subscribe=...&...[&reconnect=1&sid=...]"
std::string signalUrlLegacy(std::string_view base, std::string_view token,
                              const ConnectOptions& options, std::string_view resume_sid = {});

// The URL as shown in texts: up to the token, never the join request.
std::string shownUrl(std::string_view url);

// Percent-encoding of a query value.
std::string queryEscape(std::string_view value);

std::string gzip(std::string_view bytes);

}  // namespace orvel::rtc
