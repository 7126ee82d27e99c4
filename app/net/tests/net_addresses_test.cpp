/*
 * Compares the addresses and texts that both clients build with literal expectations; no server is
 * started and no request is sent. Addresses are compared fully encoded, since a decoded form could
 * hide a wrong or missing escape. The Addresses fixture makes an OrvelApi for each server address,
 * and the query cases run through both encodeQuery() and requestUrl().
 */
#include <gtest/gtest.h>

#include <QNetworkAccessManager>

#include "app/net/orvel_api.hpp"
#include "app/net/orvel_connection.hpp"
#include "app/net/tests/stand_in.hpp"
#include "app/platform/fake_clock.hpp"

namespace orvel::net {
namespace {

// Only one trailing slash is removed, so "/a//" keeps the other and gives "/a//ws". A port that is
// written out stays, even 443 under https.
TEST(WsUri, FollowsTheServerAddress) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"https://chat.example.org", "wss://chat.example.org/ws"},
      {"https://chat.example.org/", "wss://chat.example.org/ws"},
      {"https://chat.example.org/orvel/", "wss://chat.example.org/orvel/ws"},
      {"http://127.0.0.1:8080", "ws://127.0.0.1:8080/ws"},
      {"http://host:8080/a//", "ws://host:8080/a//ws"},
      {"https://user:pw@host/x?y=1#z", "wss://host/x/ws"},
      {"https://host:443/", "wss://host:443/ws"},
      {"http://[::1]:9/", "ws://[::1]:9/ws"},
  };
  for (const auto& [server, expected] : cases) {
    EXPECT_EQ(wsUri(QUrl(server)).toString(QUrl::FullyEncoded), expected) << server;
  }
}

TEST(LinkState, PrintsWithItsEnumName) {
  EXPECT_EQ(linkStateName(LinkState::loggedOut), "loggedOut");
  EXPECT_EQ(toString(LinkState::ready), "LinkState.ready");
}

class Addresses : public ::testing::Test {
 protected:
  Addresses() { testing::app(); }
  // The value returned points to the fixture's http_ and clock_, so it must not outlive the test.
  OrvelApi api(const char* server) {
    return OrvelApi(QUrl(server), http_, clock_, QStringLiteral("tok"));
  }
  QNetworkAccessManager http_;
  platform::FakeClock clock_;
};

// A server path of "/orvel/" and one of "/orvel" must lead to the same joined path.
TEST_F(Addresses, RequestPathsJoinTheServerPathWithOneSlash) {
  EXPECT_EQ(api("http://h:1").requestUrl("/login").toString(QUrl::FullyEncoded),
            "http://h:1/login");
  EXPECT_EQ(api("https://h/orvel/").requestUrl("/login").toString(QUrl::FullyEncoded),
            "https://h/orvel/login");
  EXPECT_EQ(api("https://h/orvel")
                .requestUrl("/channels/12/messages", {{"before", "500"}})
                .toString(QUrl::FullyEncoded),
            "https://h/orvel/channels/12/messages?before=500");
  // No parameters keep the server's own query; parameters replace it.
  EXPECT_EQ(api("https://h/?k=v").requestUrl("/pins").toString(QUrl::FullyEncoded),
            "https://h/pins?k=v");
  EXPECT_EQ(api("https://h/?k=v").requestUrl("/s", {{"q", "a"}}).toString(QUrl::FullyEncoded),
            "https://h/s?q=a");
}

TEST_F(Addresses, QueriesAreFormEncoded) {
  const std::vector<std::pair<OrvelApi::Query, const char*>> cases = {
      {{{"q", "two words"}}, "q=two+words"},
      {{{"q", ""}}, "q"},
      {{{"q", "a+b&c=d/é"}}, "q=a%2Bb%26c%3Dd%2F%C3%A9"},
      {{{"before", "0"}, {"q", "x"}}, "before=0&q=x"},
  };
  for (const auto& [query, expected] : cases) {
    EXPECT_EQ(encodeQuery(query), expected);
    // The finished query must pass through QUrl unchanged; a second encoding would turn %2B into
    // %252B.
    EXPECT_EQ(api("http://h").requestUrl("/s", query).toString(QUrl::FullyEncoded),
              QStringLiteral("http://h/s?") + expected);
  }
}

TEST_F(Addresses, QueryRecordsGiveTheirKeys) {
  // An unset field gives no parameter, while a field set to 0 does: "before=0" is a request of its
  // own.
  EXPECT_TRUE(queryFrom(proto::HistoryQuery{}.toJson()).empty());
  EXPECT_EQ(queryFrom(proto::HistoryQuery{.before = 0}.toJson()),
            (OrvelApi::Query{{"before", "0"}}));
  // The blank is still plain here; escaping is left to encodeQuery().
  EXPECT_EQ(queryFrom(proto::UploadQuery{.name = "a b.png"}.toJson()),
            (OrvelApi::Query{{"name", "a b.png"}}));
}

TEST_F(Addresses, FileUriKeepsTheIdOneComponent) {
  // The slash inside the id becomes %2F, so an id cannot add a path step. A blank is %20 in a
  // path, not "+".
  EXPECT_EQ(api("https://h/base/").fileUri("a/b c").toString(QUrl::FullyEncoded),
            "https://h/base/files/a%2Fb%20c");
  EXPECT_EQ(api("https://h").fileUri("x-_.!~*'()9").toString(QUrl::FullyEncoded),
            "https://h/files/x-_.!~*'()9");
  EXPECT_EQ(api("https://h").fileUri("é?#").toString(QUrl::FullyEncoded),
            "https://h/files/%C3%A9%3F%23");
}

TEST(ApiExceptionText, ShowsStatusCodeAndMessage) {
  EXPECT_EQ(ApiException(0, "network", QStringLiteral("Logged out.")).toString(),
            "ApiException(0, network, Logged out.)");
  EXPECT_EQ(ApiException(502, "http_502", std::nullopt).toString(),
            "ApiException(502, http_502, null)");
  // what() carries the same text as toString(), so a log of the plain exception loses nothing.
  EXPECT_STREQ(ApiException(401, "unauthorized", QStringLiteral("no")).what(),
               "ApiException(401, unauthorized, no)");
}

// The status is read out of Qt's own error text, so a changed wording there would show here. Text
// without a status gives 0.
TEST(UpgradeStatus, ReadFromTheSocketErrorText) {
  EXPECT_EQ(
      upgradeStatusFromError(
          "QWebSocketPrivate::processHandshake: Unhandled http status code: 401 (Unauthorized)."),
      401);
  EXPECT_EQ(upgradeStatusFromError(
                "QWebSocketPrivate::processHandshake: Unhandled http status code: 503 (x)."),
            503);
  EXPECT_EQ(upgradeStatusFromError("Connection refused"), 0);
}

}  // namespace
}  // namespace orvel::net
