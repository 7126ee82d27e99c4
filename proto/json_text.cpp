#include "proto/json_text.hpp"

#include <simdjson.h>

#include <optional>
#include <unordered_map>

namespace orvel::proto {
namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

Json convert(element value);

Json convertObject(simdjson::dom::object object) {
  Json json = Json::object();
  // The key-ordered map hides the vector's positional access, which the merge below needs.
  auto& entries = static_cast<Json::object_t::Container&>(json.get_ref<Json::object_t&>());
  entries.reserve(object.size());
  // Repeated keys are rare: a short object is searched, a long one indexed, so that a hostile
  // object with many keys costs no more than a linear pass.
  constexpr std::size_t kSearchLimit = 16;
  std::unordered_map<std::string_view, std::size_t> index;  // keys point into `entries`
  for (auto field : object) {
    const std::string_view key = field.key;
    std::size_t at = entries.size();
    if (index.empty()) {
      for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].first == key) at = i;
      }
    } else if (const auto it = index.find(key); it != index.end()) {
      at = it->second;
    }
    if (at < entries.size()) {
      entries[at].second = convert(field.value);
      continue;
    }
    // `entries` never grows past its reserved size, so the index's keys stay valid.
    entries.emplace_back(std::string(key), convert(field.value));
    if (!index.empty()) {
      index.emplace(entries.back().first, entries.size() - 1);
    } else if (entries.size() == kSearchLimit) {
      for (std::size_t i = 0; i < entries.size(); ++i) index.emplace(entries[i].first, i);
    }
  }
  return json;
}

Json convert(element value) {
  switch (value.type()) {
    case element_type::OBJECT: return convertObject(value.get_object().value_unsafe());
    case element_type::ARRAY: {
      Json json = Json::array();
      auto& elements = json.get_ref<Json::array_t&>();
      const auto array = value.get_array().value_unsafe();
      elements.reserve(array.size());
      for (auto element : array) elements.push_back(convert(element));
      return json;
    }
    case element_type::STRING: return std::string(value.get_string().value_unsafe());
    case element_type::INT64: return value.get_int64().value_unsafe();
    case element_type::UINT64: return value.get_uint64().value_unsafe();
    case element_type::DOUBLE: return value.get_double().value_unsafe();
    case element_type::BOOL: return value.get_bool().value_unsafe();
    case element_type::NULL_VALUE: return nullptr;
  }
  return nullptr;
}

// From this size on a text is read by a parser of its own, whose working buffers (several times
// the text's size) go when it is done instead of staying with the thread.
constexpr std::size_t kLargeText = std::size_t{1} << 20;

std::string tooDeep() {
  return "the text nests deeper than " + std::to_string(kMaxJsonDepth) + " levels";
}

// The depth limit is set when the buffers are made; later growth keeps it. The document itself
// counts as a level.
simdjson::dom::parser makeParser(std::size_t capacity) {
  simdjson::dom::parser made;
  if (made.allocate(capacity, kMaxJsonDepth + 1)) throw std::bad_alloc();
  return made;
}

// The reference parser, for what the fast one does not take; the depth is checked first.
Json parseSlowly(std::string_view text) {
  if (!nestsWithin(text, kMaxJsonDepth)) throw JsonSyntaxError(tooDeep());
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {  // a syntax error, or a number out of range
    throw JsonSyntaxError(e.what());
  }
}

Json parsePadded(simdjson::padded_string_view text) {
  thread_local simdjson::dom::parser small = makeParser(simdjson::SIMDJSON_PADDING);
  std::optional<simdjson::dom::parser> large;
  if (text.length() >= kLargeText) large.emplace(makeParser(text.length()));
  auto& parser = large ? *large : small;
  const auto document = parser.parse(text);
  // Either not a number, or an integer beyond 64 bits, which the slower parser reads as a real
  // number; it also words the error.
  if (document.error() == simdjson::NUMBER_ERROR) {
    large.reset();
    return parseSlowly(text);
  }
  if (document.error() == simdjson::DEPTH_ERROR) throw JsonSyntaxError(tooDeep());
  if (document.error()) throw JsonSyntaxError(simdjson::error_message(document.error()));
  return convert(document.value_unsafe());
}

}  // namespace

bool nestsWithin(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  const char* at = text.data();
  const char* const end = at + text.size();
  while (at < end) {
    const char c = *at++;
    if (c == '"') {
      // Skip the string: to the next quote that no backslash escapes.
      while (at < end) {
        const char s = *at++;
        if (s == '\\') {
          ++at;
        } else if (s == '"') {
          break;
        }
      }
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

Json parseJson(std::string_view text) {
  return parsePadded(simdjson::padded_string(text));
}

Json parseJson(std::string_view text, std::size_t capacity) {
  if (capacity < text.size() + simdjson::SIMDJSON_PADDING) return parseJson(text);
  return parsePadded(simdjson::padded_string_view(text.data(), text.size(), capacity));
}

}  // namespace orvel::proto
