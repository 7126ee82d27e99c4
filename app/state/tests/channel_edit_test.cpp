// Checks of a channel name before it is sent, and the texts of refusals.

#include "app/state/channel_edit.hpp"

#include <gtest/gtest.h>

#include "app/state/world.hpp"

namespace orvel::state {
namespace {

using proto::ChannelKind;

// Two channels with fixed ids, which the rename test expects back. The capital in "Lounge" lets a
// typed "lounge" show that names are compared without case and that the error quotes the stored
// spelling.
World worldWithChannels() {
  World world;
  world.channels = SharedList<Channel>(
      {{1, "general", ChannelKind::text, 0}, {2, "Lounge", ChannelKind::voice, 1}});
  return world;
}

// Repeats a whole string, not a single char, so that an emoji of several bytes can be the unit.
std::string repeat(std::string_view unit, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += unit;
  return out;
}

// 32 emoji take 128 bytes in UTF-8 and still pass, while 33 of them fail just like 33 letters, so
// the limit does not count bytes. Blank input is refused after trimming, and a control character
// inside the name gets its own error.
TEST(ChannelEdit, NewChannelNames) {
  const auto world = worldWithChannels();
  const struct {
    std::string typed;
    std::optional<std::string> error;
  } cases[] = {
      {"  games  ", std::nullopt},
      {"", "Type a name first."},
      {" \t ", "Type a name first."},
      {"lounge", "There is already a channel called “Lounge”."},
      {repeat("😀", 32), std::nullopt},
      {repeat("😀", 33), "Names can be at most 32 characters."},
      {repeat("a", 33), "Names can be at most 32 characters."},
      {"a\tb", "That name has characters a channel name cannot have."},
      {"a\u0085b", "That name has characters a channel name cannot have."},
      {"ゲーム", std::nullopt},
  };
  for (const auto& c : cases) {
    auto edit = ChannelEdit::creating(ChannelKind::text);
    edit.edit(c.typed);
    const auto next = edit.submit(world);
    EXPECT_EQ(edit.error, c.error) << c.typed;
    if (c.error) {
      // A refused name keeps the form open and not busy, so it can be corrected; an accepted one
      // sets busy until the request is answered.
      EXPECT_EQ(next, ChannelSubmit{ChannelStay{}});
      EXPECT_FALSE(edit.busy);
    } else {
      const auto* send = std::get_if<ChannelSend>(&next);
      ASSERT_TRUE(send) << c.typed;
      EXPECT_EQ(send->kind, ChannelKind::text);
      EXPECT_FALSE(send->channel);
      EXPECT_TRUE(edit.busy);
    }
  }
  auto edit = ChannelEdit::creating(ChannelKind::voice);
  edit.edit("  games  ");
  // The name goes out trimmed, with the kind chosen at creation and no channel id, which marks it
  // as a new channel.
  EXPECT_EQ(edit.submit(world),
            (ChannelSubmit{ChannelSend{"games", ChannelKind::voice, std::nullopt}}));
}

// One edit is carried through the whole test, so each step starts from the state the step before
// left behind.
TEST(ChannelEdit, Renaming) {
  const auto world = worldWithChannels();
  auto edit = ChannelEdit::renaming(world.channels[0]);
  EXPECT_EQ(edit.text, "general");
  edit.edit("general ");
  // Trimmed, this is the current name, so the form closes without a request. A change of case
  // alone, as in "General" below, is sent, and the channel's own name does not count as taken.
  EXPECT_EQ(edit.submit(world), ChannelSubmit{ChannelClose{}});
  edit.edit("General");
  EXPECT_EQ(edit.submit(world), (ChannelSubmit{ChannelSend{"General", std::nullopt, 1}}));

  // While the request runs, typing and submitting change nothing.
  edit.edit("other");
  EXPECT_EQ(edit.text, "General");
  EXPECT_EQ(edit.submit(world), ChannelSubmit{ChannelStay{}});
  // A failure ends the busy state and its text stays as the error until the next edit clears it.
  edit.failed("Another channel already has that name.");
  EXPECT_FALSE(edit.busy);
  EXPECT_EQ(edit.error, "Another channel already has that name.");
  edit.edit("lounge");
  EXPECT_FALSE(edit.error);
  EXPECT_EQ(edit.submit(world), ChannelSubmit{ChannelStay{}});
  EXPECT_EQ(edit.error, "There is already a channel called “Lounge”.");

  World gone = world;
  // Only "Lounge" is left, so the channel being renamed no longer exists. Submitting its old name
  // gives an error here instead of closing the form as an unchanged name would.
  gone.channels = SharedList<Channel>({world.channels[1]});
  edit.edit("general");
  EXPECT_EQ(edit.submit(gone), ChannelSubmit{ChannelStay{}});
  EXPECT_EQ(edit.error, "That channel is gone.");
}

// The first four codes have fixed texts that ignore the server's message. "network" appends the
// message, and "bad_name" shows it with its first letter raised, also beyond ASCII as in "Élan",
// or a general sentence when it is empty.
TEST(ChannelEdit, ErrorTexts) {
  const struct {
    std::string_view code;
    std::string_view message;
    std::string_view text;
  } cases[] = {
      {"channel_name_taken", "x", "Another channel already has that name."},
      {"too_many_channels", "x", "This server has as many channels as it can take."},
      {"not_found", "x", "That channel is gone."},
      {"unauthorized", "x", "Your session expired. Log in again."},
      {"network", "Connection refused", "Cannot reach the server: Connection refused"},
      {"bad_name", "name too odd", "Name too odd"},
      {"bad_name", "élan", "Élan"},
      {"bad_name", "", "The server refused that name."},
  };
  for (const auto& c : cases) EXPECT_EQ(channelErrorText(c.code, c.message), c.text) << c.code;
}

}  // namespace
}  // namespace orvel::state
