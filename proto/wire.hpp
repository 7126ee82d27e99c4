#pragma once

// The one set of rules every wire record follows. A record declares its fields once
// (ORVEL_WIRE_RECORD) and gets its reader, writer, equality, hash and printable form here.

#include <array>
#include <charconv>
#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "proto/wire_error.hpp"

namespace orvel::proto {

// ---------------------------------------------------------------------------------------------
// Enums: a fixed list of members with wire texts, plus `unknown`, which is never sent.

template <class E>
struct EnumMember {
  E value;
  std::string_view name;  // printable name, as in the code
  std::string_view wire;  // text on the wire
};

// Specialise with `name` and `members` (every member except `unknown`).
template <class E>
struct WireEnum;

template <class E>
concept WireEnumType = std::is_enum_v<E> && requires {
  { WireEnum<E>::name } -> std::convertible_to<std::string_view>;
  WireEnum<E>::members;
};

// ---------------------------------------------------------------------------------------------
// Records.

enum class Presence {
  required,  // must be present and of the field's form
  optional,  // absent or null gives the field type's one default; left out while it holds it
  constant,  // never read; always written
  whole,     // the record is the whole object: read from it, its keys written into it, printed
             // without a field name (a frame whose payload is one record)
};

template <class M>
struct MemberPointer;
template <class C, class T>
struct MemberPointer<T C::*> {
  using Owner = C;
  using Type = T;
};

template <auto Member, Presence P>
struct Field {
  using Owner = typename MemberPointer<decltype(Member)>::Owner;
  using Type = typename MemberPointer<decltype(Member)>::Type;
  static constexpr auto member = Member;
  static constexpr Presence presence = P;

  std::string_view name;  // lower camel case, shown by the printable form
  std::string_view key;   // JSON key

  // Where the stream helper's own lines depart from these rules for this field (its strict
  // reader and its writer in helper/lines); the app's readers and writers ignore them.
  bool lineOptional = false;  // may be absent or null in a line: keeps the record's default
  bool lineNull = false;      // an empty value is written as null in a line, not left out
  int lineSlot = -1;          // its place among a line's members; -1: the field's own place

  constexpr Field optionalInLines() const {
    Field f = *this;
    f.lineOptional = true;
    return f;
  }
  constexpr Field nullInLines() const {
    Field f = *this;
    f.lineNull = true;
    return f;
  }
  constexpr Field inLinesAt(int slot) const {
    Field f = *this;
    f.lineSlot = slot;
    return f;
  }
};

// Declares the record's class name and its fields, in wire order.
//   ORVEL_WIRE_RECORD(Pin, ORVEL_FIELD(by, "by", required), ORVEL_FIELD(at, "at", required))
#define ORVEL_FIELD(member, key, presence)                                      \
  ::orvel::proto::Field<&Self::member, ::orvel::proto::Presence::presence> { \
    #member, key                                                             \
  }

#define ORVEL_WIRE_RECORD(Type, ...)                                 \
  using Self = Type;                                                 \
  static constexpr std::string_view kName = #Type;                   \
  static constexpr auto fields() { return std::tuple{__VA_ARGS__}; } \
  static Type fromJson(const ::orvel::proto::Json& json) {           \
    return ::orvel::proto::readRecord<Type>(json);                   \
  }                                                                  \
  ::orvel::proto::Json toJson() const { return ::orvel::proto::toJson(*this); } \
  friend bool operator==(const Type& a, const Type& b) {             \
    return ::orvel::proto::recordsEqual(a, b);                       \
  }                                                                  \
  friend std::ostream& operator<<(std::ostream& out, const Type& record) { \
    return out << ::orvel::proto::toString(record);                  \
  }

// A kind of a framed union: a record with a tag.
//   ORVEL_WIRE_KIND(ClientTyping, "typing", ORVEL_FIELD(channelId, "channel_id", required))
#define ORVEL_WIRE_KIND(Type, tag, ...)           \
  static constexpr std::string_view kTag = tag; \
  ORVEL_WIRE_RECORD(Type __VA_OPT__(, ) __VA_ARGS__)

// A kind of a union whose tag is a key of the kind's own object, next to its fields:
//   ORVEL_WIRE_INLINE_KIND(VoiceBackendLivekit, "kind", "livekit", ORVEL_FIELD(url, "url", required))
// is written {"kind": "livekit", "url": ...}. Its union names the same key (WireUnion::tagKey).
#define ORVEL_WIRE_INLINE_KIND(Type, tagKey, tag, ...) \
  static constexpr std::string_view kTagKey = tagKey; \
  ORVEL_WIRE_KIND(Type, tag __VA_OPT__(, ) __VA_ARGS__)

template <class R>
concept WireRecord = requires {
  { R::kName } -> std::convertible_to<std::string_view>;
  R::fields();
};

// A record that is one kind of a framed union ({"t": tag, "d": payload}).
template <class R>
concept UnionKind = WireRecord<R> && requires {
  { R::kTag } -> std::convertible_to<std::string_view>;
};

template <class K>
concept InlineTaggedKind = UnionKind<K> && requires {
  { K::kTagKey } -> std::convertible_to<std::string_view>;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsList : std::false_type {};
template <class T>
struct IsList<std::vector<T>> : std::true_type {};

// ---------------------------------------------------------------------------------------------
// Hashing.

inline std::size_t hashCombine(std::size_t seed, std::size_t value) noexcept {
  // 64-bit mix from splitmix64; ordered, so [a, b] and [b, a] differ.
  std::uint64_t x = seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return static_cast<std::size_t>(x ^ (x >> 31));
}

// ---------------------------------------------------------------------------------------------
// Values: how each field kind is read, written, hashed and printed. Specialise WireValue for a
// kind the generic rules do not cover (a union carried inside a record, for example).

template <class T>
struct WireValue;

template <class T>
T readValue(const Json& json) {
  return WireValue<T>::read(json);
}
template <class T>
Json writeValue(const T& value) {
  return WireValue<T>::write(value);
}
template <class T>
std::size_t hashValue(const T& value) {
  return WireValue<T>::hash(value);
}
template <class T>
void printValue(std::string& out, const T& value) {
  WireValue<T>::print(out, value);
}

// Integers of any width: a JSON number without fraction or exponent, inside the type's range.
template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct WireValue<T> {
  static T read(const Json& json) {
    if (json.is_number_integer()) {
      using Limits = std::numeric_limits<T>;
      if (json.is_number_unsigned()) {
        const auto value = json.get<std::uint64_t>();
        if (value <= static_cast<std::uint64_t>(Limits::max())) return static_cast<T>(value);
      } else {
        const auto value = json.get<std::int64_t>();
        const bool fits = value < 0 ? value >= static_cast<std::int64_t>(Limits::min())
                                    : static_cast<std::uint64_t>(value) <=
                                          static_cast<std::uint64_t>(Limits::max());
        if (fits) return static_cast<T>(value);
      }
      // Beyond 64 bits is no integer of ours at all (the text the app's records always used).
      if constexpr (!std::is_same_v<T, std::int64_t>) throwOutOfRange(rangeName(), json);
    }
    throwMismatch("an integer", json);
  }
  static Json write(T value) { return value; }
  static std::size_t hash(T value) { return std::hash<T>{}(value); }
  static void print(std::string& out, T value) {
    char buffer[24];
    auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    out.append(buffer, end);
  }
  static constexpr std::string_view rangeName() {
    if constexpr (std::is_same_v<T, std::uint32_t>) return "an unsigned 32-bit integer";
    if constexpr (std::is_same_v<T, std::int32_t>) return "a signed 32-bit integer";
    if constexpr (std::is_same_v<T, std::uint64_t>) return "an unsigned 64-bit integer";
    return "an integer in range";
  }
};

template <>
struct WireValue<double> {
  static double read(const Json& json) {
    if (!json.is_number()) throwMismatch("a number", json);
    return json.get<double>();
  }
  static Json write(double value) { return value; }
  static std::size_t hash(double value) { return std::hash<double>{}(value); }
  static void print(std::string& out, double value) {
    char buffer[32];
    auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    out.append(buffer, end);
  }
};

// A 32-bit real: any JSON number, taken as the nearest float (beyond the float range: infinite).
// Written as the double whose shortest text is the float's, so 59.94 goes out as 59.94.
template <>
struct WireValue<float> {
  static float read(const Json& json) {
    if (!json.is_number()) throwMismatch("a number", json);
    return nearestFloat(json.get<double>());
  }
  static Json write(float value) { return floatAsDouble(value); }
  static std::size_t hash(float value) { return std::hash<float>{}(value); }
  static void print(std::string& out, float value) {
    char buffer[32];
    auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    out.append(buffer, end);
  }
};

template <>
struct WireValue<bool> {
  static bool read(const Json& json) {
    if (!json.is_boolean()) throwMismatch("a bool", json);
    return json.get<bool>();
  }
  static Json write(bool value) { return value; }
  static std::size_t hash(bool value) { return value ? 1231 : 1237; }
  static void print(std::string& out, bool value) { out += value ? "true" : "false"; }
};

template <>
struct WireValue<std::string> {
  static std::string read(const Json& json) {
    if (!json.is_string()) throwMismatch("a string", json);
    return json.get_ref<const std::string&>();
  }
  static Json write(const std::string& value) { return value; }
  static std::size_t hash(const std::string& value) { return std::hash<std::string>{}(value); }
  static void print(std::string& out, const std::string& value) { out += value; }
};

// The member's wire text; `unknown` has none and fails with the state error.
template <WireEnumType E>
std::string_view wireText(E value) {
  for (const auto& member : WireEnum<E>::members) {
    if (member.value == value) return member.wire;
  }
  throw StateError(std::string(WireEnum<E>::name) + ".unknown is never sent");
}

template <WireEnumType E>
struct WireValue<E> {
  static E read(const Json& json) {
    if (!json.is_string()) throwMismatch("a string", json);
    const auto& text = json.get_ref<const std::string&>();
    for (const auto& member : WireEnum<E>::members) {
      if (member.wire == text) return member.value;
    }
    return E::unknown;
  }
  static Json write(E value) { return wireText(value); }
  static std::size_t hash(E value) {
    return std::hash<std::underlying_type_t<E>>{}(static_cast<std::underlying_type_t<E>>(value));
  }
  static void print(std::string& out, E value) {
    out += WireEnum<E>::name;
    out += '.';
    for (const auto& member : WireEnum<E>::members) {
      if (member.value == value) {
        out += member.name;
        return;
      }
    }
    out += "unknown";
  }
};

template <class T>
struct WireValue<std::vector<T>> {
  static std::vector<T> read(const Json& json) {
    if (!json.is_array()) throwMismatch("an array", json);
    std::vector<T> list;
    list.reserve(json.size());
    std::size_t index = 0;
    for (const auto& element : json) {
      try {
        list.push_back(readValue<T>(element));
      } catch (const TypeMismatch& e) {
        throw e.underIndex(index);
      }
      ++index;
    }
    return list;
  }
  static Json write(const std::vector<T>& list) {
    Json array = Json::array();
    auto& elements = array.get_ref<Json::array_t&>();
    elements.reserve(list.size());
    for (const auto& element : list) elements.push_back(writeValue(element));
    return array;
  }
  static std::size_t hash(const std::vector<T>& list) {
    std::size_t seed = list.size();
    for (const auto& element : list) seed = hashCombine(seed, hashValue(element));
    return seed;
  }
  static void print(std::string& out, const std::vector<T>& list) {
    out += '[';
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i) out += ", ";
      printValue(out, list[i]);
    }
    out += ']';
  }
};

// Only a field may be empty; the field rules decide when it is read and written.
template <class T>
struct WireValue<std::optional<T>> {
  static std::size_t hash(const std::optional<T>& value) {
    return value ? hashCombine(1, hashValue(*value)) : 0;
  }
  static void print(std::string& out, const std::optional<T>& value) {
    if (value) {
      printValue(out, *value);
    } else {
      out += "null";
    }
  }
};

// ---------------------------------------------------------------------------------------------
// Record rules.

template <WireRecord R>
R readRecord(const Json& json);

namespace detail {

inline bool isSecret(std::string_view name) { return isSecretName(name); }

// The plain type an optional key is read as, when it is present and not null.
template <class T>
struct Stored {
  using Type = T;
};
template <class T>
struct Stored<std::optional<T>> {
  using Type = T;
};

// An optional key defaults to empty, false, [] or "", and to nothing else.
template <class T>
constexpr bool kHasDefault = IsOptional<T>::value || std::is_same_v<T, bool> ||
                             IsList<T>::value || std::is_same_v<T, std::string>;

template <class T>
bool holdsDefault(const T& value) {
  if constexpr (IsOptional<T>::value) {
    return !value.has_value();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !value;
  } else {
    return value.empty();
  }
}

template <class R, auto Member, Presence P>
void readField(const Json& object, R& record, const Field<Member, P>& field) {
  using T = typename Field<Member, P>::Type;
  static_assert(P == Presence::optional || !IsOptional<T>::value,
                "a field that may be empty is optional");
  static_assert(P != Presence::optional || kHasDefault<T>,
                "an optional key defaults to empty, false, [] or \"\" only");
  static_assert(P != Presence::whole || WireRecord<T>, "only a record is a whole object");
  if constexpr (P == Presence::constant) {
    return;  // keeps the record's own value
  } else if constexpr (P == Presence::whole) {
    record.*Member = readRecord<T>(object);
  } else {
    const auto it = object.find(field.key);
    try {
      if constexpr (P == Presence::required) {
        if (it == object.end()) throw TypeMismatch({}, "required key is missing");
        record.*Member = readValue<T>(*it);
      } else {
        if (it != object.end() && !it->is_null()) {
          record.*Member = readValue<typename Stored<T>::Type>(*it);
        }
      }
    } catch (const TypeMismatch& e) {
      throw e.under(field.key);
    }
  }
}

template <class R, auto Member, Presence P>
void writeField(Json::object_t& object, const R& record, const Field<Member, P>& field) {
  using T = typename Field<Member, P>::Type;
  const T& value = record.*Member;
  if constexpr (P == Presence::optional) {
    if (holdsDefault(value)) return;
  }
  if constexpr (P == Presence::whole) {
    Json inner = writeValue(value);
    for (auto& entry : inner.get_ref<Json::object_t&>()) {
      object.emplace_back(entry.first, std::move(entry.second));
    }
    return;
  }
  // Keys of a record are distinct, so they are appended without the map's duplicate search.
  if constexpr (IsOptional<T>::value) {
    object.emplace_back(field.key, writeValue(*value));
  } else {
    object.emplace_back(field.key, writeValue(value));
  }
}

}  // namespace detail

template <WireRecord R>
R readRecord(const Json& json) {
  if (!json.is_object()) throwMismatch("an object", json);
  R record{};
  std::apply([&](const auto&... field) { (detail::readField(json, record, field), ...); },
             R::fields());
  return record;
}

template <WireRecord R>
struct WireValue<R> {
  static R read(const Json& json) { return readRecord<R>(json); }

  static Json write(const R& record) {
    Json json = Json::object();
    auto& object = json.get_ref<Json::object_t&>();
    object.reserve(std::tuple_size_v<decltype(R::fields())>);
    std::apply([&](const auto&... field) { (detail::writeField(object, record, field), ...); },
               R::fields());
    return json;
  }

  static std::size_t hash(const R& record) {
    std::size_t seed = std::hash<std::string_view>{}(R::kName);
    std::apply(
        [&](const auto&... field) {
          ((seed = hashCombine(seed, hashValue(record.*(field.member)))), ...);
        },
        R::fields());
    return seed;
  }

  static void print(std::string& out, const R& record) {
    out += R::kName;
    out += '(';
    bool first = true;
    std::apply(
        [&](const auto&... field) {
          (
              [&] {
                if (!first) out += ", ";
                first = false;
                if constexpr (std::remove_cvref_t<decltype(field)>::presence == Presence::whole) {
                  printValue(out, record.*(field.member));
                  return;
                }
                out += field.name;
                out += ": ";
                if (detail::isSecret(field.name)) {
                  out += "<redacted>";
                } else {
                  printValue(out, record.*(field.member));
                }
              }(),
              ...);
        },
        R::fields());
    out += ')';
  }
};

// Field-wise equality; lists compare element by element, so equal contents in different list
// objects are equal.
template <WireRecord R>
bool recordsEqual(const R& a, const R& b) {
  if (&a == &b) return true;
  return std::apply(
      [&](const auto&... field) { return ((a.*(field.member) == b.*(field.member)) && ...); },
      R::fields());
}

template <class T>
  requires requires(std::string& out, const T& value) { WireValue<T>::print(out, value); }
std::string toString(const T& value) {
  std::string out;
  printValue(out, value);
  return out;
}

template <WireEnumType E>
std::ostream& operator<<(std::ostream& out, E value) {
  return out << toString(value);
}

// ---------------------------------------------------------------------------------------------
// Union framing, writing side: {"t": tag, "d": payload}, or {"t": tag} for a kind without fields.

template <UnionKind K>
Json writeFrame(const K& kind) {
  Json frame = Json::object();
  auto& object = frame.get_ref<Json::object_t&>();
  if constexpr (InlineTaggedKind<K>) {
    object.reserve(1 + std::tuple_size_v<decltype(K::fields())>);
    object.emplace_back(K::kTagKey, K::kTag);
    std::apply([&](const auto&... field) { (detail::writeField(object, kind, field), ...); },
               K::fields());
    return frame;
  }
  object.emplace_back("t", K::kTag);
  if constexpr (std::tuple_size_v<decltype(K::fields())> > 0) {
    object.emplace_back("d", writeValue(kind));
  }
  return frame;
}

// A union kind writes its frame; any other record its object.
template <WireRecord R>
Json toJson(const R& record) {
  if constexpr (UnionKind<R>) {
    return writeFrame(record);
  } else {
    return writeValue(record);
  }
}

// Compact JSON text, the form every wire uses.
inline std::string dumpCompact(const Json& json) { return json.dump(); }

}  // namespace orvel::proto

template <orvel::proto::WireRecord R>
struct std::hash<R> {
  std::size_t operator()(const R& record) const { return orvel::proto::hashValue(record); }
};
