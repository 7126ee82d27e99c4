#pragma once

// The helper's environment switches, read where they are used.

#include <optional>
#include <string>

namespace orvel::base {

// The variable's value; none when unset.
std::optional<std::string> envValue(const char* name);
// The value when it is set and valid UTF-8; none otherwise.
std::optional<std::string> envText(const char* name);
// Set and, trimmed of white space, exactly "1".
bool envSwitchTrimmed(const char* name);
// Set at all, whatever its value.
bool envPresent(const char* name);

}  // namespace orvel::base
