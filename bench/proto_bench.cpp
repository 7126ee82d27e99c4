// Reading and writing one chat message: a 200-character text, 3 reactions and 2 attachments.

#include <benchmark/benchmark.h>

#include "proto/chat_records.hpp"
#include "proto/json_text.hpp"

namespace {

using namespace orvel::proto;

// Each benchmark below starts from this one message, so their times can be set against each other.
// The image carries a size in pixels and the sound clip a duration instead, so both forms of
// attachment are read and written.
Message sampleMessage() {
  return Message{
      .id = 123456,
      .channelId = 12,
      .authorId = 7,
      .author = "mira",
      .content = std::string(200, 'x'),
      .createdAt = 1765000000123,
      .attachments = {{.id = "f-1a2b3c", .name = "screenshot.png", .mime = "image/png",
                       .size = 482113, .width = 1920, .height = 1080},
                      {.id = "f-4d5e6f", .name = "clip.ogg", .mime = "audio/ogg", .size = 41234,
                       .width = 0, .height = 0, .durationMs = 3400}},
      .reactions = {{"🔥", {7, 8, 9}}, {"👍", {7}}, {"😂", {11, 12}}},
  };
}

void readFromObject(benchmark::State& state) {
  const Json object = sampleMessage().toJson();
  for (auto _ : state) benchmark::DoNotOptimize(Message::fromJson(object));
}
BENCHMARK(readFromObject);

void readFromText(benchmark::State& state) {
  const std::string text = sampleMessage().toJson().dump();
  // The parse sits inside the loop, so the time covers both the parse and building the record; the
  // gap to readFromObject is the parser's share.
  for (auto _ : state) benchmark::DoNotOptimize(Message::fromJson(parseJson(text)));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(readFromText);

void readFromTextReferenceParser(benchmark::State& state) {
  const std::string text = sampleMessage().toJson().dump();
  // Differs from readFromText only in the parser, on the same text. It sets no byte count, so
  // compare the two by time per iteration.
  for (auto _ : state) benchmark::DoNotOptimize(Message::fromJson(Json::parse(text)));
}
BENCHMARK(readFromTextReferenceParser);

void writeToObject(benchmark::State& state) {
  const Message message = sampleMessage();
  for (auto _ : state) benchmark::DoNotOptimize(message.toJson());
}
BENCHMARK(writeToObject);

void writeToText(benchmark::State& state) {
  const Message message = sampleMessage();
  // Builds the object and then serialises it, so subtracting writeToObject leaves the cost of
  // dump().
  for (auto _ : state) benchmark::DoNotOptimize(message.toJson().dump());
}
BENCHMARK(writeToText);

}  // namespace
