#include "json_text.hpp"

#include <simdjson.h>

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

}  // namespace

Json parseJson(std::string_view text) {
  thread_local simdjson::dom::parser parser;
  const simdjson::padded_string padded(text);
  const auto document = parser.parse(padded);
  if (document.error() == simdjson::NUMBER_ERROR) {
    // Either not a number, or an integer beyond 64 bits, which the slower parser reads as a real
    // number; it also words the error.
    try {
      return Json::parse(text);
    } catch (const Json::exception& e) {  // a syntax error, or a number out of range
      throw JsonSyntaxError(e.what());
    }
  }
  if (document.error()) throw JsonSyntaxError(simdjson::error_message(document.error()));
  return convert(document.value_unsafe());
}

}  // namespace orvel::proto
