/*
 * Instantiates the ServerMsg templates and converts ServerUnknown to and from its frame: "t" holds
 * the tag, "d" the payload. A null "d" counts as absent, so toFrame does not write it back.
 */
#include "proto/server_frames.hpp"

namespace orvel::proto {

template ServerMsg readUnion<ServerMsg>(const Json&);
template ServerMsg readUnion<ServerMsg>(Json&&);
template Json toJson(const ServerMsg&);
template struct WireValue<ServerMsg>;

std::size_t utf16Length(std::string_view utf8) {
  std::size_t units = 0;
  for (const char c : utf8) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte & 0xC0) == 0x80) continue;  // continuation byte
    // Counts lead bytes only: "é" (C3 A9) adds 1, a character starting with F0 adds 2.
    units += byte >= 0xF0 ? 2 : 1;        // four-byte sequences are surrogate pairs
  }
  return units;
}

ServerUnknown ServerUnknown::fromFrame(std::string tag, const Json& frame) {
  ServerUnknown unknown{std::move(tag), std::nullopt};
  if (const auto it = frame.find("d"); it != frame.end() && !it->is_null()) {
    unknown.payload.emplace(*it);
  }
  return unknown;
}

ServerUnknown ServerUnknown::fromFrame(std::string tag, Json&& frame) {
  ServerUnknown unknown{std::move(tag), std::nullopt};
  if (const auto it = frame.find("d"); it != frame.end() && !it->is_null()) {
    // Takes the payload out of the caller's frame, whose "d" must not be relied on afterwards.
    unknown.payload.emplace(std::move(*it));
  }
  return unknown;
}

Json ServerUnknown::toFrame() const {
  Json frame = Json::object();
  auto& object = frame.get_ref<Json::object_t&>();
  object.emplace_back("t", t);
  if (payload) object.emplace_back("d", payload->value());
  return frame;
}

}  // namespace orvel::proto
