// Reads arbitrary bytes as every wire type: what reads must write, read back and write again to
// the same text, and nothing may crash. The fast JSON reader must agree with the reference one,
// except that it refuses texts nested deeper than its limit.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "proto/tests/golden_types.hpp"
#include "proto/json_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvel::proto;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The reference parser stops at a NUL byte and takes what came before; ours refuses the text.
  const auto reference = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  Json json;
  try {
    json = parseJson(text);
  } catch (const JsonSyntaxError&) {
    const bool hasNul = text.find('\0') != std::string_view::npos;
    const bool tooDeep = !nestsWithin(text, kMaxJsonDepth);
    if (!reference.is_discarded() && !hasNul && !tooDeep) std::abort();  // refused a good text
    return 0;
  }
  if (reference.is_discarded() || json != reference) std::abort();


  for (const auto& [type, codec] : goldenCodecs()) {
    std::string first;
    try {
      first = codec(json);
    } catch (const TypeMismatch&) {
      continue;
    } catch (const FormatError&) {
      continue;
    } catch (const StateError&) {
      continue;  // an unknown enum member reads but is never sent
    }
    std::string second;
    try {
      second = codec(parseJson(first));
    } catch (const std::exception&) {
      // A real beyond the float range reads as infinite and goes out as null, which is refused
      // on the way back in; any other refusal of what we wrote is a fault.
      if (first.find(":null") == std::string::npos) std::abort();
      continue;
    }
    if (first != second) std::abort();
  }
  return 0;
}
