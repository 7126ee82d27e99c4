#pragma once

// Unpacks an update archive into a folder of its own. Every entry is checked before anything is
// written: its name must stay inside the folder, it must be a plain file or folder, and the sizes
// it declares must fit the limit. Files get 0755 when any execute bit is set and 0644 otherwise
// (the umask still applies), and each one reaches the disk before the unpack ends.

#include <cstdint>
#include <filesystem>
#include <string>

namespace orvel::update {

// An archive may unpack to this many times its own length (plus a little for tiny archives);
// real builds stay far below it, a crafted archive far above.
inline constexpr std::uint64_t kUnpackRatio = 32;
inline constexpr std::uint64_t kUnpackSlack = 1 << 20;

// The most bytes `archive` may unpack to beside `target`: its ratio limit, or the free space
// there when that is less.
std::uint64_t unpackLimit(const std::filesystem::path& archive,
                          const std::filesystem::path& target);

// Throws UpdateException: "The download was damaged. Try again later." for an archive that does
// not read or that unpacks to more than `limit` bytes (in total, or one entry past the size it
// declared), "The update file is not safe to unpack." for a name that leaves `target` or an entry
// that is a link or other special file. An existing `target` is replaced only after every entry
// passed; one left half written is removed.
void unpackInto(const std::filesystem::path& archive, const std::filesystem::path& target,
                std::uint64_t limit);
void unpackInto(const std::filesystem::path& archive, const std::filesystem::path& target);

// Whether an entry name (with "\" read as "/") stays inside the folder it is unpacked into.
bool safeEntryName(std::string name, const std::filesystem::path& target);

}  // namespace orvel::update
