#pragma once

// One player of sound files on the platform's audio output.

#include <qcoro/qcorotask.h>

#include <QString>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace orvel::sound {

// The platform could not play a file.
class PlaybackError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class AudioFilePlayer {
 public:
  virtual ~AudioFilePlayer() = default;

  // Starts the file from its beginning at a volume of 0..1; completes once playback started,
  // fails with the platform's reason.
  virtual QCoro::Task<> play(QString path, double volume) = 0;
  virtual void stop() = 0;
  // Frees the platform's resources; the player is not used afterwards.
  virtual void dispose() = 0;
  // Short sounds that must start at once rather than stream.
  virtual void setLowLatency(bool on) = 0;
  // The output the next plays go to: a sink by name, or none for the system's default.
  virtual void setOutput(const std::optional<std::string>&) {}
};

}  // namespace orvel::sound
