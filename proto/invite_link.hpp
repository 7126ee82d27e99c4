#pragma once

// Invite links: the server's origin, "/#invite=" and the percent-encoded code. A pasted link
// also names the server, so the login screen can fill it in.

#include <optional>
#include <string>
#include <string_view>

namespace orvel::proto {

// What a user pasted or typed into the invite field.
struct InviteInput {
  std::string code;                   // always present, possibly empty
  std::optional<std::string> server;  // the origin of a pasted link's server

  friend bool operator==(const InviteInput&, const InviteInput&) = default;
};

// The link of `code` on `server` (an http or https address with a host; anything else throws
// std::invalid_argument).
std::string inviteLink(std::string_view server, std::string_view code);

// A bare code (trimmed and upper-cased, never checked) or a link with its code and server.
InviteInput parseInviteInput(std::string_view input);

// The valid code under the first key "invite" of a URL fragment, or none.
std::optional<std::string> inviteFromFragment(std::string_view fragment);

// Percent-encoding of a URI component: letters, digits and -_.!~*'() stay, every other byte
// becomes "%" and two upper-case hex digits.
std::string percentEncodeComponent(std::string_view text);

// The strict reverse: none for a "%" without two hex digits after it, or for bytes that are not
// valid UTF-8. A "+" stays a "+".
std::optional<std::string> percentDecodeComponent(std::string_view text);

// "scheme://host[:port]" of an absolute URL (scheme and host lower-cased, the scheme's default
// port left out), or none when the text has no host or is malformed.
std::optional<std::string> urlOrigin(std::string_view url);

}  // namespace orvel::proto
