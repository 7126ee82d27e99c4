/*
 * Gives tests a folder of their own and moves whole files in and out of it as raw bytes.
 */
#pragma once

// What the settings tests share: running tasks and a scratch folder.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "app/testing/run_task.hpp"

namespace orvel::testing {

inline std::filesystem::path makeTempDir(const char* prefix) {
  std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
  // mkdtemp writes the final name over the six X's, so it needs a string it may change. Removing
  // the folder is up to the caller.
  return std::filesystem::path(mkdtemp(pattern.data()));
}

// A file that cannot be opened yields an empty text, not an error.
inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The stream closes on return, so a store made afterwards sees all the bytes.
inline void writeFile(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

}  // namespace orvel::testing
