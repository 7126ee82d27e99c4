/*
 * Turns one line, an object with a tag "t" and a payload "d" in either order, into a typed message
 * or a refusal. parseEnvelope reads the outer object, looks the tag up in a table built from the
 * message's variant and lets the matching rule produce the message. readLineRecord and
 * readLineValue call each other down through nested records, with the reader for a field chosen
 * from its type at compile time. Refusals travel as exceptions and become a return value in
 * parseEnvelope.
 */
#include "helper/lines/line_reader.hpp"

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace orvel::helper::lines {
namespace {

using proto::Presence;

template <class T>
void readLineValue(JsonCursor& c, T& out);

// Members matched by exact name, unknown ones read and dropped, a repeated one refused; then the
// first missing required field, in the record's order, refuses at the object's closing brace.
template <proto::WireRecord R>
R readLineRecord(JsonCursor& c) {
  constexpr auto fields = R::fields();
  constexpr std::size_t count = std::tuple_size_v<decltype(fields)>;
  R record{};
  std::array<bool, count> seen{};
  c.readObject([&](std::string_view key, std::size_t keyOffset) {
    bool matched = false;
    std::size_t index = 0;
    std::apply(
        [&](const auto&... field) {
          (
              [&] {
                using F = std::remove_cvref_t<decltype(field)>;
                static_assert(
                    F::presence == Presence::required || F::presence == Presence::optional,
                    "a line's members are required or optional");
                // Counted before the early return, so the index stays in step with the field order
                // even for fields that do not match.
                const std::size_t at = index++;
                if (matched || field.key != key) return;
                matched = true;
                if (seen[at]) {
                  c.refuse(RefusalCategory::data, "repeated member " + std::string(key), keyOffset);
                }
                // Set before the null checks, so a null counts as present: a second copy after it
                // is refused, and the field is not reported missing.
                seen[at] = true;
                auto& value = record.*(F::member);
                if constexpr (proto::IsOptional<typename F::Type>::value) {
                  if (c.takeNull()) return;  // none, as when absent
                } else if (field.lineOptional && c.takeNull()) {
                  return;  // keeps the record's default
                }
                // A null for a required field that is not lineOptional reaches this call; the
                // string, bool, number and record readers refuse it as the wrong type.
                readLineValue(c, value);
              }(),
              ...);
        },
        fields);
    if (!matched) c.skipValue();
  });
  std::size_t index = 0;
  std::apply(
      [&](const auto&... field) {
        (
            [&] {
              using F = std::remove_cvref_t<decltype(field)>;
              const bool required = F::presence == Presence::required && !field.lineOptional;
              // lastObjectEnd is this object's own brace, since nested objects end before it.
              if (required && !seen[index]) {
                c.refuse(RefusalCategory::data, "missing member " + std::string(field.key),
                         c.lastObjectEnd());
              }
              ++index;
            }(),
            ...);
      },
      fields);
  return record;
}

template <class E>
constexpr auto spellingsOf() {
  // Keeps the order of members, because readLineValue uses the index from readSpelling directly on
  // members.
  constexpr auto& members = proto::WireEnum<E>::members;
  std::array<std::string_view, members.size()> out{};
  for (std::size_t i = 0; i < members.size(); ++i) out[i] = members[i].wire;
  return out;
}

template <class T>
void readLineValue(JsonCursor& c, T& out) {
  if constexpr (proto::IsOptional<T>::value) {
    typename T::value_type value{};
    readLineValue(c, value);
    out = std::move(value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    out = c.readString();
  } else if constexpr (std::is_same_v<T, bool>) {
    out = c.readBool();
  } else if constexpr (std::is_integral_v<T>) {
    out = c.readInteger<T>();
  } else if constexpr (std::is_same_v<T, float>) {
    out = c.readF32();
  } else if constexpr (proto::WireEnumType<T>) {
    static constexpr auto spellings = spellingsOf<T>();
    out = proto::WireEnum<T>::members[c.readSpelling(spellings, proto::WireEnum<T>::name)].value;
  } else if constexpr (proto::WireRecord<T>) {
    out = readLineRecord<T>(c);
  } else {
    // The condition depends on T so that it fails only when an unsupported type is instantiated.
    static_assert(sizeof(T) == 0, "a value the app's lines do not carry");
  }
}

// --- The envelope --------------------------------------------------------------------------

// One tag of a message: a payload reader, or (for a tag without payload) the message itself.
template <class Message>
struct TagRule {
  std::string_view tag;
  // Exactly one of the two pointers is set, and the readers below tell the two sorts of tag apart
  // by testing them.
  Message (*readPayload)(JsonCursor&);
  Message (*bare)();
};

// The tags of a union, from its kinds; the unknown kind has none: an unknown tag is refused.
template <class Message>
struct TagRules;

template <class... Kinds>
struct TagRules<std::variant<Kinds...>> {
  using Message = std::variant<Kinds...>;

  template <class K>
  static void add(std::vector<TagRule<Message>>& rules) {
    if constexpr (proto::UnionKind<K>) {
      if constexpr (std::tuple_size_v<decltype(K::fields())> == 0) {
        rules.push_back({K::kTag, nullptr, [] { return Message{K{}}; }});
      } else {
        rules.push_back(
            {K::kTag, [](JsonCursor& c) { return Message{readLineRecord<K>(c)}; }, nullptr});
      }
    }
  }

  // Built on first use and constant afterwards, so the pointer parseEnvelope keeps into it stays
  // valid.
  static const std::vector<TagRule<Message>>& get() {
    static const std::vector<TagRule<Message>> rules = [] {
      std::vector<TagRule<Message>> out;
      (add<Kinds>(out), ...);
      return out;
    }();
    return rules;
  }
};

template <class Message>
Message readPayload(JsonCursor& c, const TagRule<Message>& rule) {
  if (rule.readPayload) return rule.readPayload(c);
  // A tag without payload takes "d" only as null; an empty object is refused too.
  if (!c.takeNull()) c.refuseWrongType("null");
  return rule.bare();
}

template <class Message>
LineParse<Message> parseEnvelope(std::string_view line) {
  const auto& rules = TagRules<Message>::get();
  // In the same order as rules, as the index from readSpelling picks the rule.
  static const std::vector<std::string_view> tags = [&] {
    std::vector<std::string_view> out;
    for (const auto& rule : rules) out.push_back(rule.tag);
    return out;
  }();
  try {
    JsonCursor c(line);
    const TagRule<Message>* rule = nullptr;
    std::optional<Message> message;
    // Tracked apart from message, which is still empty while a payload is held.
    bool payloadSeen = false;
    // A payload met before the tag: where it starts, read once the tag is known.
    std::optional<JsonCursor> held;
    c.readObject([&](std::string_view key, std::size_t keyOffset) {
      if (key == "t") {
        if (rule) c.refuse(RefusalCategory::data, "repeated member t", keyOffset);
        rule = &rules[c.readSpelling(tags, "tag")];
        // For {"d":{...},"t":"x"} the payload was skipped once, which checked its grammar, and is
        // read here for its type. A syntax error inside it is therefore refused before the tag is
        // read, a type mismatch only afterwards.
        if (held) {
          message = readPayload<Message>(*held, *rule);
          held.reset();
        }
      } else if (key == "d") {
        if (payloadSeen) c.refuse(RefusalCategory::data, "repeated member d", keyOffset);
        payloadSeen = true;
        if (rule) {
          message = readPayload<Message>(c, *rule);
        } else {
          // Moves past white space, so the saved offset is the value's first byte; the budget
          // saved is 127, the outer object having taken one level.
          c.peekValue();
          held = c.at(c.offset(), c.depthBudget());
          c.skipValue();
        }
      } else {
        c.skipValue();
      }
    });
    if (!rule) c.refuse(RefusalCategory::data, "missing member t", c.lastObjectEnd());
    if (!payloadSeen) {
      if (!rule->bare) c.refuse(RefusalCategory::data, "missing member d", c.lastObjectEnd());
      message = rule->bare();
    }
    c.expectEnd();
    // message is always set by now: by the payload, whichever order the members came in, or by
    // bare when there was no "d".
    return std::move(*message);
  } catch (const RefusalError& error) {
    // Other exceptions, such as a failed allocation, pass through to the caller.
    return error.refusal();
  }
}

}  // namespace

LineParse<proto::ToLive> parseToLive(std::string_view line) {
  return parseEnvelope<proto::ToLive>(line);
}

LineParse<proto::ToWatch> parseToWatch(std::string_view line) {
  return parseEnvelope<proto::ToWatch>(line);
}

}  // namespace orvel::helper::lines
