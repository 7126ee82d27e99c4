// Reads the hand-written wire texts of golden/*.jsonl (their form: golden_lines.hpp) with the
// app's readers and writes them back with its writers.

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "proto/tests/golden_lines.hpp"
#include "proto/tests/golden_types.hpp"

namespace orvel::proto {
namespace {

using Line = GoldenLine;

// Reads the folder anew on each call, so the tests share no state. The folder's path is a macro
// that must be defined when this is compiled.
std::vector<Line> loadCorpus() {
  return loadGoldenLines(ORVEL_GOLDEN_DIR);
}

TEST(GoldenCorpus, EveryLineHolds) {
  const auto& codecs = goldenCodecs();
  const auto lines = loadCorpus();
  // Without this, an empty folder would skip the loop and hide the real cause behind the per-type
  // failures at the end.
  ASSERT_FALSE(lines.empty());
  std::map<std::string, int> goodLines;
  for (const auto& line : lines) {
    SCOPED_TRACE(line.file + ":" + std::to_string(line.number));
    const auto codec = codecs.find(line.type);
    // Reports the line and moves on, so one mistyped type does not hide the results of the others.
    if (codec == codecs.end()) {
      ADD_FAILURE() << "no reader for type " << line.type;
      continue;
    }
    std::string written;
    std::string error;
    // Parsing, reading and writing back all happen inside the try, so a refusal at any of these
    // steps ends up in error.
    try {
      written = codec->second(Json::parse(line.wire));
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (line.error) {
      EXPECT_EQ(error, *line.error);
    } else {
      // Checked before the text, so that a failed read shows its message beside the empty result.
      EXPECT_EQ(error, "");
      EXPECT_EQ(written, line.wire);
      ++goodLines[line.type];
    }
  }
  for (const auto& [type, codec] : codecs) {
    // Requires a readable line for each type that has a reader, so a new type needs a corpus line.
    // Indexing yields 0 for a type that was never counted.
    EXPECT_GT(goodLines[type], 0) << "no good line for " << type;
  }
}

// Values under secret keys, at any depth.
void collectSecrets(const Json& value, std::vector<std::string>& secrets) {
  // Walks down through objects and arrays and collects strings whose own key is secret.
  if (value.is_object()) {
    for (const auto& [key, element] : value.items()) {
      // A secret of a few letters shows up in any text by chance; the corpus uses longer ones.
      if (isSecretName(key) && element.is_string() && element.get<std::string>().size() >= 4) {
        secrets.push_back(element.get<std::string>());
      }
      collectSecrets(element, secrets);
    }
  } else if (value.is_array()) {
    for (const auto& element : value) collectSecrets(element, secrets);
  }
}

TEST(GoldenCorpus, PrintableFormsNeverShowASecret) {
  int checked = 0;
  for (const auto& line : loadCorpus()) {
    if (line.error) continue;
    SCOPED_TRACE(line.file + ":" + std::to_string(line.number));
    const Json wire = Json::parse(line.wire);
    std::vector<std::string> secrets;
    collectSecrets(wire, secrets);
    // Lines without secrets are passed over before checked is raised, so they do not help to reach
    // the minimum below.
    if (secrets.empty()) continue;
    const std::string printed = goldenTypes().at(line.type).print(wire);
    // The marker must be present, so leaving the field out of the printed form is not enough to
    // pass.
    EXPECT_NE(printed.find("<redacted>"), std::string::npos) << printed;
    for (const auto& secret : secrets)
      EXPECT_EQ(printed.find(secret), std::string::npos) << printed;
    // The second way a frame can reach a log is as JSON text, which is redacted by separate code
    // and so is checked separately.
    const std::string logged = redactSecrets(wire).dump();
    for (const auto& secret : secrets) EXPECT_EQ(logged.find(secret), std::string::npos) << logged;
    ++checked;
  }
  // Keeps the test from passing without having checked anything, for example if no key were
  // recognized as secret any more.
  EXPECT_GE(checked, 6) << "the corpus holds lines with tokens, passwords and credentials";
}

}  // namespace
}  // namespace orvel::proto
