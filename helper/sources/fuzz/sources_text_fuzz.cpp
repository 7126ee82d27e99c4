// Texts from outside: source ids from the live start line, window titles, executable names and
// Steam's registry file.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "helper/sources/game_detection.hpp"
#include "helper/sources/game_name.hpp"
#include "helper/sources/source_id.hpp"
#include "helper/sources/vdf.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto id = orvel::helper::sources::parseSourceId(text)) {
    // Whatever is accepted must read back the same.
    const auto again = orvel::helper::sources::parseSourceId(orvel::helper::sources::formatSourceId(*id));
    if (!again || !(*again == *id)) __builtin_trap();
  }
  orvel::helper::sources::cleanGameTitle(text);
  orvel::helper::sources::nameFromExe(text);
  orvel::helper::sources::parseVdf(text);
  orvel::helper::sources::steamRunningFromRegistry(text);
  orvel::helper::sources::isExcludedProcess(text);
  return 0;
}
