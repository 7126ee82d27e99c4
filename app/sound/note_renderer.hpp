#pragma once

// The app's sounds are not shipped as files: each is a few sine notes rendered here to 16-bit
// mono PCM at 48 kHz and written as a plain WAV file.

#include <QByteArray>
#include <cstdint>
#include <span>
#include <vector>

#include "app/sound/cue.hpp"

namespace orvel::sound {

inline constexpr int kSampleRate = 48000;

struct Note {
  double frequency;  // Hz
  int start;         // ms
  int length;        // ms
};

// Each note rises linearly over 4 ms and falls off with the square of its remaining part; the
// sum of the notes, times `gain`, is scaled to 16 bits, rounded and clamped.
std::vector<std::int16_t> renderNotes(std::span<const Note> notes, double gain);

// A complete WAV file: the 44-byte header of 16-bit mono PCM at 48 kHz, then the samples.
QByteArray wavFile(std::span<const std::int16_t> samples);

std::span<const Note> cueNotes(Cue cue);
double cueGain(Cue cue);

// The three-note chime that the voice settings play on the chosen speaker.
std::span<const Note> testToneNotes();
inline constexpr double kTestToneGain = 0.125;

}  // namespace orvel::sound
