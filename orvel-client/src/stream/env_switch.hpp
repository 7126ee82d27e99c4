#pragma once

// The helper's environment switches, read where they are used.

#include <optional>
#include <string>

namespace orvel::client {

// The variable's value; none when unset.
std::optional<std::string> env_value(const char* name);
// The value when it is set and valid UTF-8; none otherwise.
std::optional<std::string> env_text(const char* name);
// Set and, trimmed of white space, exactly "1".
bool env_switch_trimmed(const char* name);
// Set at all, whatever its value.
bool env_present(const char* name);

}  // namespace orvel::client
