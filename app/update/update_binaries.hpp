#pragma once

// What an update must bring for its new version to start: the runner, and the helper and our
// libraries where it holds them, each a regular file in this machine's executable format, the
// programs with their execute bit. A tree that fails is not swapped in at all.

#include <filesystem>
#include <optional>
#include <string>

namespace orvel::update {

// The runner every update must hold at its top level.
inline constexpr const char* kRunnerName = "Orvel";

enum class BinaryKind { program, library };

// Why `file` cannot serve as a `kind` here ("is not executable", ...), or none when it can.
std::optional<std::string> binaryFault(const std::filesystem::path& file, BinaryKind kind);

// The first fault among the binaries of the unpacked tree, as "<name> <why>", or none.
std::optional<std::string> updateBinariesFault(const std::filesystem::path& unpacked);

}  // namespace orvel::update
