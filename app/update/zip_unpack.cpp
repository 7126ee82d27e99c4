/*
 * Checks and unpacks a zip archive in two passes. The first turns the entries into Entry records
 * through readEntry, which refuses bad names and special files, and adds up their declared sizes
 * against a byte limit. The second removes the old target, creates folders, copies files with
 * writeEntry and then flushes the folders. An exception in the second pass removes the target
 * again and goes on to the caller. The records of the first pass steer the second, so the archive
 * stays open through both.
 */
#include "app/update/zip_unpack.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <set>
#include <vector>

#include "app/log/logging.hpp"
#include "app/update/swap_journal.hpp"
#include "app/update/update_exception.hpp"

namespace orvel::update {

namespace {

const log::Logger& updateLog() {
  static const log::Logger log("update");
  return log;
}

struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using Zip = std::unique_ptr<zip_t, ZipCloser>;

struct Entry {
  zip_uint64_t index;
  std::string name;
  bool folder;
  mode_t mode;
  zip_uint64_t size;  // as the archive declares it
};

// Compares whole path parts rather than characters, so /data/app does not count as the start of
// /data/app2/x. A ".." is compared as a plain name, so callers normalize first.
bool startsInside(const fs::path& base, const fs::path& path) {
  auto b = base.begin();
  auto p = path.begin();
  for (; b != base.end(); ++b, ++p) {
    if (b->empty()) continue;  // a trailing separator of the base
    if (p == path.end() || *b != *p) return false;
  }
  return true;
}

// Must directly follow the failing system call, since errno is read here and another call could
// overwrite it.
[[noreturn]] void throwErrno(const char* what, const fs::path& path) {
  throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

// The entry as it will be written; throws for a name or a kind that must not be unpacked.
Entry readEntry(zip_t* zip, zip_uint64_t index, const fs::path& target) {
  const char* raw = zip_get_name(zip, index, ZIP_FL_ENC_RAW);
  if (!raw) throw UpdateException(texts::kDamaged);
  std::string name(raw);
  if (!safeEntryName(name, target)) throw UpdateException(texts::kNotSafe);
  // safeEntryName changed its own copy, so the replacement is repeated on the name that will be
  // written.
  std::replace(name.begin(), name.end(), '\\', '/');
  zip_stat_t stat;
  zip_stat_init(&stat);
  // An entry without a size is refused, because the total and the cap in writeEntry both depend on
  // it.
  if (zip_stat_index(zip, index, 0, &stat) != 0 || !(stat.valid & ZIP_STAT_SIZE))
    throw UpdateException(texts::kDamaged);

  Entry entry{index, name, name.empty() || name.back() == '/', 0644, stat.size};
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(zip, index, 0, &system, &attributes) == 0 &&
      system == ZIP_OPSYS_UNIX) {
    // Unix archives keep the file mode in the upper 16 bits: 0x81ED0000 gives 0100755, a regular
    // file with execute bits, which ends up as 0755.
    const mode_t unixMode = attributes >> 16;
    switch (unixMode & S_IFMT) {
      case 0:  // no type given: the name decides
      case S_IFREG:
        break;
      case S_IFDIR:
        entry.folder = true;
        break;
      default:
        // A link would be written as a file holding its target's name, or lead a write out.
        updateLog().warning("update refused: " + log::logExcerpt(name) + " is not a plain file");
        throw UpdateException(texts::kNotSafe);
    }
    // Set-id, sticky and write bits for others never come along.
    if (unixMode & 0111) entry.mode = 0755;
  }
  return entry;
}

// Copies one entry's bytes into a new file and flushes it; never past its declared size.
void writeEntry(zip_t* zip, const Entry& entry, const fs::path& path) {
  std::unique_ptr<zip_file_t, ZipFileCloser> in(zip_fopen_index(zip, entry.index, 0));
  if (!in) throw UpdateException(texts::kDamaged);
  // O_NOFOLLOW makes the open fail when the last part of the path is a link. The mode counts when
  // the file is created, not when an existing one is opened.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                        entry.mode);
  if (fd < 0) throwErrno("not written", path);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  std::vector<char> buffer(1 << 16);
  zip_uint64_t written = 0;
  for (;;) {
    const zip_int64_t n = zip_fread(in.get(), buffer.data(), buffer.size());
    if (n < 0) throw UpdateException(texts::kDamaged);
    if (n == 0) break;
    // Counted before the block is written, so the block that passes the declared size does not
    // reach the file.
    written += static_cast<zip_uint64_t>(n);
    if (written > entry.size) {
      updateLog().warning("unpack stopped: " + log::logExcerpt(entry.name) + " unpacks past the " +
                          std::to_string(entry.size) + " bytes it declares");
      throw UpdateException(texts::kDamaged);
    }
    // write may take fewer bytes than asked, so done moves on by what was taken.
    for (zip_int64_t done = 0; done < n;) {
      const ssize_t w = ::write(fd, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) throwErrno("not written", path);
      done += w;
    }
  }
  if (::fsync(fd) != 0) throwErrno("not flushed", path);
}

}  // namespace

bool safeEntryName(std::string name, const fs::path& target) {
  std::replace(name.begin(), name.end(), '\\', '/');
  if (!name.empty() && name.front() == '/') return false;
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
    return false;
  // Whole parts are compared: "a/../b" is refused at its second part, while "a..b" passes.
  // Normalizing first would turn "a/../b" into "b" and hide the step up.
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

std::uint64_t unpackLimit(const fs::path& archive, const fs::path& target) {
  std::error_code error;
  const auto size = fs::file_size(archive, error);
  // An archive whose length cannot be read gets limit 0. One of 1,000,000 bytes gets 32,000,000 +
  // 1,048,576 = 33,048,576.
  std::uint64_t limit = error ? 0 : size * kUnpackRatio + kUnpackSlack;
  struct statvfs space {};
  // Asks about the parent because the target need not exist yet. A bare relative name has an empty
  // parent, which stands for the current folder.
  const fs::path parent = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  if (::statvfs(parent.c_str(), &space) == 0)
    limit = std::min<std::uint64_t>(limit, std::uint64_t(space.f_bavail) * space.f_frsize);
  return limit;
}

void unpackInto(const fs::path& archive, const fs::path& target) {
  unpackInto(archive, target, unpackLimit(archive, target));
}

void unpackInto(const fs::path& archive, const fs::path& target, std::uint64_t limit) {
  int code = 0;
  Zip zip(zip_open(archive.c_str(), ZIP_RDONLY, &code));
  if (!zip) throw UpdateException(texts::kDamaged);
  const zip_int64_t count = zip_get_num_entries(zip.get(), 0);
  if (count < 0) throw UpdateException(texts::kDamaged);

  std::vector<Entry> entries;
  std::uint64_t declared = 0;
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    entries.push_back(readEntry(zip.get(), i, target));
    const auto size = entries.back().size;
    // Adds without overflow: with limit 100 and 90 declared so far, an entry of 20 exceeds the 10
    // left and sets the total to 101. After that nothing is left, so the total stays at limit + 1.
    declared = size > limit - std::min(declared, limit) ? limit + 1 : declared + size;
  }
  if (declared > limit) {
    updateLog().warning("unpack refused: the archive unpacks to more than " +
                        std::to_string(limit) + " bytes");
    throw UpdateException(texts::kDamaged);
  }

  fs::remove_all(target);
  try {
    fs::create_directories(target);
    // The parent is flushed too, because it holds the name of the new target folder.
    std::set<fs::path> folders{target, target.parent_path()};
    for (const auto& entry : entries) {
      const fs::path path = target / entry.name;
      const fs::path folder = entry.folder ? path : path.parent_path();
      fs::create_directories(folder);
      // Every folder between the target and the entry, as named inside the archive.
      fs::path inside = target;
      // For "a/b/c.txt" this adds target/a and target/a/b. The set keeps a folder shared by many
      // files from being flushed once per file.
      for (const auto& part : fs::path(entry.name).parent_path())
        if (!part.empty() && part != ".") folders.insert(inside /= part);
      if (entry.folder) {
        // A folder known by its mode alone may lack the trailing slash, and then the loop above
        // stopped at its parent.
        folders.insert(folder);
        continue;
      }
      writeEntry(zip.get(), entry, path);
    }
    // The swap's journal may say "staged" only once every name here is on the disk.
    for (const auto& folder : folders) syncToDisk(folder);
  } catch (...) {
    // With an error code a failed removal does not throw, so the caller gets the exception that
    // stopped the unpack.
    std::error_code ignored;
    fs::remove_all(target, ignored);
    throw;
  }
}

}  // namespace orvel::update
