#pragma once

// Plays voice messages in chat: downloads a message once, has it decoded into a cached WAV file
// with its duration and waveform, plays one message at a time through a clip player and tells
// the views which message plays, where, and which failed.

#include <qcoro/qcorotask.h>

#include <QByteArray>
#include <QObject>
#include <QString>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>

#include "app/platform/clock.hpp"

namespace orvel::sound {

struct VoiceNoteMeta {
  QString path;  // the local WAV file
  std::int64_t durationMs = 0;
  QByteArray waveform;
  friend bool operator==(const VoiceNoteMeta&, const VoiceNoteMeta&) = default;
};

// What the native voice-note decoder answers.
struct DecodedClip {
  QByteArray audio;  // a complete WAV file
  std::int64_t durationMs = 0;
  QByteArray waveform;
};

// A decoding failure with the native library's text.
class VoiceNoteFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The platform's audio file player; its position and completion events go to the handlers.
class ClipPlayer {
 public:
  virtual ~ClipPlayer() = default;
  virtual QCoro::Task<> play(QString path, platform::Millis position) = 0;
  virtual QCoro::Task<> pause() = 0;
  virtual QCoro::Task<> resume() = 0;
  virtual QCoro::Task<> seek(platform::Millis position) = 0;
  virtual QCoro::Task<> stop() = 0;
  virtual QCoro::Task<> setVolume(double volume) = 0;

  std::function<void(platform::Millis)> onPosition;
  std::function<void()> onComplete;
};

using VoiceDownload = std::function<QCoro::Task<QByteArray>(QString url)>;
using VoiceDecode = std::function<QCoro::Task<VoiceNoteMeta>(QString id, QByteArray bytes)>;
using NativeVoiceDecode = std::function<QCoro::Task<DecodedClip>(QByteArray bytes)>;

// The cache file of a message: the message id is server text, so the file is named by the hex
// SHA-256 of the id, never by the id itself.
QString voiceCacheName(const QString& id);

// Decodes with the native decoder into "<hash>.wav" in `cacheDir` (made when missing).
VoiceDecode cachedWavDecoder(NativeVoiceDecode decode, std::filesystem::path cacheDir);

class VoicePlayer : public QObject {
  Q_OBJECT

 public:
  VoicePlayer(VoiceDownload download, VoiceDecode decode, ClipPlayer& clips,
              QObject* parent = nullptr);

  QCoro::Task<std::optional<VoiceNoteMeta>> prepare(QString id, QString url);
  QCoro::Task<> toggle(QString id, QString url);
  QCoro::Task<> seek(QString id, QString url, double fraction);
  QCoro::Task<> stop();

  std::optional<VoiceNoteMeta> metaOf(const QString& id) const;
  std::optional<QString> failureOf(const QString& id) const;
  const std::optional<QString>& current() const { return current_; }
  bool playing() const { return playing_; }
  platform::Millis position() const { return position_; }

 signals:
  void changed();

 private:
  QCoro::Task<std::optional<VoiceNoteMeta>> load(QString id, QString url);
  QCoro::Task<> startAt(QString id, QString url, platform::Millis position);

  VoiceDownload download_;
  VoiceDecode decode_;
  ClipPlayer& clips_;
  std::map<QString, VoiceNoteMeta> metas_;
  std::map<QString, bool> loads_;
  std::map<QString, QString> failures_;
  std::optional<QString> current_;
  bool playing_ = false;
  platform::Millis position_{0};
};

}  // namespace orvel::sound
