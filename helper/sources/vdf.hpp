#pragma once

// Steam's text key-value files (registry.vdf): nested "key" { ... } blocks and "key" "value"
// pairs.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace orvel::helper::sources {

// Every value under its path of keys, lower-cased (ASCII) and joined with "\", e.g.
// "registry\hkcu\software\valve\steam\runningappid". The first of repeated keys wins. None when
// the text is not well-formed.
std::optional<std::map<std::string, std::string>> parseVdf(std::string_view text);

}  // namespace orvel::helper::sources
