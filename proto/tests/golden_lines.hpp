#pragma once

// The hand-written wire texts of golden/*.jsonl. A line is
//   {"type":"<Record>","wire":<text>}                   read, then written back byte for byte
//   {"type":"<Record>","error":"<text>","wire":<text>}  reading (or writing back) fails so
// A line the stream helper reads may also say how the helper's strict reader refuses it:
//   {"type":"ToLive","helper":"Data","wire":<text>}     (the category: "Eof", "Data" or "Syntax")
// "wire" comes last so that its text is the rest of the line, exactly as written.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "proto/wire_error.hpp"

namespace orvel::proto {

struct GoldenLine {
  std::string file;
  int number = 0;
  std::string type;
  std::optional<std::string> error;
  std::optional<std::string> helper;
  std::string wire;

  std::string where() const { return file + ":" + std::to_string(number); }
};

// Every line of every .jsonl file in `folder`.
inline std::vector<GoldenLine> loadGoldenLines(const std::filesystem::path& folder) {
  std::vector<GoldenLine> lines;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() != ".jsonl") continue;
    std::ifstream in(entry.path());
    std::string text;
    int number = 0;
    while (std::getline(in, text)) {
      ++number;
      if (text.empty()) continue;
      const auto at = text.find("\"wire\":");
      if (at == std::string::npos || text.back() != '}') {
        ADD_FAILURE() << entry.path() << ":" << number << ": a line ends with its \"wire\" value";
        continue;
      }
      const Json parsed = Json::parse(text);
      GoldenLine line{entry.path().filename().string(),
                      number,
                      parsed.at("type").get<std::string>(),
                      {},
                      {},
                      text.substr(at + 7, text.size() - at - 8)};
      if (parsed.contains("error")) line.error = parsed.at("error").get<std::string>();
      if (parsed.contains("helper")) line.helper = parsed.at("helper").get<std::string>();
      lines.push_back(std::move(line));
    }
  }
  return lines;
}

}  // namespace orvel::proto
