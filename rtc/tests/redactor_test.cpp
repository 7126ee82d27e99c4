/*
 * Checks that known tokens are replaced by a fixed mark wherever they stand in a text, and that
 * signalling URLs are built, escaped and cut down for showing.
 */
#include "rtc/redactor.hpp"

#include <gtest/gtest.h>

#include "rtc/signal_client.hpp"

using namespace orvel::rtc;

TEST(Redactor, ReplacesEveryOccurrenceOfEveryToken) {
  Redactor r("abc.def");
  r.add("xyz");
  EXPECT_EQ(r("t=abc.def&u=abc.def xyz!"), "t=<token>&u=<token> <token>!");
  EXPECT_EQ(r("nothing here"), "nothing here");
  // Matches do not overlap: four letters hold the two-letter token twice, so two marks come out.
  EXPECT_EQ(scrub("aaaa", "aa"), "<token><token>");
  EXPECT_EQ(scrub("abc", ""), "abc");
}

TEST(Redactor, ALongerTokenThatHoldsAShorterOneIsReplacedWhole) {
  Redactor r("ab");
  // The shorter token is added first, so replacing in the order of adding would leave xx and yy
  // around the mark.
  r.add("xxabyy");
  EXPECT_EQ(r("[xxabyy] [ab]"), "[<token>] [<token>]");
}

TEST(SignalUrls, BaseSchemesAndTheShownForm) {
  EXPECT_EQ(websocketBase("http://h:1/"), "ws://h:1");
  EXPECT_EQ(websocketBase("https://h/base//"), "wss://h/base");
  EXPECT_EQ(websocketBase("wss://h"), "wss://h");
  EXPECT_EQ(websocketBase("ftp://h"), "");
  const auto url = signalUrlV1("ws://h:1", "tok.en", ConnectOptions{});
  EXPECT_TRUE(url.starts_with("ws://h:1/rtc/v1?access_token=tok.en&join_request=")) << url;
  EXPECT_EQ(shownUrl(url), "ws://h:1/rtc/v1?access_token=tok.en");
  EXPECT_EQ(signalUrlLegacy("ws://h", "t", ConnectOptions{}).substr(0, 49),
            "ws://h/rtc?access_token=t&auto_subscribe=1&adapti");
  EXPECT_EQ(queryEscape("a+b/c=d ü"), "a%2Bb%2Fc%3Dd%20%C3%BC");
}
