// Arbitrary bytes as a line of either mode: nothing may crash, and every refusal must point
// inside the line or just past its end.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "helper/lines/line_reader.hpp"

namespace {

template <class Message>
void check(const orvel::helper::lines::LineParse<Message>& parsed, std::string_view line) {
  if (const auto* refusal = std::get_if<orvel::helper::lines::LineRefusal>(&parsed)) {
    if (refusal->line < 1 || refusal->column < 1 || refusal->column > line.size() + 1) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  check(orvel::helper::lines::parseToLive(line), line);
  check(orvel::helper::lines::parseToWatch(line), line);
  return 0;
}
