/*
 * Synthesises the cues and the test tone as 16-bit samples and wraps samples in a WAV file. Notes
 * hold a frequency in hertz, a start and a length in milliseconds; renderNotes mixes them into one
 * buffer, and wavFile puts the header in front. The output depends only on the notes, the gain and
 * the sample rate, which lets the cue player compare a stored file with a fresh rendering.
 */
#include "app/sound/note_renderer.hpp"

#include <QtEndian>
#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace orvel::sound {

namespace {

// Indexed by Cue, in its order.
const std::array<std::vector<Note>, 15> kCueNotes = {{
    {{523.25, 0, 140}, {783.99, 110, 190}},                    // joined
    {{783.99, 0, 140}, {523.25, 110, 190}},                    // left
    {{659.25, 0, 90}, {880.0, 70, 150}},                       // friendJoined
    {{880.0, 0, 90}, {659.25, 70, 150}},                       // friendLeft
    {{880.0, 0, 70}, {1174.66, 60, 140}},                      // friendLive
    {{659.25, 0, 70}, {783.99, 60, 120}},                      // voiceActivity
    {{392.0, 0, 90}},                                          // muted
    {{587.33, 0, 90}},                                         // unmuted
    {{587.33, 0, 70}, {392.0, 60, 110}},                       // deafened
    {{392.0, 0, 70}, {587.33, 60, 110}},                       // undeafened
    {{1318.51, 0, 30}},                                        // pttOn
    {{987.77, 0, 30}},                                         // pttOff
    {{1318.51, 0, 50}, {1046.5, 40, 120}},                     // message
    {{659.25, 0, 110}, {523.25, 95, 110}, {392.0, 190, 110}},  // disconnected
    {{392.0, 0, 90}, {523.25, 80, 90}, {659.25, 160, 140}},    // reconnected
}};

// Each note starts 40 ms before the one ahead of it ends, so they overlap; the last ends at 820
// ms.
const std::vector<Note> kTestTone = {{523.25, 0, 240}, {659.25, 200, 240}, {783.99, 400, 420}};

void put16(QByteArray& out, std::uint16_t value) {
  char bytes[2];
  qToLittleEndian(value, bytes);
  out.append(bytes, 2);
}

void put32(QByteArray& out, std::uint32_t value) {
  char bytes[4];
  qToLittleEndian(value, bytes);
  out.append(bytes, 4);
}

}  // namespace

std::vector<std::int16_t> renderNotes(std::span<const Note> notes, double gain) {
  int end = 0;
  for (const Note& note : notes) end = std::max(end, note.start + note.length);
  // The buffer runs to the latest note end: 30 ms at 48 kHz gives 1440 samples. No notes give an
  // empty buffer.
  const auto count = static_cast<std::size_t>(static_cast<std::int64_t>(end) * kSampleRate / 1000);
  std::vector<std::int16_t> samples(count);
  for (std::size_t i = 0; i < count; ++i) {
    const double t = static_cast<double>(i) * 1000.0 / kSampleRate;
    double sum = 0.0;
    for (const Note& note : notes) {
      const double a = t - note.start;
      if (a < 0.0 || a >= note.length) continue;
      // A 4 ms ramp from zero avoids a click at the start. The squared decay reaches a quarter
      // halfway through the note and zero at its end.
      const double attack = std::min(a / 4.0, 1.0);
      const double rest = 1.0 - a / note.length;
      // The phase counts from the note's own start, so the sine begins at zero wherever the note
      // lies.
      const double tone = std::sin(2.0 * std::numbers::pi * note.frequency * a / 1000.0);
      sum += attack * rest * rest * tone;
    }
    const double scaled = std::round(sum * gain * 32767.0);
    // Overlapping notes can add up beyond the range, and casting such a double to 16 bits would be
    // undefined, so it is clamped first.
    samples[i] = static_cast<std::int16_t>(std::clamp(scaled, -32768.0, 32767.0));
  }
  return samples;
}

QByteArray wavFile(std::span<const std::int16_t> samples) {
  const auto dataBytes = static_cast<std::uint32_t>(samples.size() * 2);
  QByteArray out;
  out.reserve(static_cast<qsizetype>(44 + dataBytes));
  out.append("RIFF", 4);
  // The RIFF size leaves out its own first 8 bytes: 44 of header less 8 is 36. With 1440 samples
  // the data is 2880 bytes and this field 2916.
  put32(out, 36 + dataBytes);
  out.append("WAVE", 4);
  out.append("fmt ", 4);
  put32(out, 16);
  put16(out, 1);  // PCM
  put16(out, 1);  // mono
  put32(out, kSampleRate);
  // Bytes per second, then bytes per frame and bits per sample; the three must agree with 16-bit
  // mono.
  put32(out, kSampleRate * 2);
  put16(out, 2);
  put16(out, 16);
  out.append("data", 4);
  put32(out, dataBytes);
  for (const std::int16_t sample : samples) put16(out, static_cast<std::uint16_t>(sample));
  return out;
}

std::span<const Note> cueNotes(Cue cue) {
  return kCueNotes[static_cast<std::size_t>(cue)];
}

// Push-to-talk cues get 0.0625, message and voice activity 0.0875, the rest 0.125, so a lone note
// at 0.125 stays below about 4096 of 32767.
double cueGain(Cue cue) {
  constexpr double base = 0.125;
  switch (cue) {
    case Cue::pttOn:
    case Cue::pttOff:
      return base * 0.5;
    case Cue::message:
    case Cue::voiceActivity:
      return base * 0.7;
    default:
      return base;
  }
}

std::span<const Note> testToneNotes() {
  return kTestTone;
}

}  // namespace orvel::sound
