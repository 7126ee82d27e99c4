/*
 * Finds "@name" mentions in messages and completes them in the composer. `findMentions` is the
 * common scanner: it judges the shape of the text and leaves it to a lookup function whether a
 * name belongs to a user. Rows get their runs from `splitMentions`, while `mentionOf` decides if
 * and how a message addresses the reader; both pass over links. In the composer, `mentionQueryAt`
 * finds the partial name at the caret, `mentionCandidates` ranks the users for it and
 * `applyMention` writes the chosen name over it. Positions are UTF-16 code units.
 */
#include "app/state/mentions.hpp"

#include <algorithm>

#include "app/state/message_format.hpp"
#include "app/state/split_links.hpp"
#include "app/state/text16.hpp"

namespace orvel::state {

namespace {

constexpr std::size_t kMinName = 2;
constexpr std::size_t kMaxName = 32;

// Expects text that is already lower case.
bool isEveryone(std::u16string_view lowered) {
  return lowered == u"everyone";
}

// JavaScript-style \s: the trim white space without NEL.
bool isRegexSpace(char16_t c) {
  return c != 0x85 && isTrimSpace(c);
}

}  // namespace

std::string_view toString(MentionKind kind) {
  switch (kind) {
    case MentionKind::mention:
      return "MentionKind.mention";
    case MentionKind::everyone:
      return "MentionKind.everyone";
    case MentionKind::reply:
      return "MentionKind.reply";
  }
  return "MentionKind.mention";
}

// Id 0 together with this name marks a mention of everyone; `mentionOf` tests for both.
const User& everyoneUser() {
  static const User everyone{.id = 0, .username = "everyone"};
  return everyone;
}

// ASCII only: an accented letter ends a name, and an "@" right after one can start a mention.
bool isNameChar(char16_t c) {
  return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') ||
         c == u'_';
}

// An "@" right after a name character starts no mention, so "bob@mira" has none. In "hi @mira!"
// the mention runs from 3 to 8, with the end exclusive and the "@" included.
std::vector<FoundMention> findMentions(std::u16string_view text, const MentionLookup& lookup) {
  std::vector<FoundMention> found;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != u'@' || (i > 0 && isNameChar(text[i - 1]))) {
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    while (end < text.size() && isNameChar(text[end])) ++end;
    const std::size_t length = end - i - 1;
    if (length >= kMinName && length <= kMaxName) {
      if (auto user = lookup(text.substr(i + 1, length))) found.push_back({i, end, *user});
    }
    // After a lone "@" this moves on by one, so in "@@bob" the second "@" still starts a mention.
    i = std::max(end, i + 1);  // a name too short, too long or unknown is skipped whole
  }
  return found;
}

// The returned function owns copies of the users, so it may outlive the vector passed in.
MentionLookup userLookup(const std::vector<User>& users) {
  std::vector<std::pair<std::u16string, User>> byName;
  byName.reserve(users.size());
  for (const auto& user : users) byName.emplace_back(lowerCase(toUtf16(user.username)), user);
  return [byName = std::move(byName)](std::u16string_view name) -> std::optional<User> {
    const auto lowered = lowerCase(name);
    // Tested before the users, so the name always means everybody, even if a user bears it.
    if (isEveryone(lowered)) return everyoneUser();
    // Searched from the back: of users whose names differ only in case, the last one wins.
    for (auto it = byName.rbegin(); it != byName.rend(); ++it) {
      if (it->first == lowered) return it->second;
    }
    return std::nullopt;
  };
}

// A direct mention outranks one of everyone, which outranks a reply. The reader's own messages and
// a missing reader give none.
std::optional<MentionKind> mentionOf(const Message& message, const std::optional<User>& me) {
  if (!me || message.authorId == me->id) return std::nullopt;
  const auto myName = lowerCase(toUtf16(me->username));
  // Knows just the reader and everyone, so mentions of other people are not even collected.
  const MentionLookup lookup = [&](std::u16string_view name) -> std::optional<User> {
    const auto lowered = lowerCase(name);
    if (lowered == myName) return *me;
    if (isEveryone(lowered)) return everyoneUser();
    return std::nullopt;
  };
  bool everyone = false;
  // Marks only ever split a text, so a mention in its runs is one in the raw text too: a text
  // without a candidate needs no parse (the frame path reads every message).
  std::vector<FormatPart> parts;
  if (message.content.find('@') != std::string::npos) {
    std::u16string text = toUtf16(message.content);
    if (!findMentions(text, lookup).empty()) parts = formatParts(text);
  }
  for (const auto& part : parts) {
    const auto* paragraph = std::get_if<FormatParagraph>(&part);
    if (!paragraph) continue;  // code blocks never mention
    for (const auto& run : paragraph->runs) {
      if (run.code) continue;
      for (const auto& piece : splitLinks(run.text)) {
        if (piece.link) continue;
        for (const auto& mention : findMentions(piece.text, lookup)) {
          if (mention.user.id == me->id && mention.user.username == me->username) {
            return MentionKind::mention;
          }
          // Only noted, since a later run may still name the reader directly.
          if (mention.user.id == 0 && mention.user.username == "everyone") everyone = true;
        }
      }
    }
  }
  if (everyone) return MentionKind::everyone;
  // Reached with or without an "@" in the text. Replies are matched by the author's name, ignoring
  // case.
  if (message.reply && lowerCase(toUtf16(message.reply->author)) == myName) {
    return MentionKind::reply;
  }
  return std::nullopt;
}

// The runs joined give the text back. "hi @bob!" yields "hi ", "@bob" with its user, and "!"; an
// unknown name stays part of the plain text around it.
std::vector<MentionRun> splitMentions(std::u16string_view text, const MentionLookup& lookup) {
  std::vector<MentionRun> runs;
  for (const auto& piece : splitLinks(text)) {
    if (piece.link) {
      runs.push_back({true, piece.text, std::nullopt});
      continue;
    }
    // End of what has been put out so far in this piece; text between it and the next mention
    // becomes a plain run.
    std::size_t at = 0;
    for (const auto& mention : findMentions(piece.text, lookup)) {
      if (at < mention.start) {
        runs.push_back({false, piece.text.substr(at, mention.start - at), std::nullopt});
      }
      runs.push_back(
          {false, piece.text.substr(mention.start, mention.end - mention.start), mention.user});
      at = mention.end;
    }
    if (at < piece.text.size()) runs.push_back({false, piece.text.substr(at), std::nullopt});
  }
  return runs;
}

// None while text is selected or the caret lies outside the text. With the caret after "mi" in "hi
// @mira", the result is start 3, end 8 and the query "mi".
std::optional<MentionQuery> mentionQueryAt(const ComposerValue& value) {
  const auto& text = value.text;
  if (value.start != value.end || value.start < 0 ||
      static_cast<std::size_t>(value.start) > text.size()) {
    return std::nullopt;
  }
  const auto cursor = static_cast<std::size_t>(value.start);
  std::size_t nameStart = cursor;
  while (nameStart > 0 && isNameChar(text[nameStart - 1])) {
    --nameStart;
    // Gives up at the 33rd name character, which also keeps the walk back short inside a very long
    // word.
    if (cursor - nameStart > kMaxName) return std::nullopt;
  }
  // A caret directly after the "@" passes and gives an empty query.
  if (nameStart == 0 || text[nameStart - 1] != u'@') return std::nullopt;
  const std::size_t at = nameStart - 1;
  if (at > 0 && isNameChar(text[at - 1])) return std::nullopt;

  // Sums the run lengths to turn the "@" position into a place within a run; this relies on the
  // runs covering the text in order.
  std::size_t offset = 0;
  for (const auto& run : splitLinks(text)) {
    if (run.link && at >= offset && at < offset + run.text.size()) return std::nullopt;
    offset += run.text.size();
  }

  // The name is followed past the caret too, so that applying a mention replaces all of it and
  // leaves no tail behind.
  std::size_t end = cursor;
  while (end < text.size() && isNameChar(text[end])) ++end;
  return MentionQuery{at, end, text.substr(at + 1, cursor - at - 1)};
}

// Names that start with the query come before names that merely contain it, whoever is online. An
// empty query matches every name as a start. The reader is left out.
std::vector<User> mentionCandidates(std::u16string_view query, const std::vector<User>& users,
                                    std::optional<std::int64_t> me,
                                    const std::function<bool(std::int64_t)>& isOnline) {
  const auto q = lowerCase(query);
  struct Candidate {
    std::u16string name;
    bool online;
    // Points into `users`, which outlives the candidates.
    const User* user;
  };
  std::vector<Candidate> starts;
  std::vector<Candidate> contains;
  for (const auto& user : users) {
    if (me && user.id == *me) continue;
    auto name = lowerCase(toUtf16(user.username));
    if (isEveryone(name)) continue;
    if (name.starts_with(q)) {
      starts.push_back({std::move(name), isOnline(user.id), &user});
    } else if (name.find(q) != std::u16string::npos) {
      contains.push_back({std::move(name), isOnline(user.id), &user});
    }
  }
  // Within a group an exact match comes first, then people online, then the order of the lowered
  // names.
  const auto order = [&](const Candidate& a, const Candidate& b) {
    const bool exactA = a.name == q;
    const bool exactB = b.name == q;
    if (exactA != exactB) return exactA;
    if (a.online != b.online) return a.online;
    return a.name < b.name;
  };
  std::stable_sort(starts.begin(), starts.end(), order);
  std::stable_sort(contains.begin(), contains.end(), order);

  // One of the six places is kept for everyone when the query begins that word: "ev" gives at most
  // five users and then everyone, an empty query up to six users.
  const bool offerEveryone = !q.empty() && std::u16string_view(u"everyone").starts_with(q);
  const std::size_t limit = offerEveryone ? 5 : 6;
  std::vector<User> result;
  for (const auto* group : {&starts, &contains}) {
    for (const auto& candidate : *group) {
      // Leaves the inner loop only; the second group then stops at its first candidate, as the
      // result is still full.
      if (result.size() == limit) break;
      result.push_back(*candidate.user);
    }
  }
  if (offerEveryone) result.push_back(everyoneUser());
  return result;
}

// The caret lands after the inserted text. Choosing "mira" for "hi @mi" gives "hi @mira " with the
// caret at 9.
ComposerValue applyMention(const ComposerValue& value, const MentionQuery& query,
                           std::u16string_view name) {
  std::u16string insert = u"@";
  insert += name;
  // No second space is added where white space already follows.
  if (query.end >= value.text.size() || !isTrimSpace(value.text[query.end])) insert += u' ';
  std::u16string text = value.text.substr(0, query.start) + insert + value.text.substr(query.end);
  const auto cursor = static_cast<std::int64_t>(query.start + insert.size());
  return ComposerValue::collapsed(std::move(text), cursor);
}

// Without text the first attachment's type decides the wording, and with neither the excerpt is
// empty. `n` counts code points; the "…" of a cut excerpt comes on top.
std::string messageExcerpt(const Message& message, std::size_t n) {
  std::u16string source;
  if (!message.content.empty()) {
    // An excerpt needs the start alone; the cut keeps spoilers covered.
    source = plainText(shownText(message.content).text);
  } else if (!message.attachments.empty()) {
    source = message.attachments.front().mime.starts_with("audio/") ? u"Voice message" : u"Picture";
  }
  // Each stretch of white space that holds a line break becomes one space.
  std::u16string line;
  line.reserve(source.size());
  for (std::size_t i = 0; i < source.size();) {
    if (!isRegexSpace(source[i])) {
      line.push_back(source[i++]);
      continue;
    }
    std::size_t j = i;
    bool lineBreak = false;
    while (j < source.size() && isRegexSpace(source[j])) lineBreak |= source[j++] == u'\n';
    // "a \n  b" becomes "a b", while a stretch without a line break, such as two spaces, is kept
    // as it is.
    if (lineBreak) {
      line.push_back(u' ');
    } else {
      line.append(source, i, j - i);
    }
    i = j;
  }
  // Cut by code points, so a surrogate pair is not split.
  if (codePointCount(line) > n) return toUtf8(firstCodePoints(line, n)) + "…";
  return toUtf8(line);
}

// A given `authorName` takes the place of the name in the message.
MentionNotice mentionNoticeText(const Message& message, MentionKind kind,
                                std::string_view channelName,
                                const std::optional<std::string>& authorName) {
  std::string title = authorName ? *authorName : message.author;
  switch (kind) {
    case MentionKind::mention:
      title += " mentioned you in #";
      break;
    case MentionKind::everyone:
      title += " mentioned everyone in #";
      break;
    case MentionKind::reply:
      title += " replied to you in #";
      break;
  }
  title += channelName;
  return {messageExcerpt(message, 140), std::move(title)};
}

}  // namespace orvel::state
