#pragma once

// Update archives and install folders for the updater's tests.

#include <zip.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvel::update::testing {

namespace fs = std::filesystem;

struct ZipEntry {
  std::string name;
  std::string bytes;
  unsigned mode = 0644;  // Unix mode bits; 0 writes none
  unsigned type = 0;     // the file type bits (a link's 0120000); 0 for a file or folder by name
};

// Writes a ZIP archive with the entries in order.
inline void writeZip(const fs::path& file, const std::vector<ZipEntry>& entries) {
  int error = 0;
  zip_t* zip = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!zip) throw std::runtime_error("zip not made");
  for (const auto& entry : entries) {
    zip_int64_t index = -1;
    if (!entry.name.empty() && entry.name.back() == '/') {
      index = zip_dir_add(zip, entry.name.c_str(), ZIP_FL_ENC_RAW);
    } else {
      zip_source_t* source = zip_source_buffer(zip, entry.bytes.data(), entry.bytes.size(), 0);
      index = zip_file_add(zip, entry.name.c_str(), source, ZIP_FL_ENC_RAW | ZIP_FL_OVERWRITE);
    }
    if (index < 0) throw std::runtime_error("zip entry not added: " + entry.name);
    const zip_uint32_t type = entry.type ? entry.type : entry.name.back() == '/' ? 0040000 : 0100000;
    if (entry.mode)
      zip_file_set_external_attributes(zip, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                       (type | entry.mode) << 16);
  }
  if (zip_close(zip) != 0) throw std::runtime_error("zip not written");
}

inline std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void writeFile(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// Every plain file under `folder` (".update" left out) with its bytes.
inline std::map<std::string, std::string> treeOf(const fs::path& folder) {
  std::map<std::string, std::string> tree;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator();
       ++it) {
    const auto rel = it->path().lexically_relative(folder).generic_string();
    if (rel == ".update") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) tree[rel] = readFile(it->path());
  }
  return tree;
}

// The head of this test program followed by `text`: what the updater takes for a program or a
// library of this machine.
inline std::string native(const std::string& text) {
  static const std::string head = [] {
    std::ifstream in("/proc/self/exe", std::ios::binary);
    std::string bytes(64, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
  }();
  return head + text;
}
inline bool isNative(const std::string& bytes) {
  return bytes.rfind("\x7f" "ELF", 0) == 0;
}

// Version 1 as installed, and version 2 as its update tree holds it.
inline std::map<std::string, std::string> versionOne() {
  return {{"Orvel", native("runner 1")},
          {"liborvel_app_native.so", native("native 1")},
          {"orvel-stream", native("helper 1")},
          {"data/icons/a.png", "icon a"},
          {"notes.txt", "same in both"}};
}
inline std::map<std::string, std::string> versionTwo() {
  return {{"Orvel", native("runner 2")},
          {"liborvel_app_native.so", native("native 2, longer")},
          {"orvel-stream", native("helper 2")},
          {"data/icons/a.png", "icon a"},
          {"data/sounds/new/cue.wav", "a new cue"},
          {"notes.txt", "same in both"}};
}

// Programs and libraries get 0755, the rest 0644.
inline void writeTree(const fs::path& folder, const std::map<std::string, std::string>& tree) {
  for (const auto& [rel, bytes] : tree) {
    writeFile(folder / rel, bytes);
    fs::permissions(folder / rel, isNative(bytes) ? fs::perms(0755) : fs::perms(0644),
                    fs::perm_options::replace);
  }
}

// The tree as archive entries, with the modes writeTree gives.
inline std::vector<ZipEntry> entriesOf(const std::map<std::string, std::string>& tree) {
  std::vector<ZipEntry> entries;
  for (const auto& [rel, bytes] : tree) entries.push_back({rel, bytes, isNative(bytes) ? 0755u : 0644u});
  return entries;
}

}  // namespace orvel::update::testing
