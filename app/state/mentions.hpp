#pragma once

// "@name" and "@everyone" in message text: finding them, deciding whether a message concerns me,
// display runs, the mention being typed in the composer, and the texts of a mention notice.
// Positions count UTF-16 code units.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/state/composer_value.hpp"
#include "proto/chat_records.hpp"

namespace orvel::state {

using proto::Message;
using proto::User;

enum class MentionKind { mention, everyone, reply };
std::string_view toString(MentionKind kind);  // "MentionKind.mention", ...

// Id 0, username "everyone": what "@everyone" in any letter case resolves to.
const User& everyoneUser();

bool isNameChar(char16_t c);

struct FoundMention {
  std::size_t start = 0;  // the "@"
  std::size_t end = 0;    // just after the name
  User user;

  friend bool operator==(const FoundMention&, const FoundMention&) = default;
};

struct MentionRun {
  bool link = false;
  std::u16string text;
  std::optional<User> user;

  friend bool operator==(const MentionRun&, const MentionRun&) = default;
};

struct MentionQuery {
  std::size_t start = 0;  // the "@"
  std::size_t end = 0;    // after the name characters that follow the cursor
  std::u16string query;   // between the "@" and the cursor

  friend bool operator==(const MentionQuery&, const MentionQuery&) = default;
};

using MentionLookup = std::function<std::optional<User>(std::u16string_view name)>;

std::vector<FoundMention> findMentions(std::u16string_view text, const MentionLookup& lookup);

// "everyone" in any case gives the everyone user; else the user whose lower-cased username equals
// the lower-cased name (the later one when two share it).
MentionLookup userLookup(const std::vector<User>& users);

std::optional<MentionKind> mentionOf(const Message& message, const std::optional<User>& me);

std::vector<MentionRun> splitMentions(std::u16string_view text, const MentionLookup& lookup);

std::optional<MentionQuery> mentionQueryAt(const ComposerValue& value);

std::vector<User> mentionCandidates(std::u16string_view query, const std::vector<User>& users,
                                    std::optional<std::int64_t> me,
                                    const std::function<bool(std::int64_t)>& isOnline);

ComposerValue applyMention(const ComposerValue& value, const MentionQuery& query,
                           std::u16string_view name);

// One line of at most `n` code points, then "…" when cut.
std::string messageExcerpt(const Message& message, std::size_t n);

struct MentionNotice {
  std::string body;
  std::string title;

  friend bool operator==(const MentionNotice&, const MentionNotice&) = default;
};

MentionNotice mentionNoticeText(const Message& message, MentionKind kind,
                                std::string_view channelName,
                                const std::optional<std::string>& authorName);

}  // namespace orvel::state
