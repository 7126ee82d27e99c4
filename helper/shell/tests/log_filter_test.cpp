// The log filter's directives and the layout of one event line.

#include <gtest/gtest.h>

#include "helper/shell/helper_log.hpp"

namespace orvel::helper::shell {
namespace {

TEST(LogFilter, DefaultsToInfoAndQuietsTheWindowEventLoop) {
  const auto filter = LogFilter::defaults();
  EXPECT_TRUE(filter.enabled(LogLevel::info, "orvel_stream::ipc"));
  EXPECT_FALSE(filter.enabled(LogLevel::debug, "orvel_stream"));
  // The window event loop has a stricter level of its own: info is dropped and warn passes, while
  // other targets are let through from info upwards.
  EXPECT_FALSE(filter.enabled(LogLevel::info, "sdl::event_loop"));
  EXPECT_TRUE(filter.enabled(LogLevel::warn, "sdl::event_loop"));
}

TEST(LogFilter, Directives) {
  // The bare "warn" is the level for targets that no other directive names. Spaces around a
  // directive are allowed.
  const auto filter = LogFilter::parse(
                          "warn, orvel_stream::ipc=debug,orvel_stream::app_pid=off,"
                          "orvel_client")
                          .value();
  EXPECT_FALSE(filter.enabled(LogLevel::info, "orvel_stream"));
  EXPECT_TRUE(filter.enabled(LogLevel::warn, "orvel_stream::live"));
  EXPECT_TRUE(filter.enabled(LogLevel::debug, "orvel_stream::ipc"));
  EXPECT_FALSE(filter.enabled(LogLevel::trace, "orvel_stream::ipc"));
  // "off" silences even errors.
  EXPECT_FALSE(filter.enabled(LogLevel::error, "orvel_stream::app_pid"));
  EXPECT_TRUE(filter.enabled(LogLevel::trace, "orvel_client::stream::encode"));  // bare target: all
  // A target covers its sub-modules only at a "::" boundary.
  EXPECT_FALSE(filter.enabled(LogLevel::debug, "orvel_stream::ipcx"));
  // The most specific directive wins, whatever the order.
  const auto order = LogFilter::parse("orvel_stream::live=error,orvel_stream=trace").value();
  // The longer target wins although it comes first: "orvel_stream::live" covers "live::audio" with
  // error, so warn is refused there, while ipc falls back to trace.
  EXPECT_FALSE(order.enabled(LogLevel::warn, "orvel_stream::live::audio"));
  EXPECT_TRUE(order.enabled(LogLevel::trace, "orvel_stream::ipc"));
  // Level names are read without regard to case.
  EXPECT_TRUE(LogFilter::parse("DEBUG").value().enabled(LogLevel::debug, "x"));
}

TEST(LogFilter, UnparsableValuesAreRefused) {
  // A single bad directive refuses the whole text, and so does a text with no directive in it.
  for (const char* text :
       {"", " , ", "orvel_stream=loud", "=info", "a b", "x=", "orvel_stream[span]=info"}) {
    EXPECT_FALSE(LogFilter::parse(text).has_value()) << text;
  }
}

TEST(LogFormat, TargetMessageAndQuotedFields) {
  // The level is padded on the left to five characters, hence the leading space before WARN. Plain
  // values stand without quotes.
  EXPECT_EQ(formatLogEvent(LogLevel::warn, "orvel_stream::ipc",
                             "ipc: skipped a line that is not a message",
                             {{"bytes", 12}, {"category", "Syntax"}, {"line", 1}, {"column", 5}}),
            " WARN orvel_stream::ipc: ipc: skipped a line that is not a message bytes=12 "
            "category=Syntax line=1 column=5");
  // Values that are empty or contain a space, quote or line break are quoted and escaped, so an
  // event stays on one line and its fields can be told apart.
  EXPECT_EQ(formatLogEvent(LogLevel::info, "t", "m",
                             {{"error", "Broken pipe"}, {"e", ""}, {"q", "a\"b\n"}}),
            " INFO t: m error=\"Broken pipe\" e=\"\" q=\"a\\\"b\\n\"");
}

}  // namespace
}  // namespace orvel::helper::shell
