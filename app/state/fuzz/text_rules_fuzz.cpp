// Message text from anyone goes through the link, format and mention rules: they must never
// fail, and the runs they cut must give the text back.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/state/mentions.hpp"
#include "app/state/message_format.hpp"
#include "app/state/split_links.hpp"
#include "app/state/text16.hpp"

namespace {

using namespace orvel::state;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Half the inputs as UTF-8, half as raw UTF-16 code units (lone surrogates included).
  std::u16string text;
  if (size > 0 && (data[0] & 1)) {
    for (std::size_t i = 1; i + 1 < size; i += 2) {
      text.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
    }
  } else {
    text = toUtf16(std::string(reinterpret_cast<const char*>(data), size));
  }

  std::u16string joined;
  for (const auto& run : splitLinks(text)) {
    check(!run.text.empty());
    joined += run.text;
  }
  check(joined == text);

  const auto parts = formatParts(text);
  check(!parts.empty());
  plainText(text);
  quoteText(text);

  const auto lookup = userLookup({{1, "mira"}, {2, "bob"}});
  joined.clear();
  for (const auto& run : splitMentions(text, lookup)) joined += run.text;
  check(joined == text);

  for (std::int64_t cursor : {std::int64_t{0}, static_cast<std::int64_t>(text.size() / 2),
                              static_cast<std::int64_t>(text.size())}) {
    const ComposerValue value{text, cursor, cursor};
    if (const auto query = mentionQueryAt(value)) {
      check(query->start < static_cast<std::size_t>(cursor) + 1 && query->end <= text.size());
      const auto applied = applyMention(value, *query, u"bob");
      check(applied.start >= 0 && static_cast<std::size_t>(applied.start) <= applied.text.size());
    }
  }

  const orvel::proto::Message message{.id = 1,
                                      .channelId = 1,
                                      .authorId = 2,
                                      .author = "bob",
                                      .content = toUtf8(text),
                                      .createdAt = 0};
  mentionOf(message, orvel::proto::User{1, "mira"});
  messageExcerpt(message, 140);

  // What a row shows: the whole text when short, else a cut that formats like any text.
  const auto shown = shownText(message.content, 64);
  check(shown.cut || shown.text == toUtf16(message.content));
  check(!formatParts(shown.text).empty());
  return 0;
}
