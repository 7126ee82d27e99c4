/*
 * Builds the websocket address for the signalling connection. A server URL is first brought to a
 * ws or wss base without a trailing slash, and one of two builders then appends the path, the
 * escaped token and the connection options. The newer form packs the options into a compressed
 * protobuf message, the older one spells them out as query parameters. The functions keep no
 * state.
 */
#include "rtc/signal_client.hpp"

#include <glib.h>
#include <zlib.h>

#include <stdexcept>

#include "rtc/livekit_room.pb.h"

namespace orvel::rtc {

// Schemes are matched in lower case only; anything else gives an empty string, which the caller
// has to check for. Trailing slashes go because the paths added later begin with one.
std::string websocketBase(std::string_view url) {
  std::string out;
  if (url.starts_with("ws://") || url.starts_with("wss://")) {
    out = url;
  } else if (url.starts_with("http://")) {
    out = "ws://" + std::string(url.substr(7));
  } else if (url.starts_with("https://")) {
    out = "wss://" + std::string(url.substr(8));
  } else {
    return {};
  }
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

std::string queryEscape(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that a byte of 0x80 or more still shifts to an index from 0 to 15.
  for (unsigned char c : value) {
    if (g_ascii_isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      // '+' is 0x2B and becomes "%2B". Base64 text needs this, as a bare '+' in a query is often
      // read as a space.
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string gzip(std::string_view bytes) {
  z_stream z{};
  // 16 + 15 window bits: a gzip wrapper around deflate.
  if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  // deflateBound covers the worst case, so a single call with Z_FINISH can complete the stream.
  std::string out(deflateBound(&z, bytes.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  // Freed before the result is checked, so the throw leaks nothing.
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

namespace {

livekit::ClientInfo clientInfo() {
  livekit::ClientInfo info;
  info.set_sdk(livekit::ClientInfo::CPP);
  info.set_version("0.188.0");
  info.set_protocol(kProtocolVersion);
  info.set_os("linux");
  return info;
}

std::string base64(std::string_view bytes) {
  gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out(text);
  g_free(text);
  return out;
}

}  // namespace

// The message is serialised, gzipped, wrapped, serialised again, put in base64 and then escaped. A
// non-empty `resume_sid` turns the join into a reconnect of that participant. Throws when
// compression fails.
std::string signalUrlV1(std::string_view base, std::string_view token,
                          const ConnectOptions& options, std::string_view resume_sid) {
  livekit::JoinRequest join;
  *join.mutable_client_info() = clientInfo();
  if (!resume_sid.empty()) {
    join.set_reconnect(true);
    join.set_participant_sid(std::string(resume_sid));
  }
  join.mutable_connection_settings()->set_auto_subscribe(options.auto_subscribe);
  join.mutable_connection_settings()->set_adaptive_stream(options.adaptive_stream);
  livekit::WrappedJoinRequest wrapped;
  // Must agree with how the bytes below are packed, since the server unpacks by it.
  wrapped.set_compression(livekit::WrappedJoinRequest::GZIP);
  wrapped.set_join_request(gzip(join.SerializeAsString()));
  return std::string(base) + "/rtc/v1?access_token=" + queryEscape(token) +
         "&join_request=" + queryEscape(base64(wrapped.SerializeAsString()));
}

// The sdk, version and os texts are also set in clientInfo, so a change belongs in both places.
std::string signalUrlLegacy(std::string_view base, std::string_view token,
                              const ConnectOptions& options, std::string_view resume_sid) {
  return std::string(base) + "/rtc?access_token=" + queryEscape(token) +
         "&auto_subscribe=" + (options.auto_subscribe ? "1" : "0") +
         "&adaptive_stream=" + (options.adaptive_stream ? "1" : "0") +
         "&sdk=cpp&version=0.188.0&protocol=" + std::to_string(kProtocolVersion) + "&os=linux" +
         (resume_sid.empty() ? "" : "&reconnect=1&sid=" + queryEscape(resume_sid));
}

std::string shownUrl(std::string_view url) {
  const auto amp = url.find('&');
  return std::string(url.substr(0, amp));
}

}  // namespace orvel::rtc
