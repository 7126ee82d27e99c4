/*
 * Decides whether an unpacked update can run on this machine, from each binary's file status and
 * the first 20 bytes of its ELF header. updateBinariesFault goes through a fixed table and hands
 * each file to binaryFault, stopping at the first reason it gets. The format to compare with is
 * chosen when this code is built, so a build accepts its own architecture and byte order.
 */
#include "app/update/update_binaries.hpp"

#include <elf.h>
#include <sys/stat.h>

#include <array>
#include <cstring>
#include <fstream>

namespace orvel::update {

namespace fs = std::filesystem;

namespace {

struct Binary {
  const char* name;
  BinaryKind kind;
  bool required;
};

// Table order decides which fault is reported first. Raise the size with each new row: a size
// above the row count would leave an entry with a null name.
constexpr std::array<Binary, 4> kBinaries{{
    {kRunnerName, BinaryKind::program, true},
    {"orvel-stream", BinaryKind::program, false},
    {"liborvel_app_native.so", BinaryKind::library, false},
    {"liborvel-x264.so", BinaryKind::library, false},
}};

// This build's own format: what the loader here can run.
#if defined(__x86_64__)
constexpr unsigned char kClass = ELFCLASS64;
constexpr std::uint16_t kMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr unsigned char kClass = ELFCLASS64;
constexpr std::uint16_t kMachine = EM_AARCH64;
#elif defined(__i386__)
constexpr unsigned char kClass = ELFCLASS32;
constexpr std::uint16_t kMachine = EM_386;
#elif defined(__arm__)
constexpr unsigned char kClass = ELFCLASS32;
constexpr std::uint16_t kMachine = EM_ARM;
#else
#error "no executable format known for this machine"
#endif
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr unsigned char kData = ELFDATA2LSB;
#else
constexpr unsigned char kData = ELFDATA2MSB;
#endif

// Joins two bytes by shifts, so alignment does not matter. On a little-endian build, 3E 00 gives
// 0x3E | 0 = 62, which is EM_X86_64.
std::uint16_t half(const unsigned char* at) {
  return kData == ELFDATA2LSB ? std::uint16_t(at[0] | at[1] << 8) : std::uint16_t(at[0] << 8 | at[1]);
}

}  // namespace

std::optional<std::string> binaryFault(const fs::path& file, BinaryKind kind) {
  struct stat info {};
  // lstat judges a link itself, so a link to a good program is still refused as not a regular
  // file.
  if (::lstat(file.c_str(), &info) != 0) return "is missing";
  if (!S_ISREG(info.st_mode)) return "is not a regular file";
  if (kind == BinaryKind::program && !(info.st_mode & S_IXUSR)) return "is not executable";
  // e_ident, then e_type and e_machine: the same offsets in both classes.
  std::array<unsigned char, 20> head{};
  std::ifstream in(file, std::ios::binary);
  // A file under 20 bytes fails the read and stops here, before any header field is used.
  if (!in.read(reinterpret_cast<char*>(head.data()), head.size())) return "is not a program";
  if (std::memcmp(head.data(), ELFMAG, SELFMAG) != 0) return "is not a program";
  if (head[EI_CLASS] != kClass || head[EI_DATA] != kData || half(&head[18]) != kMachine)
    return "is built for another machine";
  const std::uint16_t type = half(&head[16]);
  // ET_DYN also counts for programs because position-independent executables carry that type.
  const bool fits = kind == BinaryKind::library ? type == ET_DYN : type == ET_DYN || type == ET_EXEC;
  if (!fits) return kind == BinaryKind::library ? "is not a library" : "is not a program";
  return std::nullopt;
}

std::optional<std::string> updateBinariesFault(const fs::path& unpacked) {
  for (const auto& binary : kBinaries) {
    const fs::path file = unpacked / binary.name;
    std::error_code error;
    // The link itself is looked at, so a dangling link under an optional name counts as present
    // and is refused, not skipped.
    if (!binary.required && !fs::exists(fs::symlink_status(file, error))) continue;
    if (auto fault = binaryFault(file, binary.kind)) return std::string(binary.name) + " " + *fault;
  }
  return std::nullopt;
}

}  // namespace orvel::update
