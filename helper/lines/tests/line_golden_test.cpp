// The golden corpus of the app's records (proto/tests/golden) through the helper's own reader
// and writer: the helper reads the live and watch lines the app writes as the same records, or
// refuses them with the category the corpus names; what the helper writes, the app reads back.

#include <gtest/gtest.h>

#include "helper/lines/line_reader.hpp"
#include "helper/lines/line_writer.hpp"
#include "proto/tests/golden_lines.hpp"
#include "proto/tests/golden_types.hpp"

namespace orvel::helper::lines {
namespace {

using proto::GoldenLine;
using proto::Json;

std::vector<GoldenLine> corpus() {
  return proto::loadGoldenLines(ORVEL_GOLDEN_DIR);
}

template <class Message>
void checkRead(const GoldenLine& line, const LineParse<Message>& parsed) {
  if (line.helper) {
    const auto* refusal = std::get_if<LineRefusal>(&parsed);
    ASSERT_TRUE(refusal) << "the helper takes what the corpus says it refuses";
    EXPECT_EQ(categoryName(refusal->category), *line.helper) << refusal->reason;
    return;
  }
  ASSERT_FALSE(line.error) << "a line the app cannot take names the helper's refusal";
  const auto* message = std::get_if<Message>(&parsed);
  ASSERT_TRUE(message) << categoryName(std::get<LineRefusal>(parsed).category) << ": "
                       << std::get<LineRefusal>(parsed).reason;
  EXPECT_EQ(*message, proto::readGolden<Message>(Json::parse(line.wire)));
}

// What the app reads from the line, written by the helper and read again by the app; a value the
// app reads but may never send fails the helper's writer with the same error.
template <class T>
void checkWrite(const GoldenLine& line, std::string (*write)(const T&)) {
  T value;
  try {
    value = proto::readGolden<T>(Json::parse(line.wire));
  } catch (const std::exception&) {
    ASSERT_TRUE(line.error);  // a reading error: nothing to write
    return;
  }
  if constexpr (requires { std::variant_size<T>::value; }) {
    // The app's kind for a tag it does not know; the helper has no such message to write.
    const bool unknown = std::visit(
        [](const auto& kind) { return proto::UnknownUnionKind<std::decay_t<decltype(kind)>>; },
        value);
    if (unknown) return;
  }
  std::string written;
  std::string error;
  try {
    written = write(value);
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (line.error) {
    EXPECT_EQ(error, *line.error);
    return;
  }
  ASSERT_EQ(error, "");
  EXPECT_EQ(written.find('\n'), std::string::npos);
  EXPECT_EQ(proto::readGolden<T>(Json::parse(written)), value) << written;
}

TEST(LineGolden, TheHelperReadsTheAppsLinesAsTheAppDoes) {
  int read = 0;
  for (const auto& line : corpus()) {
    SCOPED_TRACE(line.where() + " " + line.wire);
    if (line.type == "ToLive") {
      checkRead(line, parseToLive(line.wire));
    } else if (line.type == "ToWatch") {
      checkRead(line, parseToWatch(line.wire));
    } else {
      continue;
    }
    ++read;
  }
  EXPECT_GE(read, 20);
}

TEST(LineGolden, TheAppReadsBackWhatTheHelperWrites) {
  int written = 0;
  for (const auto& line : corpus()) {
    SCOPED_TRACE(line.where() + " " + line.wire);
    if (line.type == "FromLive") {
      checkWrite<proto::FromLive>(line, writeFromLive);
    } else if (line.type == "FromWatch") {
      checkWrite<proto::FromWatch>(line, writeFromWatch);
    } else if (line.type == "Probe") {
      checkWrite<proto::Probe>(line, writeProbe);
    } else if (line.type == "SourceList") {
      checkWrite<proto::SourceList>(line, writeSourceList);
    } else {
      continue;
    }
    ++written;
  }
  EXPECT_GE(written, 30);
}

}  // namespace
}  // namespace orvel::helper::lines
