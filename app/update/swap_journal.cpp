/*
 * Reads and writes the journal of a file swap and supplies the file operations around it: rename,
 * second name, flush and path check. parse refuses a journal with a path that fails insideFolder,
 * before a caller can act on it. save keeps a fixed order, temporary file, flush, rename, folder
 * flush, so that a crash leaves either the earlier journal or the new one, whole.
 */
#include "app/update/swap_journal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "proto/json_text.hpp"

namespace orvel::update {

void renameEntity(const fs::path& from, const fs::path& to) {
  // One call serves files and folders alike here.
  fs::rename(from, to);
}

// Symbolic links are handled first, since copying one as a file would copy its target's content.
// An existing `to` makes each of the three calls fail, so nothing is overwritten.
void duplicateEntity(const fs::path& from, const fs::path& to) {
  if (fs::is_symlink(fs::symlink_status(from))) {
    fs::copy_symlink(from, to);
    return;
  }
  std::error_code error;
  fs::create_hard_link(from, to, error);
  if (!error) return;
  fs::copy_file(from, to);
}

void syncToDisk(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    throw fs::filesystem_error("not synced", path, std::error_code(errno, std::generic_category()));
  const int synced = ::fsync(fd);
  // close may change errno, so the value left by fsync is kept first.
  const int error = errno;
  ::close(fd);
  if (synced != 0)
    throw fs::filesystem_error("not synced", path, std::error_code(error, std::generic_category()));
}

// Canonical form resolves links and ".." first, and parts that do not exist yet are allowed. With
// folder /opt/app, "../app2/x" becomes /opt/app2/x and fails at app2 against app, where a plain
// text prefix would match; "lib/.." becomes /opt/app itself and fails for lack of a further
// component.
bool insideFolder(const fs::path& folder, const std::string& rel) {
  const fs::path relative(rel);
  if (rel.empty() || relative.is_absolute()) return false;
  std::error_code error;
  const fs::path base = fs::weakly_canonical(folder, error);
  if (error) return false;
  const fs::path joined = fs::weakly_canonical(base / relative, error);
  if (error) return false;
  auto b = base.begin();
  auto j = joined.begin();
  for (; b != base.end(); ++b, ++j) {
    if (j == joined.end() || *b != *j) return false;
  }
  // Strictly inside: at least one component more, and not an empty trailing one.
  for (; j != joined.end(); ++j) {
    if (!j->empty()) return true;
  }
  return false;
}

namespace {

const proto::Json& need(const proto::Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) throw std::runtime_error(std::string("journal field ") + key);
  return *it;
}

bool flag(const proto::Json& object, const char* key) {
  const auto& value = need(object, key);
  if (!value.is_boolean()) throw std::runtime_error(std::string("journal field ") + key);
  return value.get<bool>();
}

std::string textOf(const proto::Json& object, const char* key) {
  const auto& value = need(object, key);
  if (!value.is_string()) throw std::runtime_error(std::string("journal field ") + key);
  return value.get<std::string>();
}

// Reads errno itself, so a caller that closes the file first has to put the saved value back.
void throwErrno(const char* what, const fs::path& path) {
  throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

}  // namespace

SwapJournal SwapJournal::parse(const std::string& source, const fs::path& installDir) {
  const proto::Json json = proto::parseJson(source);
  if (!json.is_object()) throw std::runtime_error("journal is not an object");
  SwapJournal journal;
  journal.staged = textOf(json, "staged");
  if (!insideFolder(installDir, journal.staged))
    throw std::runtime_error("path outside the install");
  const auto& files = need(json, "files");
  if (!files.is_array()) throw std::runtime_error("journal field files");
  for (const auto& entry : files) {
    if (!entry.is_object()) throw std::runtime_error("journal entry");
    JournalEntry e{textOf(entry, "rel"), flag(entry, "old"), flag(entry, "moved")};
    if (!insideFolder(installDir, e.rel)) throw std::runtime_error("path outside the install");
    journal.files.push_back(std::move(e));
  }
  journal.done = flag(json, "done");
  const auto restart = json.find("restart");
  // Unlike the other fields, a missing or non-boolean restart does not throw but counts as false.
  journal.restart = restart != json.end() && restart->is_boolean() && restart->get<bool>();
  return journal;
}

std::string SwapJournal::text() const {
  proto::Json files = proto::Json::array();
  for (const auto& f : this->files) {
    proto::Json entry = proto::Json::object();
    entry["rel"] = f.rel;
    entry["old"] = f.old;
    entry["moved"] = f.moved;
    files.push_back(std::move(entry));
  }
  proto::Json json = proto::Json::object();
  json["done"] = done;
  json["restart"] = restart;
  json["staged"] = staged;
  json["files"] = std::move(files);
  return json.dump();
}

void SwapJournal::save(const fs::path& file, const RenameOperation& rename) const {
  fs::create_directories(file.parent_path());
  // The temporary file shares the journal's folder, so the rename stays within one file system.
  // One left behind by a failed save is truncated by the next.
  fs::path temp = file;
  temp += ".tmp";
  const std::string body = text();
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throwErrno("journal not written", temp);
  std::size_t written = 0;
  // write may take only part of the text or be interrupted by a signal; both cases go on from
  // `written`.
  while (written < body.size()) {
    const ssize_t n = ::write(fd, body.data() + written, body.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int saved = errno;
      ::close(fd);
      errno = saved;
      throwErrno("journal not written", temp);
    }
    written += static_cast<std::size_t>(n);
  }
  // Flushed before the rename, as otherwise a power cut could leave the journal's name on
  // incomplete content.
  if (::fsync(fd) != 0) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    throwErrno("journal not flushed", temp);
  }
  if (::close(fd) != 0) throwErrno("journal not closed", temp);
  rename(temp, file);
  syncToDisk(file.parent_path());
}

}  // namespace orvel::update
