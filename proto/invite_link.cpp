/*
 * Builds invite links and takes pasted ones apart. inviteLink cuts the server address down to its
 * origin and appends the encoded code. parseInviteInput goes the other way: it trims the text,
 * splits it at "#", takes the code from the fragment and the server from what stands before it,
 * and otherwise treats the whole text as a code. Codes from a fragment are validated, while that
 * fallback is not. No state is kept between calls.
 */
#include "proto/invite_link.hpp"
#include "base/utf8.hpp"

#include <array>
#include <cctype>
#include <cstdint>
#include <stdexcept>

namespace orvel::proto {
namespace {

bool isAsciiAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isAsciiDigit(char c) {
  return c >= '0' && c <= '9';
}
char asciiUpper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}
char asciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Gives -1 for a character that is no hex digit, which callers must test before computing with it.
// For 'b' the result is 98 - 97 + 10 = 11.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}


// The white space a pasted text may carry around it: ASCII blanks and the Unicode spaces
// (no-break, ideographic, line and paragraph separators, the byte order mark, ...).
std::size_t spaceAt(std::string_view text, std::size_t at) {
  static constexpr std::array<std::string_view, 26> kSpaces{
      "\t",           "\n",           "\v",
      "\f",           "\r",           " ",
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80",
      "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
      "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
      "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
      "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
      "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
      "\xE3\x80\x80", "\xEF\xBB\xBF"};
  // `at` may equal the text's size but not exceed it, or substr throws. No entry of the table is a
  // prefix of another, so their order does not matter.
  const auto rest = text.substr(at);
  for (const auto space : kSpaces) {
    if (rest.starts_with(space)) return space.size();
  }
  return 0;
}

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto width = spaceAt(text, begin);
    if (width == 0) break;
    begin += width;
  }
  text.remove_prefix(begin);
  // From the end: try each space as a suffix until none matches.
  for (bool trimmed = true; trimmed && !text.empty();) {
    trimmed = false;
    for (std::size_t width = 1; width <= 3 && width <= text.size(); ++width) {
      const auto at = text.size() - width;
      // spaceAt matches at the start of what it is given, so an equal width means the space fills
      // the suffix exactly. For a trailing C2 A0, width 1 sees only A0 and fails, then width 2
      // matches.
      if (spaceAt(text, at) == width) {
        text.remove_suffix(width);
        trimmed = true;
        break;
      }
    }
  }
  return text;
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = asciiUpper(c);
  return out;
}

// ^[A-Z0-9-]{4,40}$
bool isValidCode(std::string_view code) {
  // Lower-case letters fail below, so callers upper-case the code first.
  if (code.size() < 4 || code.size() > 40) return false;
  for (const char c : code) {
    if (!((c >= 'A' && c <= 'Z') || isAsciiDigit(c) || c == '-')) return false;
  }
  return true;
}

bool isHostChar(char c) {
  if (isAsciiAlpha(c) || isAsciiDigit(c)) return true;
  // ":" is not in the set, so a host with a stray colon is refused, as are spaces and raw
  // non-ASCII bytes.
  return std::string_view("-._~!$&'()*+,;=%").find(c) != std::string_view::npos;
}

}  // namespace

std::string percentEncodeComponent(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (isAsciiAlpha(c) || isAsciiDigit(c) ||
        std::string_view("-_.!~*'()").find(c) != std::string_view::npos) {
      out += c;
    } else {
      // Without the cast a byte from 0x80 up could be negative where char is signed, and the
      // shifted value would index outside kHex. Byte 0xC3 becomes "%C3".
      const auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

std::optional<std::string> percentDecodeComponent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must exist: for "%4", i + 2 is 2 and equals the size, so there is no result.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hexValue(text[i + 1]);
    const int low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  // Checked on the whole output, because one character may span several escapes: "%C3%A9" is valid
  // only as a pair.
  if (!base::isValidUtf8(out)) return std::nullopt;
  return out;
}

std::optional<std::string> urlOrigin(std::string_view url) {
  // scheme ":"
  const auto colon = url.find(':');
  // The order matters: url[0] is read only once a colon past position 0 shows that the text is not
  // empty.
  if (colon == std::string_view::npos || colon == 0 || !isAsciiAlpha(url[0])) return std::nullopt;
  std::string scheme;
  for (const char c : url.substr(0, colon)) {
    if (!(isAsciiAlpha(c) || isAsciiDigit(c) || c == '+' || c == '-' || c == '.'))
      return std::nullopt;
    scheme += asciiLower(c);
  }
  // "//" authority
  auto rest = url.substr(colon + 1);
  // Stops "example.com:8080", whose host part would pass as a scheme.
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  auto authority = rest.substr(0, rest.find_first_of("/?#"));
  // Drops a user name and password, up to the last "@", so they never reach the origin.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);

  std::string_view host;
  std::string_view port;
  // A bracketed IPv6 address contains colons itself, so its port is looked for only after the "]".
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    for (const char c : host.substr(1, host.size() - 2)) {
      if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.'))
        return std::nullopt;
    }
    const auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else {
    const auto portColon = authority.rfind(':');
    host = authority.substr(0, portColon);
    if (portColon != std::string_view::npos) port = authority.substr(portColon + 1);
    for (const char c : host) {
      if (!isHostChar(c)) return std::nullopt;
    }
  }
  if (host.empty()) return std::nullopt;

  std::uint32_t portNumber = 0;
  for (const char c : port) {
    if (!isAsciiDigit(c)) return std::nullopt;
    portNumber = portNumber * 10 + static_cast<std::uint32_t>(c - '0');
    // Checking after each digit keeps the number from overflowing: it never exceeds 65535 * 10 +
    // 9.
    if (portNumber > 65535) return std::nullopt;
  }

  std::string origin = scheme + "://";
  for (const char c : host) origin += asciiLower(c);
  const bool defaultPort =
      (scheme == "http" && portNumber == 80) || (scheme == "https" && portNumber == 443);
  if (!port.empty() && !defaultPort) origin += ":" + std::to_string(portNumber);
  return origin;
}

std::string inviteLink(std::string_view server, std::string_view code) {
  const auto origin = urlOrigin(trim(server));
  if (!origin || !(origin->starts_with("http://") || origin->starts_with("https://"))) {
    throw std::invalid_argument("an invite link needs an http or https server address with a host");
  }
  return *origin + "/#invite=" + percentEncodeComponent(code);
}

std::optional<std::string> inviteFromFragment(std::string_view fragment) {
  std::size_t start = 0;
  while (start <= fragment.size()) {
    auto end = fragment.find('&', start);
    if (end == std::string_view::npos) end = fragment.size();
    const auto part = fragment.substr(start, end - start);
    // Moved on before the `continue`s below, which would otherwise loop forever. After the last
    // part it is size + 1, which ends the loop.
    start = end + 1;
    const auto equals = part.find('=');
    if (equals == std::string_view::npos) continue;
    if (part.substr(0, equals) != "invite") continue;
    // The first invite key decides, valid or not.
    const auto decoded = percentDecodeComponent(part.substr(equals + 1));
    if (!decoded) return std::nullopt;
    // Trimmed after decoding, since blanks can be escaped: "%20abcd%20" gives "ABCD".
    auto code = upper(trim(*decoded));
    if (!isValidCode(code)) return std::nullopt;
    return code;
  }
  return std::nullopt;
}

InviteInput parseInviteInput(std::string_view input) {
  const auto text = trim(input);
  if (text.find("invite=") != std::string_view::npos) {
    const auto hash = text.find('#');
    // Without a "#" the whole text serves as the fragment, so "invite=abcd" gives the code "ABCD"
    // and no server.
    const auto fragment = hash == std::string_view::npos ? text : text.substr(hash + 1);
    if (auto code = inviteFromFragment(fragment)) {
      std::optional<std::string> server;
      if (hash != std::string_view::npos && hash > 0) {
        auto origin = urlOrigin(text.substr(0, hash));
        // With another scheme the code is still kept and only the server is left out.
        if (origin && (origin->starts_with("http://") || origin->starts_with("https://"))) {
          server = std::move(origin);
        }
      }
      return {std::move(*code), std::move(server)};
    }
  }
  // Also reached when a link's code is missing or invalid; the code is then the entire pasted text
  // in upper case.
  return {upper(text), std::nullopt};
}

}  // namespace orvel::proto
