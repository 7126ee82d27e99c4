// Drafts kept per channel, and sends that fail after the composer moved on.

#include "app/state/chat_drafts.hpp"

#include <gtest/gtest.h>

#include "app/state/text16.hpp"

namespace orvel::state {
namespace {

using Draft = ChatDraft<std::string>;

Draft typed(std::u16string text) {
  Draft draft;
  // Taken before the text is moved, since the size of a moved-from string cannot be relied on.
  const auto end = static_cast<std::int64_t>(text.size());
  draft.value = ComposerValue::collapsed(std::move(text), end);
  return draft;
}

// Putting an empty draft over a stored one removes it, and an aside that is itself empty does not
// count as content. A reply alone does count, which the first remove shows by returning true; the
// second finds nothing.
TEST(ChatDrafts, EmptyDraftsAreNotKept) {
  ChatDrafts<std::string> drafts;
  drafts.put(1, typed(u"hello"));
  ASSERT_TRUE(drafts.of(1));
  Draft onlyEmptyAside;
  onlyEmptyAside.aside = std::make_shared<const Draft>();
  drafts.put(1, onlyEmptyAside);
  EXPECT_FALSE(drafts.of(1));

  Draft reply;
  reply.reply = 7;
  drafts.put(2, reply);
  EXPECT_TRUE(drafts.remove(2));
  EXPECT_FALSE(drafts.remove(2));
}

TEST(ChatDrafts, FailedSendJoinsWhatWasTypedMeanwhile) {
  ChatDrafts<std::string> drafts;
  auto stored = typed(u"draft");
  stored.pending = {"stored.png"};
  drafts.put(3, stored);
  auto failed = typed(u"hello");
  failed.pending = {"sent.png"};
  failed.reply = 40;
  drafts.giveBack(3, failed);

  const auto merged = *drafts.of(3);
  // The stored text comes first, then a line break and the failed text. The caret lands at the
  // end: 5 + 1 + 5 = 11.
  EXPECT_EQ(merged.value, ComposerValue::collapsed(u"draft\nhello", 11));
  EXPECT_EQ(merged.pending, (std::vector<std::string>{"stored.png", "sent.png"}));
  // The stored draft had no reply, so the one from the failed send is taken over.
  EXPECT_EQ(merged.reply, 40);
  EXPECT_FALSE(merged.editing);
}

// A voice message that could not go out is kept with the draft: alone, beside text, and beside
// an edit, never inside what the edit set aside.
TEST(ChatDrafts, KeptVoiceMessagesStayWithTheDraft) {
  ChatDrafts<std::string> drafts;
  Draft voice;
  voice.voices = {"first.ogg"};
  drafts.put(5, voice);
  ASSERT_TRUE(drafts.of(5)) << "a draft of only a voice message is kept";

  Draft back = typed(u"hello");
  back.voices = {"second.ogg"};
  drafts.giveBack(5, back);
  // Voices join in the same order as pictures, stored ones before the returned ones.
  EXPECT_EQ(drafts.of(5)->voices, (std::vector<std::string>{"first.ogg", "second.ogg"}));
  EXPECT_EQ(drafts.of(5)->value.text, u"hello");

  Draft edit = typed(u"edited");
  edit.editing = 9;
  // The stored text goes into the edit's aside, but its voices move up to the merged draft itself,
  // so the aside must end up with none.
  const auto merged = mergeBack(edit, *drafts.of(5));
  EXPECT_EQ(merged.voices, (std::vector<std::string>{"first.ogg", "second.ogg"}));
  ASSERT_TRUE(merged.aside);
  EXPECT_EQ(merged.aside->value.text, u"hello");
  EXPECT_TRUE(merged.aside->voices.empty());
}

// While a composer is attached to the channel, a failed send goes to its callback and the stored
// draft stays as it was. Without one, the send is merged into the store.
TEST(ChatDrafts, FailedSendGoesToTheComposerThatShowsTheChannel) {
  ChatDrafts<std::string> drafts;
  drafts.put(3, typed(u"draft"));
  std::vector<std::u16string> received;
  auto takeBack = drafts.attach(3, std::make_shared<const std::function<void(const Draft&)>>(
                                       [&](const Draft& d) { received.push_back(d.value.text); }));
  drafts.giveBack(3, typed(u"hello"));
  EXPECT_EQ(received, std::vector<std::u16string>{u"hello"});
  EXPECT_EQ(drafts.of(3)->value.text, u"draft");

  // An older composer's detach leaves the newer registration in place.
  auto newer =
      drafts.attach(3, std::make_shared<const std::function<void(const Draft&)>>(
                           [&](const Draft& d) { received.push_back(u"newer " + d.value.text); }));
  // The pointer from attach identifies the registration. This one has been replaced, so detaching
  // it has no effect and the next send still reaches the newer callback.
  drafts.detach(3, takeBack);
  drafts.giveBack(3, typed(u"again"));
  EXPECT_EQ(received.back(), u"newer again");
  drafts.detach(3, newer);
  // With no callback left, the text joins "draft", which the earlier sends did not touch.
  drafts.giveBack(3, typed(u"stored"));
  EXPECT_EQ(drafts.of(3)->value.text, u"draft\nstored");
}

// An edit's text cannot be mixed with a new message, so the edit stays in front and the stored
// draft is appended to its aside, text and pictures alike.
TEST(ChatDrafts, FailedEditKeepsTheEditAndMergesTheStoredDraftAside) {
  auto edit = typed(u"fixed text");
  edit.editing = 55;
  auto aside = typed(u"was typing");
  aside.pending = {"a.png"};
  edit.aside = std::make_shared<const Draft>(aside);
  auto stored = typed(u"meanwhile");
  stored.pending = {"b.png"};

  const auto merged = mergeBack(edit, stored);
  EXPECT_EQ(merged.value.text, u"fixed text");
  EXPECT_EQ(merged.editing, 55);
  ASSERT_TRUE(merged.aside);
  EXPECT_EQ(merged.aside->value.text, u"was typing\nmeanwhile");
  EXPECT_EQ(merged.aside->pending, (std::vector<std::string>{"a.png", "b.png"}));

  // An edit without an aside gets the stored draft as its aside.
  auto bare = typed(u"edit");
  bare.editing = 56;
  EXPECT_EQ(mergeBack(bare, stored).aside->value.text, u"meanwhile");
}

}  // namespace
}  // namespace orvel::state
