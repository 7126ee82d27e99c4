/*
 * Holds the name field's state from typing to the server's answer. submit() checks the trimmed
 * name against the world and either stays with an error, closes, or hands out a request and sets
 * busy. While busy, typing and submitting do nothing; failed() unlocks the field with the server's
 * error.
 */
#include "app/state/channel_edit.hpp"

#include "app/state/text16.hpp"
#include "app/state/world.hpp"

namespace orvel::state {

ChannelEdit ChannelEdit::creating(proto::ChannelKind kind) {
  ChannelEdit edit;
  edit.kind = kind;
  return edit;
}

ChannelEdit ChannelEdit::renaming(const proto::Channel& channel) {
  ChannelEdit edit;
  edit.channel = channel.id;
  edit.text = channel.name;
  return edit;
}

void ChannelEdit::edit(std::string typed) {
  if (busy) return;
  text = std::move(typed);
  error.reset();
}

ChannelSubmit ChannelEdit::submit(const World& world) {
  if (busy) return ChannelStay{};
  const std::u16string name16(trimmed(toUtf16(text)));
  const std::string name = toUtf8(name16);

  const proto::Channel* renamed = nullptr;
  if (channel) {
    for (const auto& c : world.channels) {
      if (c.id == *channel) {
        renamed = &c;
        break;
      }
    }
    if (!renamed) {
      error = "That channel is gone.";
      return ChannelStay{};
    }
    // Compared exactly and before the other checks: an unchanged name just closes, while a change
    // of case goes on.
    if (renamed->name == name) return ChannelClose{};
  }
  if (name16.empty()) {
    error = "Type a name first.";
    return ChannelStay{};
  }
  // Code points are counted, not UTF-16 units, so 32 emoji of two units each still fit.
  if (codePointCount(name16) >= 33) {
    error = "Names can be at most 32 characters.";
    return ChannelStay{};
  }
  for (char16_t c : name16) {
    // Control characters: those below the space, and 127 to 159. Surrogates lie far above and
    // pass.
    if (c < 32 || (c >= 127 && c <= 159)) {
      error = "That name has characters a channel name cannot have.";
      return ChannelStay{};
    }
  }
  const auto lowered = lowerCase(name16);
  for (const auto& other : world.channels) {
    // The channel's own name is no clash, so "general" can become "General".
    if (channel && other.id == *channel) continue;
    if (lowerCase(toUtf16(other.name)) == lowered) {
      error = "There is already a channel called “" + other.name + "”.";
      return ChannelStay{};
    }
  }
  busy = true;
  error.reset();
  return ChannelSend{name, kind, channel};
}

void ChannelEdit::failed(std::string text_) {
  busy = false;
  error = std::move(text_);
}

std::string channelErrorText(std::string_view code, std::string_view message) {
  if (code == "channel_name_taken") return "Another channel already has that name.";
  if (code == "too_many_channels") return "This server has as many channels as it can take.";
  if (code == "not_found") return "That channel is gone.";
  if (code == "unauthorized") return "Your session expired. Log in again.";
  if (code == "network") return "Cannot reach the server: " + std::string(message);
  // Must come before text[0] is used below, which needs at least one character.
  if (message.empty()) return "The server refused that name.";
  auto text = toUtf16(message);
  text[0] = upperUnit(text[0]);
  return toUtf8(text);
}

}  // namespace orvel::state
