#pragma once

// Short display names for games, from window titles, Steam's app names and executable names.
// An empty result means no name.

#include <string>
#include <string_view>

namespace orvel::helper::sources {

// Drops trademark signs, version numbers, graphics-API tags, store names and the like from the
// end of a title ("Skyward Dreams - DX12" gives "Skyward Dreams").
std::string cleanGameTitle(std::string_view title);

// "deep_cave.exe" gives "Deep Cave".
std::string nameFromExe(std::string_view fileName);

// At most 48 characters; a longer text is cut to 47 and ends in "…".
std::string shortenName(std::string_view text);

}  // namespace orvel::helper::sources
