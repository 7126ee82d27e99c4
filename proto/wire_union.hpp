#pragma once

// Framed unions: {"t": tag, "d": payload}. A union is a std::variant of its kinds; a union that
// is read ends with one unknown kind that keeps the tag it did not recognise.

#include <algorithm>
#include <variant>

#include "proto/wire.hpp"

namespace orvel::proto {

// Specialise with `name` ("ServerMsg") for each union. A union whose tag is a key inside the
// kinds' own objects (no "d") also names that key as `tagKey`; its kinds are inline kinds.
template <class U>
struct WireUnion;

template <class U>
constexpr std::string_view unionTagKey() {
  if constexpr (requires { WireUnion<U>::tagKey; }) {
    return WireUnion<U>::tagKey;
  } else {
    return "t";
  }
}

template <std::size_t N>
struct FixedName {
  char text[N]{};
  constexpr FixedName(const char (&name)[N]) { std::copy_n(name, N, text); }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

// The unknown kind of a union: keeps the tag and prints as "<Name>(<tag>)".
template <FixedName Name>
struct UnknownKind {
  std::string tag;

  static constexpr std::string_view kName = Name.view();
  static UnknownKind fromFrame(std::string tag, const Json& /*frame*/) { return {std::move(tag)}; }
  Json toFrame() const {
    Json frame = Json::object();
    frame.get_ref<Json::object_t&>().emplace_back("t", tag);
    return frame;
  }
  friend bool operator==(const UnknownKind&, const UnknownKind&) = default;
};

template <FixedName Name>
struct WireValue<UnknownKind<Name>> {
  static std::size_t hash(const UnknownKind<Name>& kind) {
    return hashCombine(std::hash<std::string_view>{}(Name.view()), std::hash<std::string>{}(kind.tag));
  }
  static void print(std::string& out, const UnknownKind<Name>& kind) {
    out += Name.view();
    out += '(';
    out += kind.tag;
    out += ')';
  }
};

template <class K>
concept UnknownUnionKind = !UnionKind<K> && requires(const K& kind, std::string tag, const Json& frame) {
  { K::fromFrame(std::move(tag), frame) } -> std::same_as<K>;
  { kind.toFrame() } -> std::same_as<Json>;
};

// The object under "d": absent or null is the empty object; anything else but an object is a
// type mismatch.
const Json& payloadObject(const Json& frame);

namespace detail {

template <class U, class K>
bool readKindIfTagged(std::string_view tag, const Json& frame, std::optional<U>& result) {
  if constexpr (UnionKind<K>) {
    if (tag != K::kTag) return false;
    if constexpr (std::tuple_size_v<decltype(K::fields())> == 0) {
      result.emplace(K{});  // a kind without fields reads nothing from "d"
    } else if constexpr (InlineTaggedKind<K>) {
      result.emplace(readRecord<K>(frame));  // fields stand beside the tag
    } else {
      result.emplace(readRecord<K>(payloadObject(frame)));
    }
    return true;
  } else {
    return false;
  }
}

template <class U>
struct UnionRules;

template <class... Kinds>
struct UnionRules<std::variant<Kinds...>> {
  using U = std::variant<Kinds...>;
  static_assert(((UnionKind<Kinds> || UnknownUnionKind<Kinds>) && ...),
                "every kind of a union is a tagged record or its unknown kind");

  // Reads a frame; a frame given as an rvalue moves into the FormatError or the unknown kind
  // instead of being copied.
  template <class F>
  static U read(F&& frame) {
    const std::string_view name = WireUnion<U>::name;
    const Json* tagValue = nullptr;
    if (frame.is_object()) {
      if (auto it = frame.find(unionTagKey<U>()); it != frame.end()) tagValue = &*it;
    }
    if (tagValue == nullptr || !tagValue->is_string()) {
      throw FormatError(std::string(name) + " frame without a string tag", std::forward<F>(frame));
    }
    // A copy: the frame may move away below.
    std::string tag = tagValue->template get_ref<const std::string&>();
    std::optional<U> result;
    try {
      (readKindIfTagged<U, Kinds>(tag, frame, result) || ...);
    } catch (const TypeMismatch& e) {
      throw FormatError("bad " + tag + " frame: " + e.what(), std::forward<F>(frame));
    }
    if (!result) {
      // One kind at most is the unknown kind, so the frame moves at most once.
      (readUnknown<Kinds>(tag, std::forward<F>(frame), result), ...);
      if (!result) {
        throw FormatError(std::string(name) + " frame with an unknown tag", std::forward<F>(frame));
      }
    }
    return std::move(*result);
  }

  template <class K, class F>
  static void readUnknown(std::string& tag, F&& frame, std::optional<U>& result) {
    if constexpr (UnknownUnionKind<K>) {
      result.emplace(K::fromFrame(std::move(tag), std::forward<F>(frame)));
    }
  }
};

}  // namespace detail

template <class U>
U readUnion(const Json& frame) {
  return detail::UnionRules<U>::read(frame);
}

// The same for a frame the caller gives up: a refused frame moves into its FormatError, an
// unknown kind takes what it keeps from it, so a large frame is never copied.
template <class U>
U readUnion(Json&& frame) {
  return detail::UnionRules<U>::read(std::move(frame));
}

template <class... Kinds>
Json toJson(const std::variant<Kinds...>& value) {
  return std::visit(
      [](const auto& kind) -> Json {
        if constexpr (UnionKind<std::decay_t<decltype(kind)>>) {
          return writeFrame(kind);
        } else {
          return kind.toFrame();
        }
      },
      value);
}

template <class... Kinds>
  requires((UnionKind<Kinds> || UnknownUnionKind<Kinds>) && ...)
struct WireValue<std::variant<Kinds...>> {
  using U = std::variant<Kinds...>;
  // Held as a field, a union is one object like any record. A union that is only written
  // (no WireUnion) has no reader.
  static U read(const Json& json)
    requires requires { WireUnion<U>::name; }
  {
    if (!json.is_object()) throwMismatch("an object", json);
    return readUnion<U>(json);
  }
  static Json write(const U& value) { return toJson(value); }
  static std::size_t hash(const U& value) {
    return std::visit([&](const auto& kind) { return hashCombine(value.index(), hashValue(kind)); },
                      value);
  }
  static void print(std::string& out, const U& value) {
    std::visit([&](const auto& kind) { printValue(out, kind); }, value);
  }
};

}  // namespace orvel::proto
