// The link grammar: where links start and end, and what trails them.

#include "app/state/split_links.hpp"

#include <gtest/gtest.h>

#include "app/state/text16.hpp"

namespace orvel::state {
namespace {

// Runs written as "text" for plain and "[text]" for a link.
std::u16string shape(std::u16string_view text) {
  std::u16string out;
  for (const auto& run : splitLinks(text))
    out += run.link ? u"[" + run.text + u"]" : u"<" + run.text + u">";
  return out;
}

TEST(SplitLinks, Grammar) {
  const struct {
    std::u16string_view text;
    std::u16string_view runs;
  } cases[] = {
      {u"", u""},
      {u"no links here", u"<no links here>"},
      {u"see https://a.example/x.", u"<see >[https://a.example/x]<.>"},
      {u"(see https://a.example/wiki/Foo_(bar))", u"<(see >[https://a.example/wiki/Foo_(bar)]<)>"},
      {u"(https://a.example/x)", u"<(>[https://a.example/x]<)>"},
      {u"xhttps://a.example", u"<xhttps://a.example>"},
      {u"1www.a.example", u"<1www.a.example>"},
      {u"*https://a.example/b*", u"<*>[https://a.example/b]<*>"},
      {u"||www.a.example||", u"<||>[www.a.example]<||>"},
      {u"HTTPS://A.example and WWW.b.example", u"[HTTPS://A.example]< and >[WWW.b.example]"},
      {u"https:// alone", u"<https:// alone>"},
      {u"www.", u"<www.>"},
      {u"a <https://a.example/q?x=1> b", u"<a <>[https://a.example/q?x=1]<> b>"},
      {u"\"http://a.example\"", u"<\">[http://a.example]<\">"},
      {u"http://a.example/`code`", u"[http://a.example/]<`code`>"},
      {u"see http://a.example/x?!;:,'", u"<see >[http://a.example/x]<?!;:,'>"},
      {u"http://a.example/]]", u"[http://a.example/]<]]>"},
      {u"two\nhttp://a.example\nlines", u"<two\n>[http://a.example]<\nlines>"},
      {u"ünïcode https://ä.example/ö", u"<ünïcode >[https://ä.example/ö]"},
      {u"http://a.example/(x)]).", u"[http://a.example/(x)]<]).>"},
  };
  for (const auto& c : cases) EXPECT_EQ(shape(c.text), c.runs) << toUtf8(c.text);
}

// Unbalanced closers are cut from the end one at a time; a long run of them must not cost its
// length squared.
TEST(SplitLinks, ALongTailOfClosersIsCutInOnePass) {
  const std::u16string tail(200000, u')');
  const auto runs = splitLinks(u"www.a.example/(q" + tail);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].text, u"www.a.example/(q)");
  EXPECT_EQ(runs[1].text.size(), tail.size() - 1);
}

TEST(SplitLinks, RunsJoinBackToTheText) {
  for (std::u16string_view text : {u"a https://x.example b www.y.example. (http://z.example/(q))",
                                   u"http://", u"www.www.www", u"\xD83D\xDE00 www.e.example"}) {
    std::u16string joined;
    for (const auto& run : splitLinks(text)) {
      EXPECT_FALSE(run.text.empty());
      joined += run.text;
    }
    EXPECT_EQ(joined, text);
  }
}

}  // namespace
}  // namespace orvel::state
