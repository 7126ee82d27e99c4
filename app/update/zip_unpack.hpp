#pragma once

// Unpacks an update archive into a folder of its own. Every entry name is checked before
// anything is written; the Unix mode bits of each entry are restored, so programs stay runnable.

#include <filesystem>
#include <string>

namespace orvel::update {

// Throws UpdateException: "The download was damaged. Try again later." for an archive that does
// not read, "The update file is not safe to unpack." for a name that leaves `target`. An existing
// `target` is replaced only after every name passed.
void unpackInto(const std::filesystem::path& archive, const std::filesystem::path& target);

// Whether an entry name (with "\" read as "/") stays inside the folder it is unpacked into.
bool safeEntryName(std::string name, const std::filesystem::path& target);

}  // namespace orvel::update
