// Texts from outside: source ids from the live start line, window titles, executable names and
// Steam's registry file.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sources/game_detection.hpp"
#include "sources/game_name.hpp"
#include "sources/source_id.hpp"
#include "sources/vdf.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto id = orvel::stream::parse_source_id(text)) {
    // Whatever is accepted must read back the same.
    const auto again = orvel::stream::parse_source_id(orvel::stream::format_source_id(*id));
    if (!again || !(*again == *id)) __builtin_trap();
  }
  orvel::stream::clean_game_title(text);
  orvel::stream::name_from_exe(text);
  orvel::stream::parse_vdf(text);
  orvel::stream::steam_running_from_registry(text);
  orvel::stream::is_excluded_process(text);
  return 0;
}
