#pragma once

// Voice messages inside a message row: the pill with its play button, the 40-bar waveform that
// fills in green as it plays, and the time. Rows are painted, so the pill is too: its controls
// are targets of the row ("voice-play-<id>", "voice-wave-<id>"), and what it shows is read from
// the app's one voice-message player when it is painted.

#include <QRectF>
#include <QString>
#include <QUrl>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "proto/chat_records.hpp"

class QPainter;

namespace orvel::sound {
class VoicePlayer;
}

namespace orvel::ui::chat {

inline constexpr int kVoiceBars = 40;
// 40 bars of 3 px at a 4 px pitch.
inline constexpr double kWaveWidth = 159;
inline constexpr double kWaveHeight = 24;

// Whole seconds, rounded half away from zero: "1:05", "60:00".
QString clock(std::int64_t ms);

// 40 bar heights from a waveform of any length: each bar the loudest level of its run, fewer
// than 40 levels stretched by repeating them.
std::array<int, kVoiceBars> reduceLevels(const std::vector<int>& levels);
std::array<int, kVoiceBars> reduceLevels(const QByteArray& levels);

// The player of the voice-message views, and whether voice messages play on this platform.
struct VoicePlayerScope {
  sound::VoicePlayer* player = nullptr;
  std::optional<bool> playsHere;
  bool playsHereOr() const { return playsHere.value_or(true); }
  friend bool operator==(const VoicePlayerScope&, const VoicePlayerScope&) = default;
};

// How one voice message reads at a paint: from the player when there is one.
struct VoiceNoteLook {
  bool current = false;
  bool playing = false;
  bool failed = false;
  double progress = 0;  // 0..1
  std::array<int, kVoiceBars> bars{};
  QString time;  // the failure text, the position, or the duration
};
VoiceNoteLook voiceNoteLook(const sound::VoicePlayer& player, const proto::Attachment& a);

// The parts of a pill, relative to its top left.
struct VoicePillGeometry {
  QRectF pill;
  QRectF play;
  QRectF wave;
  QRectF time;  // the widest the time may take
};
VoicePillGeometry voicePillGeometry(double maxWidth);

// Paints the bars into `rect` (the 159 × 24 box at scale 1).
void paintBars(QPainter& painter, QRectF rect, const std::array<int, kVoiceBars>& bars,
               double progress, double scale);
// Paints the pill at `at` (its geometry moved there).
void paintVoicePill(QPainter& painter, const VoicePillGeometry& geometry, const VoiceNoteLook& look,
                    double scale);

}  // namespace orvel::ui::chat
