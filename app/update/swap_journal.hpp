#pragma once

// The swap journal ".update/swap.json": which changed files an update swaps into the install
// folder and how far it got, so that a swap cut short is completed at the next start.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace orvel::update {

namespace fs = std::filesystem;

// Renames a file or a folder; throws fs::filesystem_error.
using RenameOperation = std::function<void(const fs::path& from, const fs::path& to)>;
void renameEntity(const fs::path& from, const fs::path& to);

// Gives the file (or link) `from` a second name `to`: a hard link, or a copy with the same mode
// where the file system has no links. Throws fs::filesystem_error.
using DuplicateOperation = std::function<void(const fs::path& from, const fs::path& to)>;
void duplicateEntity(const fs::path& from, const fs::path& to);

// Flushes a file, or a folder's entries, to the disk: a rename is safe from a power cut only
// once its folder is. Throws fs::filesystem_error.
void syncToDisk(const fs::path& path);

// Whether `folder` joined with `rel` lies strictly inside `folder`, both in canonical form and
// compared exactly (case-sensitive, by whole components). An absolute `rel` never does.
bool insideFolder(const fs::path& folder, const std::string& rel);

struct JournalEntry {
  std::string rel;  // relative to the install folder and to the unpacked tree, "/" separated
  bool old = false;    // something existed at the target before the swap
  bool moved = false;  // the new file is in place

  friend bool operator==(const JournalEntry&, const JournalEntry&) = default;
};

struct SwapJournal {
  std::string staged;  // the unpacked tree, relative to the install folder
  std::vector<JournalEntry> files;
  bool done = false;
  bool restart = false;

  // Reads the journal's text; throws std::runtime_error ("path outside the install") or a JSON
  // failure on any other shape.
  static SwapJournal parse(const std::string& text, const fs::path& installDir);
  // {"done":..,"restart":..,"staged":..,"files":[{"rel":..,"old":..,"moved":..}]}
  std::string text() const;
  // Writes the journal next to its place with ".tmp" appended, flushes it to disk, renames it
  // over the journal through `rename` and flushes its folder.
  void save(const fs::path& file, const RenameOperation& rename) const;

  friend bool operator==(const SwapJournal&, const SwapJournal&) = default;
};

}  // namespace orvel::update
