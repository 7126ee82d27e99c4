#include "app/update/zip_unpack.hpp"

#include <zip.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <optional>
#include <vector>

#include "app/update/update_exception.hpp"

namespace orvel::update {

namespace fs = std::filesystem;

namespace {

struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

struct Entry {
  zip_uint64_t index;
  std::string name;
  std::optional<fs::perms> mode;
};

bool startsInside(const fs::path& base, const fs::path& path) {
  auto b = base.begin();
  auto p = path.begin();
  for (; b != base.end(); ++b, ++p) {
    if (b->empty()) continue;  // a trailing separator of the base
    if (p == path.end() || *b != *p) return false;
  }
  return true;
}

}  // namespace

bool safeEntryName(std::string name, const fs::path& target) {
  std::replace(name.begin(), name.end(), '\\', '/');
  if (!name.empty() && name.front() == '/') return false;
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
    return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    const auto slash = name.find('/', start);
    const auto part = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part == "..") return false;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  std::error_code error;
  const fs::path base = fs::weakly_canonical(target, error);
  if (error) return false;
  const fs::path joined = (base / name).lexically_normal();
  return startsInside(base, joined);
}

void unpackInto(const fs::path& archive, const fs::path& target) {
  int code = 0;
  std::unique_ptr<zip_t, ZipCloser> zip(zip_open(archive.c_str(), ZIP_RDONLY, &code));
  if (!zip) throw UpdateException(texts::kDamaged);
  const zip_int64_t count = zip_get_num_entries(zip.get(), 0);
  if (count < 0) throw UpdateException(texts::kDamaged);

  std::vector<Entry> entries;
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    const char* raw = zip_get_name(zip.get(), i, ZIP_FL_ENC_RAW);
    if (!raw) throw UpdateException(texts::kDamaged);
    std::string name(raw);
    if (!safeEntryName(name, target)) throw UpdateException(texts::kNotSafe);
    std::replace(name.begin(), name.end(), '\\', '/');
    Entry entry{i, std::move(name), std::nullopt};
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(zip.get(), i, 0, &system, &attributes) == 0 &&
        system == ZIP_OPSYS_UNIX) {
      const auto bits = (attributes >> 16) & 0777;
      if (bits != 0) entry.mode = static_cast<fs::perms>(bits);
    }
    entries.push_back(std::move(entry));
  }

  fs::remove_all(target);
  fs::create_directories(target);
  for (const auto& entry : entries) {
    const fs::path path = target / entry.name;
    if (entry.name.empty() || entry.name.back() == '/') {
      fs::create_directories(path);
      continue;
    }
    fs::create_directories(path.parent_path());
    std::unique_ptr<zip_file_t, ZipFileCloser> in(zip_fopen_index(zip.get(), entry.index, 0));
    if (!in) throw UpdateException(texts::kDamaged);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw fs::filesystem_error("not written", path, std::make_error_code(std::errc::io_error));
    std::vector<char> buffer(1 << 16);
    for (;;) {
      const zip_int64_t n = zip_fread(in.get(), buffer.data(), buffer.size());
      if (n < 0) throw UpdateException(texts::kDamaged);
      if (n == 0) break;
      out.write(buffer.data(), n);
    }
    out.close();
    if (!out) throw fs::filesystem_error("not written", path, std::make_error_code(std::errc::io_error));
    if (entry.mode) fs::permissions(path, *entry.mode, fs::perm_options::replace);
  }
}

}  // namespace orvel::update
