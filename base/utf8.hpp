#pragma once

// The one strict UTF-8 check of both programs: no overlong forms, no surrogates, nothing above
// U+10FFFF, no sequence cut short.

#include <cstddef>
#include <string_view>

namespace orvel::base {

// The length (1 to 4) of the well-formed sequence that starts at `at`, or 0 when it is
// ill-formed or cut short.
std::size_t utf8SequenceLength(std::string_view text, std::size_t at = 0);

bool isValidUtf8(std::string_view text);

}  // namespace orvel::base
