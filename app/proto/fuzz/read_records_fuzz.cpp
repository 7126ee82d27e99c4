// Reads arbitrary bytes as every wire type: what reads must write, read back and write again to
// the same text, and nothing may crash.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "golden_types.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvel::proto;
  const auto json = Json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) return 0;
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
    const std::string second = codec(Json::parse(first));
    if (first != second) std::abort();
  }
  return 0;
}
