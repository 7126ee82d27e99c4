// Message markup: blocks, inline runs, spoilers and the plain-text forms.

#include "app/state/message_format.hpp"

#include <gtest/gtest.h>

#include "app/state/text16.hpp"

namespace orvel::state {
namespace {

// A compact picture of the parts: P{...} a paragraph of runs, B{...} a block. A run is its text
// after its flags: b bold, i italic, c code, s<n> spoiler n, then ":" — "b:word".
std::u16string shape(std::u16string_view text) {
  std::u16string out;
  for (const auto& part : formatParts(text)) {
    if (const auto* block = std::get_if<FormatBlock>(&part)) {
      out += u"B";
      if (block->spoiler) out += toUtf16(std::to_string(*block->spoiler));
      out += u"{" + block->code + u"}";
      continue;
    }
    out += u"P{";
    bool first = true;
    for (const auto& run : std::get<FormatParagraph>(part).runs) {
      if (!first) out += u"|";
      first = false;
      std::u16string flags;
      if (run.bold) flags += u"b";
      if (run.italic) flags += u"i";
      if (run.code) flags += u"c";
      if (run.spoiler) flags += u"s" + toUtf16(std::to_string(*run.spoiler));
      if (!flags.empty()) out += flags + u":";
      out += run.text;
    }
    out += u"}";
  }
  return out;
}

struct Case {
  std::u16string_view text;
  std::u16string_view parts;
};

TEST(MessageFormat, InlineRules) {
  const Case cases[] = {
      {u"", u"P{}"},
      {u"plain", u"P{plain}"},
      {u"**word**", u"P{b:word}"},
      {u"** word**", u"P{** word**}"},
      {u"**word **", u"P{*|i:word *}"},  // bold fails at 0; italic opens at 1
      {u"***word***", u"P{bi:word}"},
      {u"a*b*c", u"P{a|i:b|c}"},
      {u"_not italic_", u"P{_not italic_}"},
      {u"* not*", u"P{* not*}"},
      {u"*a *b*", u"P{i:a *b}"},
      {u"``", u"P{``}"},
      {u"` `", u"P{` `}"},
      {u"`a\nb`", u"P{`a\nb`}"},
      {u"x `**no**` y", u"P{x |c:**no**| y}"},
      {u"||a|| and ||b||", u"P{s0:a| and |s1:b}"},
      {u"||plain **bold**||", u"P{s0:plain |bs0:bold}"},
      {u"**||in||**", u"P{bs0:in}"},
      {u"|| ||", u"P{|| ||}"},
      {u"||unclosed", u"P{||unclosed}"},
      {u"`||code||`", u"P{c:||code||}"},
      {u"www.a.example/*x* y", u"P{www.a.example/*x* y}"},
      {u"*a http://b.example/* c*", u"P{i:a http://b.example/| c*}"},
      {u"*a http://b.example/*x c*", u"P{i:a http://b.example/*x c}"},
      {u"||a https://b.example/||x c||", u"P{s0:a https://b.example/||x c}"},
      {u"**a** **", u"P{b:a| **}"},
      {u"****", u"P{****}"},
  };
  for (const auto& c : cases) EXPECT_EQ(shape(c.text), c.parts) << toUtf8(c.text);
}

TEST(MessageFormat, BlockRules) {
  const Case cases[] = {
      {u"```cpp\nint x;\n```", u"B{int x;}"},
      {u"```two words\nx\n```", u"B{two words\nx}"},
      {u"```\ncode\n```", u"B{code}"},
      {u"```code```", u"B{code}"},
      {u"``` \t ```x```", u"P{``` \t }B{x}"},
      {u"```unclosed", u"P{```unclosed}"},
      {u"text\n```\nblock\n```\nmore", u"P{text}B{block}P{more}"},
      {u"||\n```\nsecret\n```\n||", u"B0{secret}"},
      {u"||a|| ||\n```\nsecret\n```\n||", u"P{s0:a| }B1{secret}"},
      {u"||a||\n```\nshown\n```\n||", u"P{s0:a}B{shown}P{||}"},
      {u"`||` ||\n```\nsecret\n```\n||", u"P{c:||| }B0{secret}"},
      {u"a\n```x```\n```y```", u"P{a}B{x}B{y}"},
      {u"```a``` ```b```", u"B{a}P{ }B{b}"},
  };
  for (const auto& c : cases) EXPECT_EQ(shape(c.text), c.parts) << toUtf8(c.text);
}

// Marks nest a few levels deep; past that they are plain text, so a text of nothing but marks
// is a handful of runs however long it is.
TEST(MessageFormat, NestingStopsAfterAFewLevels) {
  const std::u16string stars40(40, u'*');
  EXPECT_EQ(shape(stars40 + u"x"), u"P{b:" + std::u16string(20, u'*') + u"|x}");
  EXPECT_EQ(shape(u"||**a *b `c`* d**||"), u"P{bs0:a |bis0:b |bics0:c|bs0: d}");

  const std::u16string pairs(80000, u'*');  // "**" 40,000 times
  const auto parts = formatParts(pairs);
  ASSERT_EQ(parts.size(), 1u);
  const auto& runs = std::get<FormatParagraph>(parts[0]).runs;
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_TRUE(runs[0].bold);
  EXPECT_EQ(runs[0].text.size(), pairs.size() - 4 * 5);
  EXPECT_EQ(plainText(pairs), runs[0].text);
}

// A row shows at most 4,000 code points; what the cut leaves open is closed so nothing hidden
// shows.
TEST(MessageFormat, ShownTextIsCutAndKeepsSpoilersCovered) {
  const auto a = [](std::size_t n) { return std::string(n, 'a'); };
  EXPECT_EQ(shownText("short").text, u"short");
  EXPECT_FALSE(shownText(a(4000)).cut);
  const auto cut = shownText(a(4001));
  EXPECT_TRUE(cut.cut);
  EXPECT_EQ(cut.text, toUtf16(a(4000)) + u"…");
  EXPECT_EQ(shownText(a(3999) + "😀😀").text, toUtf16(a(3999)) + u"😀…");

  const auto spoiler = shownText("see ||" + std::string(5000, 'x') + "|| end");
  EXPECT_EQ(shape(spoiler.text), u"P{see |s0:" + std::u16string(3994, u'x') + u"|…}");
  const auto block = shownText("||\n```\n" + std::string(5000, 'y') + "\n```\n||");
  EXPECT_EQ(shape(block.text), u"B0{" + std::u16string(3993, u'y') + u"}P{…}");
  const auto code = shownText("```\n" + std::string(5000, 'z') + "\n```");
  EXPECT_EQ(shape(code.text), u"B{" + std::u16string(3996, u'z') + u"}P{…}");
}

TEST(MessageFormat, PlainAndQuoteText) {
  const struct {
    std::u16string_view text;
    std::u16string_view plain;
    std::u16string_view quote;
  } cases[] = {
      {u"", u"", u""},
      {u"**hi** *there*", u"hi there", u"hi there"},
      {u"a ||b **c**|| d ||e||", u"a ▒▒▒ d ▒▒▒", u"a ▒▒▒ d ▒▒▒"},
      {u"one\n||\n```\nsecret\n```\n||\ntwo", u"one\n▒▒▒\ntwo", u"one\n▒▒▒\ntwo"},
      {u"see ```\n```", u"see ```\n```", u"see ```\n```"},
      {u"```\ncode\n```", u"code", u"code"},
      {u"the end is ||cut here", u"the end is ||cut here", u"the end is ▒▒▒"},
      {u"||a|| then ||b", u"▒▒▒ then ||b", u"▒▒▒ then ▒▒▒"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plainText(c.text), c.plain) << toUtf8(c.text);
    EXPECT_EQ(quoteText(c.text), c.quote) << toUtf8(c.text);
  }
}

}  // namespace
}  // namespace orvel::state
