/*
 * Checks how stream settings become connection options and which ICE servers a join ends up using.
 * Single ICE entries go straight to the parser, while whole configurations pass through a
 * map-backed environment reader, so no test here sets a process variable. Results are variants
 * holding either the parsed value or an error text, and the tests check which one is held before
 * reading it. Where logging matters, a capture object must be alive before the call, since it only
 * records lines written while its sink is installed.
 */
#include "rtc/connect_options.hpp"

#include <gtest/gtest.h>

#include <map>

#include "base/log.hpp"

using namespace orvel::rtc;

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Owns copies of the text, because the sink receives views that need not outlive the callback.
struct Logged {
  std::string target;
  std::string message;
  Fields fields;
};

// Captures the client's log for one test.
struct LogCapture {
  std::vector<Logged> lines;
  // The sink keeps a raw pointer to this object, so the capture must stay where it was built and
  // no two may overlap: a second one would take over the sink, and whichever ends first would
  // clear it.
  LogCapture() {
    orvel::base::setLogSink(
        {.enabled = {},
         .write = [this](orvel::base::LogLevel, std::string_view target, std::string_view message,
                         std::span<const orvel::base::LogField> fields) {
           Logged line{std::string(target), std::string(message), {}};
           for (const auto& f : fields) line.fields.emplace_back(f.name, f.value);
           lines.push_back(std::move(line));
         }});
  }
  // Runs before `lines` is destroyed, so the sink is replaced while its target still exists. It
  // installs an empty sink and does not bring back an earlier one.
  ~LogCapture() { orvel::base::setLogSink({}); }
};

// The reader carries its own copy of the map, so it stays valid after the caller's temporary is
// gone. A missing name gives nullopt, while a name set to "" gives an empty string, which lets
// tests tell unset from blank.
EnvReader envOf(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

const std::string kNotUrl = "ORVEL_STREAM_ICE: an entry is not a stun:, turn: or turns: URL";
const std::string kNoValue = "ORVEL_STREAM_ICE: a parameter without a value";
const std::string kTurnCreds = "ORVEL_STREAM_ICE: a TURN URL needs user= and pass=";

}  // namespace

// Pins the parsing rules and which error wins. Only the first "=" splits a parameter, so
// "user=a=b" gives the user "a=b"; a repeated name keeps its last value, and empty pieces between
// "&" are skipped. An empty "pass=" counts as missing. "turns:h:5349?transport=tcp" lacks
// credentials too, yet the unknown parameter is what gets reported.
TEST(ParseIceUrl, Table) {
  struct Case {
    std::string entry;
    // When set, the entry must parse to this server and `error` is ignored; when nullopt, `error`
    // must match exactly.
    std::optional<IceServer> server;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"stun:127.0.0.1:3478", IceServer{{"stun:127.0.0.1:3478"}, "", ""}, ""},
      {"  stun:h  ", IceServer{{"stun:h"}, "", ""}, ""},
      {"stun:h?user=a&pass=b", IceServer{{"stun:h"}, "a", "b"}, ""},
      {"turn:h:3478?user=u&pass=p", IceServer{{"turn:h:3478"}, "u", "p"}, ""},
      {"turns:h:5349?transport=tcp", std::nullopt, "ORVEL_STREAM_ICE: unknown parameter transport"},
      {"turns:h?user=u&pass=p", IceServer{{"turns:h"}, "u", "p"}, ""},
      {"turn:h?user=u", std::nullopt, kTurnCreds},
      {"turn:h?user=u&pass=", std::nullopt, kTurnCreds},
      {"turn:h", std::nullopt, kTurnCreds},
      {"TURN:h?user=u&pass=p", std::nullopt, kNotUrl},
      {"STUN:h", std::nullopt, kNotUrl},
      {"http://h", std::nullopt, kNotUrl},
      {"stun", std::nullopt, kNotUrl},
      {"stun:", IceServer{{"stun:"}, "", ""}, ""},  // the text after the scheme is not examined
      {"turn:h?user", std::nullopt, kNoValue},
      {"stun:h?user", std::nullopt, kNoValue},
      {"turn:h?user=a=b&pass=p", IceServer{{"turn:h"}, "a=b", "p"}, ""},
      {"turn:h?user=a&user=b&pass=p", IceServer{{"turn:h"}, "b", "p"}, ""},
      {"turn:h?&&user=u&&pass=p&", IceServer{{"turn:h"}, "u", "p"}, ""},
      {"turn:h?user=%41&pass=p", IceServer{{"turn:h"}, "%41", "p"}, ""},  // no unescaping
      {"stun:h?foo=1", std::nullopt, "ORVEL_STREAM_ICE: unknown parameter foo"},
  };
  for (const auto& c : cases) {
    auto got = parseIceUrl(c.entry);
    if (c.server) {
      // The streamed std::get runs only if the assertion fails, when the variant holds the text.
      ASSERT_TRUE(std::holds_alternative<IceServer>(got))
          << c.entry << ": " << std::get<std::string>(got);
      EXPECT_EQ(std::get<IceServer>(got), *c.server) << c.entry;
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(got)) << c.entry;
      EXPECT_EQ(std::get<std::string>(got), c.error) << c.entry;
    }
  }
}

TEST(ConnectOptions, NothingSetGivesTheDefaultsWithSubscriptionAdaptiveStreamAndDynacastOff) {
  LogCapture logs;
  auto got = connectOptions(envOf({}));
  ASSERT_TRUE(std::holds_alternative<ConnectOptions>(got));
  // Comparing the whole struct means that any other field departing from its default also fails
  // the test.
  ConnectOptions want;
  want.auto_subscribe = false;
  want.adaptive_stream = false;
  want.dynacast = false;
  EXPECT_EQ(std::get<ConnectOptions>(got), want);
  EXPECT_TRUE(logs.lines.empty());
  EXPECT_TRUE(ConnectOptions{}.auto_subscribe)
      << "the client's own default subscribes automatically";
}

// The value is compared without trimming, unlike ICE entries, so "1 " leaves the policy at all.
TEST(ConnectOptions, ForceRelayOnlyForExactlyOne) {
  for (const auto& [value, relay] : std::vector<std::pair<std::string, bool>>{{"1", true},
                                                                              {"1 ", false},
                                                                              {" 1", false},
                                                                              {"yes", false},
                                                                              {"true", false},
                                                                              {"", false}}) {
    // A new capture for each value keeps the line count from carrying over.
    LogCapture logs;
    auto got =
        std::get<ConnectOptions>(connectOptions(envOf({{"ORVEL_STREAM_FORCE_RELAY", value}})));
    EXPECT_EQ(got.rtc_config.ice_transport_policy,
              relay ? IceTransportPolicy::relay : IceTransportPolicy::all)
        << '"' << value << '"';
    // Must stop the test on a mismatch, because lines[0] is read next.
    ASSERT_EQ(logs.lines.size(), relay ? 1u : 0u) << '"' << value << '"';
    if (relay) {
      EXPECT_EQ(logs.lines[0].target, "orvel_stream::connect");
      EXPECT_EQ(logs.lines[0].message, "stream room ICE from the test hooks");
      EXPECT_EQ(logs.lines[0].fields, (Fields{{"urls", "[]"}, {"relay_only", "true"}}));
    }
  }
}

// Splitting at commas gives four pieces, " stun:a:1 ", " ", the TURN entry and ""; the blank ones
// are dropped without an error, leaving two servers.
TEST(ConnectOptions, IceListReplacesTheServersInOrderAndLogsUrlsWithoutCredentials) {
  LogCapture logs;
  auto got = connectOptions(
      envOf({{"ORVEL_STREAM_ICE", " stun:a:1 , ,turn:b:2?user=secretuser&pass=secretpass,"}}));
  ASSERT_TRUE(std::holds_alternative<ConnectOptions>(got));
  const auto& servers = std::get<ConnectOptions>(got).rtc_config.ice_servers;
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[0], (IceServer{{"stun:a:1"}, "", ""}));
  EXPECT_EQ(servers[1], (IceServer{{"turn:b:2"}, "secretuser", "secretpass"}));
  ASSERT_EQ(logs.lines.size(), 1u);
  EXPECT_EQ(logs.lines[0].fields,
            (Fields{{"urls", "[\"stun:a:1\", \"turn:b:2\"]"}, {"relay_only", "false"}}));
  // Both the user and the password contain "secret", so one search covers either leaking.
  for (const auto& [k, v] : logs.lines[0].fields)
    EXPECT_EQ(v.find("secret"), std::string::npos) << k;
}

// The first entry is valid and relay is forced, which alone would produce a log line, so this
// shows that neither takes effect once a later entry fails.
TEST(ConnectOptions, OneBadEntryFailsTheWholeCallWithoutALogLine) {
  LogCapture logs;
  auto got = connectOptions(
      envOf({{"ORVEL_STREAM_ICE", "stun:a,turn:b?user=u"}, {"ORVEL_STREAM_FORCE_RELAY", "1"}}));
  ASSERT_TRUE(std::holds_alternative<std::string>(got));
  EXPECT_EQ(std::get<std::string>(got), kTurnCreds);
  EXPECT_TRUE(logs.lines.empty());
}

TEST(ConnectOptions, BlankOrNonUnicodeIceCountsAsUnset) {
  // The last two values are not valid UTF-8: 0xff never occurs in it, and 0xc0 0xaf is an overlong
  // form. Their schemes are accepted ones, so they must be dropped as a whole rather than parsed;
  // the TURN one would otherwise fail for lack of credentials.
  for (const std::string value : {"", "   ", "\t", "stun:\xff\xfe", "turn:\xc0\xaf"}) {
    LogCapture logs;
    auto got = connectOptions(envOf({{"ORVEL_STREAM_ICE", value}}));
    ASSERT_TRUE(std::holds_alternative<ConnectOptions>(got));
    EXPECT_TRUE(std::get<ConnectOptions>(got).rtc_config.ice_servers.empty());
    EXPECT_TRUE(logs.lines.empty());
  }
}

// The limit of one STUN server counts URLs, not entries. In the last case "stun:b:2" is removed
// from inside its entry, while "stun:a:1", "turn:t:1" and the credentials stay together.
TEST(JoinIceServers, OwnListReplacesTheServersWithOneStunAndEveryTurn) {
  const std::vector<IceServer> fromServer = {{{"stun:server-stun:3478"}, "", ""},
                                             {{"turn:server-turn:3478"}, "su", "sp"}};
  struct Case {
    std::string name;
    std::vector<IceServer> own;
    std::vector<IceServer> servers;
    // Empty when the chosen list has no STUN URL.
    std::string stun;
    std::vector<std::string> unused;
  };
  const std::vector<Case> cases = {
      {"no own list: the server's", {}, fromServer, "stun:server-stun:3478", {}},
      {"own STUN only: the server's list is not added",
       {{{"stun:own:1"}, "", ""}},
       {{{"stun:own:1"}, "", ""}},
       "stun:own:1",
       {}},
      {"several STUN: the first, the rest named; every TURN",
       {{{"stun:a:1"}, "", ""},
        {{"turn:t1:1"}, "u1", "p1"},
        {{"stun:b:2"}, "", ""},
        {{"turns:t2:2"}, "u2", "p2"},
        {{"stun:c:3"}, "", ""}},
       {{{"stun:a:1"}, "", ""}, {{"turn:t1:1"}, "u1", "p1"}, {{"turns:t2:2"}, "u2", "p2"}},
       "stun:a:1",
       {"stun:b:2", "stun:c:3"}},
      {"TURN only: no STUN", {{{"turn:t:1"}, "u", "p"}}, {{{"turn:t:1"}, "u", "p"}}, "", {}},
      {"one entry with several URLs keeps its TURN URLs",
       {{{"stun:a:1", "stun:b:2", "turn:t:1"}, "u", "p"}},
       {{{"stun:a:1", "turn:t:1"}, "u", "p"}},
       "stun:a:1",
       {"stun:b:2"}},
  };
  for (const auto& c : cases) {
    const auto got = joinIceServers(c.own, fromServer);
    EXPECT_EQ(got.servers, c.servers) << c.name;
    EXPECT_EQ(got.stun, c.stun) << c.name;
    EXPECT_EQ(got.unusedStun, c.unused) << c.name;
  }
  // The server's own list with several STUN servers is cut the same way.
  const auto got = joinIceServers({}, {{{"stun:s1"}, "", ""}, {{"stun:s2"}, "", ""}});
  // The entry for "stun:s2" disappears entirely instead of remaining with no URLs.
  EXPECT_EQ(got.servers, (std::vector<IceServer>{{{"stun:s1"}, "", ""}}));
  EXPECT_EQ(got.unusedStun, (std::vector<std::string>{"stun:s2"}));
}
