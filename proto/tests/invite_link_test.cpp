// Invite links: what a user may paste into the invite field, and what comes out of it.

#include "proto/invite_link.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace orvel::proto {
namespace {

using Server = std::optional<std::string>;

TEST(InviteLink, PastedInputs) {
  struct Case {
    const char* input;
    const char* code;
    // Empty when the input names no usable server, which is not an error: the code is still
    // returned.
    Server server;
  };
  // In the second link the host is lower-cased, the default port 443 and the path /orvel/ are
  // dropped, and ab12 becomes AB12. Escapes are decoded before trimming and upper-casing, so
  // %20abcd%09 gives ABCD. When the code fails its check, as ABC does where ABCD passes, the
  // server is given up too and the whole input comes back upper-cased.
  const Case cases[] = {
      // typed codes: trimmed, upper-cased, never checked
      {"  ab12-cd34 \n", "AB12-CD34", {}},
      {"\xC2\xA0x y\xE3\x80\x80", "X Y", {}},
      {"a", "A", {}},
      {"", "", {}},
      // links
      {"https://chat.example.com/#invite=AB12-CD34", "AB12-CD34", "https://chat.example.com"},
      {"https://Chat.Example.com:443/orvel/#invite=ab12", "AB12", "https://chat.example.com"},
      {"http://10.0.0.5:8080#invite=ABCD", "ABCD", "http://10.0.0.5:8080"},
      {"http://[::1]:3000/#invite=ABCD", "ABCD", "http://[::1]:3000"},
      {"#invite=abcd", "ABCD", {}},
      {"invite=abcd", "ABCD", {}},
      {"x=1&invite=ABCD&y=2", "ABCD", {}},
      {"https://c.example/#ref=x&invite=ABCD&y", "ABCD", "https://c.example"},
      {"https://c.example/#invite=%41%42%63%31", "ABC1", "https://c.example"},
      {"https://c.example/#invite=%20abcd%09", "ABCD", "https://c.example"},
      // a code that is not valid: the whole input is taken as a typed code
      {"https://c.example/#invite=ABC", "HTTPS://C.EXAMPLE/#INVITE=ABC", {}},
      {"#invite=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
       "#INVITE=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
       {}},
      {"#invite=AB_CD", "#INVITE=AB_CD", {}},
      {"#invite=AB+CD", "#INVITE=AB+CD", {}},
      {"#invite=AB%2", "#INVITE=AB%2", {}},
      {"#invite=%G1AB", "#INVITE=%G1AB", {}},
      {"#invite=AB%FFCD", "#INVITE=AB%FFCD", {}},
      {"#invite=AB%C0%80CD", "#INVITE=AB%C0%80CD", {}},
      {"#invite=", "#INVITE=", {}},
      // the first invite key decides
      {"#invite=no&invite=ABCD", "#INVITE=NO&INVITE=ABCD", {}},
      {"#invite=ABCD&invite=no", "ABCD", {}},
      // key is case-sensitive and taken as written
      {"#Invite=ABCD", "#INVITE=ABCD", {}},
      {"#x&invite%3D=ABCD&invite=WXYZ", "WXYZ", {}},
      // a base that gives no server
      {"ftp://files.example/#invite=ABCD", "ABCD", {}},
      {"https:///#invite=ABCD", "ABCD", {}},
      {"chat.example.com/#invite=ABCD", "ABCD", {}},
      {"https://c.example:99999/#invite=ABCD", "ABCD", {}},
      {"https://bad host/#invite=ABCD", "ABCD", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseInviteInput(c.input), (InviteInput{c.code, c.server})) << c.input;
  }
}

TEST(InviteLink, LinksReadBack) {
  EXPECT_EQ(inviteLink("https://chat.example.com", "AB12-CD34"),
            "https://chat.example.com/#invite=AB12-CD34");
  // Only the origin of the server address is kept, so the path and query go while port 8443 stays.
  // The & must be escaped, or it would end the invite value when the link is read back.
  EXPECT_EQ(inviteLink("https://chat.example.com:8443/orvel/?x=1", "a b&c"),
            "https://chat.example.com:8443/#invite=a%20b%26c");
  // Port 80 is the default for http and is dropped. The é becomes its two UTF-8 bytes, C3 and A9.
  EXPECT_EQ(inviteLink("http://h:80", "-_.!~*'()é"), "http://h/#invite=-_.!~*'()%C3%A9");
  for (const char* server : {"https://chat.example.com", "http://localhost:3000/"}) {
    const auto parsed = parseInviteInput(inviteLink(server, "ZZ99-0000"));
    EXPECT_EQ(parsed.code, "ZZ99-0000");
    // Compared with urlOrigin because the second address ends in a slash, which the parsed server
    // does not have.
    EXPECT_EQ(parsed.server, urlOrigin(server));
  }
  // Building a link needs a usable origin and throws without one, while reading a link with such a
  // base only leaves the server empty.
  EXPECT_THROW(inviteLink("ftp://x", "ABCD"), std::invalid_argument);
  EXPECT_THROW(inviteLink("chat.example.com", "ABCD"), std::invalid_argument);
}

TEST(InviteLink, PercentDecodingIsStrict) {
  // Hex digits may be in either case, and a plus sign stays a plus instead of turning into a
  // space.
  EXPECT_EQ(percentDecodeComponent("a%2Fb%2fc+d"), "a/b/c+d");
  EXPECT_EQ(percentDecodeComponent("%E2%82%AC"), "€");
  // The list holds cut-off or non-hex escapes, then bytes that are not valid UTF-8: an incomplete
  // sequence, the surrogate U+D800, a value above U+10FFFF and an overlong form.
  for (const char* broken : {"%", "%4", "a%zz", "%E2%82", "%ED%A0%80", "%F4%90%80%80", "%C1%BF"}) {
    EXPECT_EQ(percentDecodeComponent(broken), std::nullopt) << broken;
  }
  // A key without an equals sign does not count as an invite.
  EXPECT_EQ(inviteFromFragment("a=1&invite"), std::nullopt);
  EXPECT_EQ(inviteFromFragment("invite=abcd"), "ABCD");
}

}  // namespace
}  // namespace orvel::proto
