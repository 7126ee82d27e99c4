// The mention grammar, what concerns me, the composer's query and candidates, and notice texts.

#include "app/state/mentions.hpp"

#include <gtest/gtest.h>

#include "app/state/id_map.hpp"
#include "app/state/text16.hpp"

namespace orvel::state {
namespace {

const User kMe{.id = 1, .username = "Mira"};
const User kBob{.id = 2, .username = "bob"};
const std::vector<User> kUsers{kMe, kBob, {.id = 3, .username = "bobby"}};

Message byAuthor(Id author, std::string content) {
  return Message{.id = 10,
                 .channelId = 5,
                 .authorId = author,
                 .author = "bob",
                 .content = std::move(content),
                 .createdAt = 1};
}

TEST(Mentions, FindsNamesByTheGrammar) {
  const auto lookup = userLookup(kUsers);
  const struct {
    std::u16string_view text;
    std::vector<std::pair<std::size_t, Id>> found;  // (start, user)
  } cases[] = {
      {u"hi @bob!", {{3, 2}}},
      {u"hi @BOB", {{3, 2}}},
      {u"mail@bob.example", {}},
      {u"@b is short", {}},
      {u"@bobb is unknown", {}},
      {u"@bobby and @Mira", {{0, 3}, {11, 1}}},
      {u"@EveryOne look", {{0, 0}}},
      {u"(@bob)", {{1, 2}}},
      {u"@abcdefghijabcdefghijabcdefghijab", {}},   // 32 characters, unknown
      {u"@abcdefghijabcdefghijabcdefghijabc", {}},  // 33 characters: no mention
      {u"@@bob", {{1, 2}}},
      {u"_@bob", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::size_t, Id>> found;
    for (const auto& mention : findMentions(c.text, lookup))
      found.emplace_back(mention.start, mention.user.id);
    EXPECT_EQ(found, c.found) << toUtf8(c.text);
  }
  // 32 name characters are a mention when the name is known; 33 never.
  const std::u16string name32(32, u'a');
  const auto long32 = userLookup({{.id = 9, .username = toUtf8(name32)}});
  EXPECT_EQ(findMentions(u"@" + name32, long32).size(), 1u);
  EXPECT_TRUE(findMentions(u"@" + name32 + u"a", long32).empty());
}

TEST(Mentions, WhatConcernsMe) {
  const struct {
    Id author;
    std::string content;
    std::optional<MentionKind> kind;
  } cases[] = {
      {2, "hey @mira", MentionKind::mention},
      {1, "note to self @mira", std::nullopt},
      {2, "`@mira`", std::nullopt},
      {2, "```\n@mira\n```", std::nullopt},
      {2, "https://a.example/@mira", std::nullopt},
      {2, "||@mira||", MentionKind::mention},
      {2, "**@mira**", MentionKind::mention},
      {2, "@everyone and @mira", MentionKind::mention},
      {2, "@EVERYONE", MentionKind::everyone},
      {2, "@everyone `@mira`", MentionKind::everyone},
      {2, "@mi**ra**", std::nullopt},
      {2, "x||@mira||", MentionKind::mention},
      {2, "plain", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(mentionOf(byAuthor(c.author, c.content), kMe), c.kind) << c.content;

  auto reply = byAuthor(2, "sure");
  reply.reply = proto::Quote{.id = 3, .author = "MIRA", .excerpt = "x"};
  EXPECT_EQ(mentionOf(reply, kMe), MentionKind::reply);
  reply.reply->author = "bob";
  EXPECT_EQ(mentionOf(reply, kMe), std::nullopt);
  EXPECT_EQ(mentionOf(byAuthor(2, "@mira"), std::nullopt), std::nullopt);
  EXPECT_EQ(toString(MentionKind::everyone), "MentionKind.everyone");
}

TEST(Mentions, DisplayRunsGiveTheTextBack) {
  const auto runs = splitMentions(u"hi @bob, see www.a.example/@bob @nobody", userLookup(kUsers));
  const std::vector<MentionRun> expected{
      {false, u"hi ", std::nullopt},      {false, u"@bob", kBob},
      {false, u", see ", std::nullopt},   {true, u"www.a.example/@bob", std::nullopt},
      {false, u" @nobody", std::nullopt},
  };
  EXPECT_EQ(runs, expected);
}

TEST(Mentions, QueryAtTheCursor) {
  const struct {
    std::u16string_view text;
    std::int64_t start;
    std::int64_t end;
    std::optional<MentionQuery> query;
  } cases[] = {
      {u"hi @", 4, 4, MentionQuery{3, 4, u""}},
      {u"hi @bo", 6, 6, MentionQuery{3, 6, u"bo"}},
      {u"hi @bob there", 5, 5, MentionQuery{3, 7, u"b"}},
      {u"hi @bo", 5, 6, std::nullopt},  // a selection, not a cursor
      {u"hi @bo", 7, 7, std::nullopt},  // beyond the text
      {u"hi @bo", -1, -1, std::nullopt},
      {u"mail@bo", 7, 7, std::nullopt},  // "@" after a name character
      {u"hi bo", 5, 5, std::nullopt},
      {u"www.a.example/@bo", 17, 17, std::nullopt},  // inside a link
      {u"@abcdefghijabcdefghijabcdefghijab", 33, 33,
       MentionQuery{0, 33, u"abcdefghijabcdefghijabcdefghijab"}},
      {u"@abcdefghijabcdefghijabcdefghijabc", 34, 34, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mentionQueryAt({std::u16string(c.text), c.start, c.end}), c.query) << toUtf8(c.text);
  }
}

TEST(Mentions, Candidates) {
  const std::vector<User> users{
      {.id = 1, .username = "me"},       {.id = 2, .username = "Eve"},
      {.id = 3, .username = "evelyn"},   {.id = 4, .username = "steve"},
      {.id = 5, .username = "everyone"}, {.id = 6, .username = "Ava"},
      {.id = 7, .username = "bob"},      {.id = 8, .username = "cy"},
      {.id = 9, .username = "dee"},      {.id = 10, .username = "eva"},
      {.id = 11, .username = "ever"},    {.id = 12, .username = "evan"},
  };
  const auto online = [](Id id) { return id == 9 || id == 12; };
  const auto names = [&](std::u16string_view query) {
    std::vector<std::string> out;
    for (const auto& user : mentionCandidates(query, users, 1, online))
      out.push_back(user.username);
    return out;
  };
  // Empty query: everyone but me and the "everyone" user, online first, then by name; six at most.
  EXPECT_EQ(names(u""), (std::vector<std::string>{"dee", "evan", "Ava", "bob", "cy", "eva"}));
  // "ev": exact match first, online next, then by name; five users and the everyone entry.
  EXPECT_EQ(names(u"ev"),
            (std::vector<std::string>{"evan", "eva", "Eve", "evelyn", "ever", "everyone"}));
  EXPECT_EQ(mentionCandidates(u"ev", users, 1, online).back().id, 0);
  EXPECT_EQ(names(u"eve"),
            (std::vector<std::string>{"Eve", "evelyn", "ever", "steve", "everyone"}));
  EXPECT_EQ(names(u"ve"), (std::vector<std::string>{"Eve", "evelyn", "ever", "steve"}));
  EXPECT_TRUE(names(u"zz").empty());
}

TEST(Mentions, ApplyMentionPlacesTheCursorAfterTheName) {
  const ComposerValue atEnd{u"hi @bo", 6, 6};
  EXPECT_EQ(applyMention(atEnd, *mentionQueryAt(atEnd), u"bob"),
            ComposerValue::collapsed(u"hi @bob ", 8));
  const ComposerValue spaced{u"hi @bo there", 6, 6};
  EXPECT_EQ(applyMention(spaced, *mentionQueryAt(spaced), u"bob"),
            ComposerValue::collapsed(u"hi @bob there", 7));
  const ComposerValue inside{u"@bxx!", 2, 2};
  EXPECT_EQ(applyMention(inside, *mentionQueryAt(inside), u"bob"),
            ComposerValue::collapsed(u"@bob !", 5));
}

TEST(Mentions, ExcerptsAndNotices) {
  Message voice = byAuthor(2, "");
  voice.attachments = {
      {.id = "f", .name = "v.ogg", .mime = "audio/ogg", .size = 1, .width = 0, .height = 0}};
  Message picture = voice;
  picture.attachments[0].mime = "image/png";
  const struct {
    Message message;
    std::size_t n;
    std::string excerpt;
  } cases[] = {
      {voice, 140, "Voice message"},
      {picture, 140, "Picture"},
      {byAuthor(2, ""), 140, ""},
      {byAuthor(2, std::string(200, 'x')), 140, std::string(140, 'x') + "…"},
      {byAuthor(2, std::string(140, 'x')), 140, std::string(140, 'x')},
      {byAuthor(2, "line one  \n\n  line two\tend"), 140, "line one line two\tend"},
      {byAuthor(2, "😀😀😀"), 2, "😀😀…"},
      {byAuthor(2, "a ||secret|| b"), 140, "a ▒▒▒ b"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(messageExcerpt(c.message, c.n), c.excerpt) << c.message.content;

  const auto message = byAuthor(2, "@mira look");
  EXPECT_EQ(mentionNoticeText(message, MentionKind::mention, "general", std::nullopt),
            (MentionNotice{"@mira look", "bob mentioned you in #general"}));
  EXPECT_EQ(mentionNoticeText(message, MentionKind::everyone, "general", "Bobster").title,
            "Bobster mentioned everyone in #general");
  EXPECT_EQ(mentionNoticeText(message, MentionKind::reply, "x", std::nullopt).title,
            "bob replied to you in #x");
}

}  // namespace
}  // namespace orvel::state
