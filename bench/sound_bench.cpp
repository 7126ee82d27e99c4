// What the first play of a cue in a run costs on the event loop: rendering its notes to a WAV
// file, and the check of the file already on disk (read and compared; written only when it
// differs).

#include <benchmark/benchmark.h>

#include <QTemporaryDir>

#include "app/sound/cue_player.hpp"
#include "app/sound/note_renderer.hpp"

namespace {

using orvel::sound::Cue;

void renderLongestCue(benchmark::State& state) {
  for (auto _ : state) {
    const auto wav = orvel::sound::wavFile(orvel::sound::renderNotes(
        orvel::sound::cueNotes(Cue::disconnected), orvel::sound::cueGain(Cue::disconnected)));
    benchmark::DoNotOptimize(wav.constData());
  }
}
BENCHMARK(renderLongestCue)->Unit(benchmark::kMicrosecond);

void cueFileAlreadyThere(benchmark::State& state) {
  QTemporaryDir dir;
  const std::filesystem::path sounds = dir.path().toStdString();
  orvel::sound::CuePlayer::makeCueFile(sounds, Cue::disconnected);
  for (auto _ : state) {
    benchmark::DoNotOptimize(orvel::sound::CuePlayer::makeCueFile(sounds, Cue::disconnected));
  }
}
BENCHMARK(cueFileAlreadyThere)->Unit(benchmark::kMicrosecond);

}  // namespace
