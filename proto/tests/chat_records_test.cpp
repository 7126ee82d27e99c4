// People and chat records: the keys, defaults and refusals that the server's texts depend on.

#include <gtest/gtest.h>

#include "proto/chat_records.hpp"

namespace orvel::proto {
namespace {

// Malformed text throws the JSON library's own error, so a typo in a test text fails the test and
// cannot pass for a TypeMismatch.
Json parse(std::string_view text) { return Json::parse(text); }

// Gives the optional parts values other than their defaults, so that one lost in writing or
// reading breaks the round trip below. The two attachments cover a duration that is absent and one
// that is set, and the thumbs-up covers a reaction without users.
const Message kFullMessage{
    .id = 41,
    .channelId = 2,
    .authorId = 7,
    .author = "mira",
    .content = "gg",
    .createdAt = 1765000000123,
    .attachments = {{.id = "f1", .name = "a.png", .mime = "image/png", .size = 10, .width = 2,
                     .height = 3},
                    {.id = "f2", .name = "v.ogg", .mime = "audio/ogg", .size = 99, .width = 0,
                     .height = 0, .durationMs = 1500}},
    .editedAt = 1765000000999,
    .pin = Pin{"jon", 1765000001000},
    .reactions = {{"🔥", {7, 8}}, {"👍", {}}},
    .reply = Quote{.id = 40, .author = "jon", .excerpt = "ready?", .deleted = true},
};

TEST(ChatRecords, OptionalListsAndTextsReadEmptyAndAreLeftOut) {
  // Left without its closing brace so that each tail can add keys and close the object.
  const char* base = R"({"id":1,"channel_id":2,"author_id":3,"author":"a","content":"hi","created_at":5)";
  // The three tails give the optional keys as absent, as null and as empty. All must read alike
  // and be written in the shortest form.
  for (const char* tail : {"}", R"(,"attachments":null,"reactions":null})",
                           R"(,"attachments":[],"reactions":[],"pin":null,"reply":null})"}) {
    const auto message = Message::fromJson(parse(std::string(base) + tail));
    EXPECT_TRUE(message.attachments.empty());
    EXPECT_TRUE(message.reactions.empty());
    // Comparing text and not values also checks the order of the keys and that no null or [] was
    // added.
    EXPECT_EQ(message.toJson().dump(), std::string(base) + "}") << tail;
  }

  // An empty status and a null accent must equal a profile that never had the keys.
  for (const char* text : {R"({"user":3})", R"({"user":3,"status":"","accent":null})"}) {
    const auto profile = Profile::fromJson(parse(text));
    EXPECT_EQ(profile, Profile{.user = 3});
    EXPECT_EQ(profile.toJson().dump(), R"({"user":3})");
  }

  // An explicit false is accepted and reads like the default.
  EXPECT_FALSE(Quote::fromJson(parse(R"({"id":1,"author":"a","excerpt":"e","deleted":false})")).deleted);
  const Quote deleted{.id = 1, .author = "a", .excerpt = "e", .deleted = true};
  EXPECT_EQ(deleted.toJson().dump(), R"({"id":1,"author":"a","excerpt":"e","deleted":true})");
  // The extra parentheses are needed: braces do not shield a comma from the preprocessor, which
  // would split the record into two macro arguments.
  EXPECT_EQ((Reaction{"x", {}}).toJson().dump(), R"({"emoji":"x","users":[]})")
      << "a required list is written also when empty";
}

TEST(ChatRecords, RefusesValuesOfTheWrongForm) {
  struct Case {
    // Wrapped in a function so that the read happens inside the try block below and not while the
    // table is built.
    std::function<void()> read;
    const char* error;
  };
  // An error starts with the path to the bad value: a list index counts from 0, so the "2" in
  // [1,"2"] is users[1], and nested keys are joined by a dot. 1.0 is refused although it is whole,
  // because the form of the number counts.
  const Case cases[] = {
      {[] { User::fromJson(parse(R"({"id":1.0,"username":"a"})")); },
       "id: expected an integer, found a number with a fraction or exponent"},
      {[] { Reaction::fromJson(parse(R"({"emoji":"x","users":[1,"2"]})")); },
       "users[1]: expected an integer, found a string"},
      {[] { Channel::fromJson(parse(R"({"id":1,"name":"general","position":0})")); },
       "kind: required key is missing"},
      {[] { Attachment::fromJson(parse(R"({"id":5,"name":"a","mime":"m","size":1,"width":1,"height":1})")); },
       "id: expected a string, found an integer"},
      {[] { Message::fromJson(parse(R"({"id":1,"channel_id":2,"author_id":3,"author":"a","content":"hi","created_at":5,"attachments":[7]})")); },
       "attachments[0]: expected an object, found an integer"},
      {[] { Message::fromJson(parse(R"({"id":1,"channel_id":2,"author_id":3,"author":"a","content":"hi","created_at":5,"pin":{"by":"x"}})")); },
       "pin.at: required key is missing"},
  };
  for (const auto& c : cases) {
    try {
      c.read();
      // Reports the missing error without stopping, so the remaining cases still run. An exception
      // of another type leaves the loop and fails the test.
      ADD_FAILURE() << "read without error; expected " << c.error;
    } catch (const TypeMismatch& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
  // The same record as in the refused case, with the id quoted, which shows that the type of the
  // id alone caused the refusal.
  EXPECT_EQ(Attachment::fromJson(parse(R"({"id":"5","name":"a","mime":"m","size":1,"width":1,"height":1})")).id, "5");
}

TEST(ChatRecords, UnknownChannelKindReadsButIsNeverSent) {
  // A kind this app does not know must not make the channel unreadable.
  const auto channel = Channel::fromJson(parse(R"({"id":1,"name":"lobby","kind":"stage","position":0})"));
  EXPECT_EQ(channel.kind, ChannelKind::unknown);
  EXPECT_THROW(
      {
        try {
          channel.toJson();
        } catch (const StateError& e) {
          EXPECT_STREQ(e.what(), "ChannelKind.unknown is never sent");
          // EXPECT_THROW checks only the type, so the text is compared here and the error thrown
          // again for the outer check to see.
          throw;
        }
      },
      StateError);
}

TEST(ChatRecords, WrittenRecordsReadBackEqual) {
  const Json written = kFullMessage.toJson();
  // Goes through text, which also covers escaping and the emoji; the next line reads the JSON
  // value directly.
  EXPECT_EQ(Message::fromJson(Json::parse(written.dump())), kFullMessage);
  EXPECT_EQ(std::hash<Message>{}(Message::fromJson(written)), std::hash<Message>{}(kFullMessage));

  const Channel channel{.id = 3, .name = "voice", .kind = ChannelKind::voice, .position = 1};
  EXPECT_EQ(Channel::fromJson(channel.toJson()), channel);
  const Profile profile{.user = 1, .accent = "#a1b2c3", .avatar = "f9", .status = "afk"};
  EXPECT_EQ(Profile::fromJson(profile.toJson()), profile);
}

TEST(ChatRecords, PrintableForms) {
  EXPECT_EQ(toString(Quote{.id = 1, .author = "a", .excerpt = "b"}),
            "Quote(id: 1, author: a, excerpt: b, deleted: false)");
  EXPECT_EQ(toString(Channel{.id = 1, .name = "g", .kind = ChannelKind::text, .position = 0}),
            "Channel(id: 1, name: g, kind: ChannelKind.text, position: 0)");
  // None prints as null, while an empty text prints as nothing at all, which leaves the space
  // before the closing bracket.
  EXPECT_EQ(toString(Profile{.user = 2}), "Profile(user: 2, accent: null, avatar: null, status: )");
}

}  // namespace
}  // namespace orvel::proto
