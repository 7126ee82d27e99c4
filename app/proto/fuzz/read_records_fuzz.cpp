// Reads arbitrary bytes as every wire type: what reads must write, read back and write again to
// the same text, and nothing may crash. The fast JSON reader must agree with the reference one.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "golden_types.hpp"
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
    if (!reference.is_discarded() && !hasNul) std::abort();  // refused what the reference reads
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
    const std::string second = codec(parseJson(first));
    if (first != second) std::abort();
  }
  return 0;
}
