/*
 * Holds parseJson against the JSON library's own parser: texts it accepts must give an equal
 * value, and texts it refuses must throw JsonSyntaxError. The inputs are picked to reach the
 * separate roads through the reader, with repeated keys, integers beyond 64 bits, megabyte strings
 * and nesting right at the depth limit. nestsWithin, which counts open brackets, is also checked
 * directly.
 */
#include <gtest/gtest.h>

#include "proto/json_text.hpp"

namespace orvel::proto {
namespace {

// Builds keys k0 upward and ends with one more pair, which also uses up the last comma. With a
// count of 2 and repeatFirst set, the text is {"k0":0,"k1":1,"k0":"last"}.
std::string manyKeys(int count, bool repeatFirst) {
  std::string text = "{";
  for (int i = 0; i < count; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += repeatFirst ? "\"k0\":\"last\"}" : "\"end\":true}";
  return text;
}

TEST(JsonText, ReadsWhatTheReferenceParserReads) {
  const std::string texts[] = {
      R"({"t":"msg_new","d":{"id":1,"content":"h\u00e9 \ud83d\udd25 \n \"q\""}})",
      R"([1,-1,0,-0,1.5,-0.0,1e2,1E-3,9223372036854775807,9223372036854775808,18446744073709551615])",
      R"({"big":123456789012345678901234567890,"x":[1]})",
      R"({"a":1,"b":2,"a":3})",
      manyKeys(40, true),
      manyKeys(40, false),
      R"("just a string")",
      R"(null)",
      " \t\r\n{ \"spaced\" : [ true , false , null ] } ",
      R"({"":{"":[[],{}]}})",
  };
  for (const auto& text : texts) EXPECT_EQ(parseJson(text), Json::parse(text)) << text;

  const Json repeated = parseJson(R"({"a":1,"b":2,"a":3})");
  // The dump is compared because it shows the order: the repeated key keeps its first place but
  // takes the later value.
  EXPECT_EQ(repeated.dump(), R"({"a":3,"b":2})") << "first place, last value";
  EXPECT_EQ(parseJson(manyKeys(40, true)).at("k0"), "last");
  // This is 2^63, one past the signed range, and it must stay an exact integer instead of becoming
  // a real.
  EXPECT_TRUE(parseJson("[9223372036854775808]")[0].is_number_unsigned());
  EXPECT_TRUE(parseJson("[-0]")[0].is_number_integer());
}

TEST(JsonText, RefusesWhatIsNotOneJsonValue) {
  // The explicit length 4 keeps the NUL byte as part of the text after [1]. The last text is well
  // formed and is refused only for its depth.
  const std::string texts[] = {
      "",
      "{",
      R"({"a":1,})",
      R"({"a" 1})",
      "[1] [2]",
      "{'a':1}",
      "[01]",
      "[1.]",
      "[NaN]",
      "\"\xff\"",
      "\"\xc3\"",
      std::string("[1]\0", 4),
      std::string(2000, '[') + std::string(2000, ']'),
  };
  for (const auto& text : texts) EXPECT_THROW(parseJson(text), JsonSyntaxError) << text;
}

// One depth limit for each road through the reader: the fast parser, the slower one that takes
// integers beyond 64 bits, and the one for large texts.
TEST(JsonText, OneDepthLimitOnEveryRoad) {
  const auto nested = [](std::size_t depth, const std::string& inner) {
    return std::string(depth, '[') + inner + std::string(depth, ']');
  };
  const std::string roads[] = {"1", "123456789012345678901234567890",
                               "\"" + std::string(std::size_t{1} << 20, 'x') + "\""};
  for (const auto& inner : roads) {
    // A short label for failure messages, since the third inner text is over a megabyte long.
    const auto road = inner.substr(0, 12);
    EXPECT_NO_THROW(parseJson(nested(kMaxJsonDepth, inner))) << road;
    EXPECT_THROW(parseJson(nested(kMaxJsonDepth + 1, inner)), JsonSyntaxError) << road;
    EXPECT_THROW(parseJson(nested(100000, inner)), JsonSyntaxError) << road;
    // Objects count as levels too: one object around kMaxJsonDepth arrays is one level too many.
    const std::string objects = R"({"a":)" + nested(kMaxJsonDepth, inner) + "}";
    EXPECT_THROW(parseJson(objects), JsonSyntaxError) << road;
  }
  // Brackets inside strings are text, escaped quotes included.
  const std::string quoted = "[\"" + std::string(500, '[') + "\\\"" + std::string(500, '{') + "\"]";
  EXPECT_EQ(parseJson(quoted), Json::parse(quoted));
  EXPECT_TRUE(nestsWithin(quoted, 1));
  EXPECT_FALSE(nestsWithin("[[", 1));
  // Closed brackets give their level back, so siblings do not add up.
  EXPECT_TRUE(nestsWithin("[][]{}", 1));
}

TEST(JsonText, LargeTextsReadLikeSmallOnes) {
  const std::string content(std::size_t{3} << 20, 'y');
  const std::string text = R"({"t":"msg_new","d":{"id":1,"a":1,"content":")" + content +
                           R"(","a":2,"s":"\u00e9\ud83d\udd25"}})";
  const Json json = parseJson(text);
  EXPECT_EQ(json, Json::parse(text));
  // The key a comes once before the 3 MiB string and once after it, so the repeat has to be
  // resolved across the whole text.
  EXPECT_EQ(json["d"].dump().substr(0, 12), R"({"id":1,"a":)") << "first place, last value";
  EXPECT_EQ(json["d"]["a"], 2);
  EXPECT_THROW(parseJson(text.substr(0, text.size() - 1)), JsonSyntaxError);
  EXPECT_THROW(parseJson(text + "\xff"), JsonSyntaxError);
}

}  // namespace
}  // namespace orvel::proto
