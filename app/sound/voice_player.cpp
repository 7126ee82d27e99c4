/*
 * Loads voice messages and keeps the state that the views show in step with the clip player.
 * Playing and seeking go through prepare(), which answers from the remembered results, joins a
 * load in flight or starts one. The state is changed and changed() emitted before the clip player
 * is awaited, and the same signal wakes the callers that wait for a load.
 */
#include "app/sound/voice_player.hpp"

#include "app/sound/audio_file_player.hpp"

#include <qcoro/qcorosignal.h>

#include <QCryptographicHash>
#include <QFile>
#include <algorithm>
#include <cmath>

#include "app/log/logging.hpp"

namespace orvel::sound {

namespace {
const log::Logger kLog("voice-player");
}  // namespace

QString voiceCacheName(const QString& id) {
  return QString::fromLatin1(
             QCryptographicHash::hash(id.toUtf8(), QCryptographicHash::Sha256).toHex()) +
         QStringLiteral(".wav");
}

VoiceDecode cachedWavDecoder(NativeVoiceDecode decode, std::filesystem::path cacheDir) {
  // The running coroutine uses the captured decoder and folder from this function object, so the
  // object must stay alive until its tasks end.
  return [decode = std::move(decode), cacheDir = std::move(cacheDir)](
             QString id, QByteArray bytes) -> QCoro::Task<VoiceNoteMeta> {
    // Decoding comes first, so a message that cannot be decoded touches no file.
    const DecodedClip clip = co_await decode(std::move(bytes));
    std::filesystem::create_directories(cacheDir);
    const auto path = cacheDir / voiceCacheName(id).toStdString();
    QFile file(QString::fromStdString(path.string()));
    // Writes are buffered, so the flush is what brings a full disk to light before the path is
    // handed out.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(clip.audio) != clip.audio.size() || !file.flush()) {
      throw std::runtime_error("voice message not cached: " + file.errorString().toStdString());
    }
    file.close();
    co_return VoiceNoteMeta{file.fileName(), clip.durationMs, clip.waveform};
  };
}

VoicePlayer::VoicePlayer(VoiceDownload download, VoiceDecode decode, ClipPlayer& clips,
                         QObject* parent)
    : QObject(parent), download_(std::move(download)), decode_(std::move(decode)), clips_(clips) {
  clips_.onPosition = [this](platform::Millis position) {
    // A late position event after a stop must not move the position away from 0.
    if (!current_) return;
    position_ = position;
    emit changed();
  };
  clips_.onComplete = [this] {
    playing_ = false;
    position_ = platform::Millis(0);
    // With no current message, the next toggle starts from the beginning instead of resuming.
    current_.reset();
    emit changed();
  };
}

std::optional<VoiceNoteMeta> VoicePlayer::metaOf(const QString& id) const {
  const auto it = metas_.find(id);
  return it == metas_.end() ? std::nullopt : std::optional(it->second);
}

std::optional<QString> VoicePlayer::failureOf(const QString& id) const {
  const auto it = failures_.find(id);
  return it == failures_.end() ? std::nullopt : std::optional(it->second);
}

QCoro::Task<std::optional<VoiceNoteMeta>> VoicePlayer::prepare(QString id, QString url) {
  if (auto meta = metaOf(id)) co_return meta;
  // A failure is kept as long as the player lives, so the same id is not downloaded again.
  if (failures_.contains(id)) co_return std::nullopt;
  // changed() also reports playback, so a waiter checks again after each signal whether its own
  // load has ended.
  if (loads_.contains(id)) {
    // The load in flight tells the listeners when it ends.
    while (loads_.contains(id)) co_await qCoro(this, &VoicePlayer::changed);
    co_return metaOf(id);
  }
  co_return co_await load(std::move(id), std::move(url));
}

QCoro::Task<std::optional<VoiceNoteMeta>> VoicePlayer::load(QString id, QString url) {
  // Set before the first wait, so that a second request for the id joins this load.
  loads_[id] = true;
  std::optional<VoiceNoteMeta> meta;
  try {
    auto bytes = co_await download_(url);
    meta = co_await decode_(id, std::move(bytes));
    metas_[id] = *meta;
  } catch (const VoiceNoteFailure& e) {
    failures_[id] = QString::fromStdString(e.what());
  } catch (const std::exception& e) {
    // Only the error's type is logged, not its text.
    kLog.warning("voice message not read: " + log::errorTypeName(e));
    failures_[id] = QStringLiteral("Could not load this voice message.");
  }
  // Erased after the result is stored and before the signal: a woken waiter would otherwise still
  // see the load and go back to waiting.
  loads_.erase(id);
  emit changed();
  co_return meta;
}

QCoro::Task<> VoicePlayer::startAt(QString id, QString url, platform::Millis position) {
  const auto meta = co_await prepare(id, std::move(url));
  if (!meta) co_return;
  // Stopped only now that the new message is ready, so the old one plays on during the download
  // and is left alone when that fails.
  if (current_) co_await clips_.stop();
  current_ = id;
  playing_ = true;
  position_ = position;
  emit changed();
  co_await clips_.setVolume(1.0);
  try {
    co_await clips_.play(meta->path, position);
  } catch (const PlaybackError& e) {
    // Nothing plays (no sound server): the message is not shown as playing.
    kLog.warning("voice message not played: " + log::errorTypeName(e));
    // Another message may have become current during the wait, and its state must stay.
    if (current_ == id) {
      current_.reset();
      playing_ = false;
      position_ = platform::Millis(0);
      emit changed();
    }
  }
}

QCoro::Task<> VoicePlayer::toggle(QString id, QString url) {
  // Also true when nothing is current, as an empty optional differs from every id.
  if (current_ != id)
    co_return co_await startAt(std::move(id), std::move(url), platform::Millis(0));
  if (playing_) {
    playing_ = false;
    emit changed();
    co_await clips_.pause();
  } else {
    playing_ = true;
    emit changed();
    co_await clips_.resume();
  }
}

QCoro::Task<> VoicePlayer::seek(QString id, QString url, double fraction) {
  const auto meta = co_await prepare(id, url);
  if (!meta) co_return;
  // The fraction is clamped to 0 to 1, and NaN fails the comparison and counts as 0. For 3001 ms,
  // 0.25 gives 750.25 and so 750.
  const platform::Millis target(std::llround(static_cast<double>(meta->durationMs) *
                                             (fraction > 0.0 ? std::min(fraction, 1.0) : 0.0)));
  // startAt() prepares again, but is answered from the remembered result.
  if (current_ != id) co_return co_await startAt(std::move(id), std::move(url), target);
  position_ = target;
  emit changed();
  co_await clips_.seek(target);
  // Seeking in a paused message also resumes it.
  if (!playing_) {
    playing_ = true;
    emit changed();
    co_await clips_.resume();
  }
}

QCoro::Task<> VoicePlayer::stop() {
  if (!current_) co_return;
  // Cleared before the clip player is told, so position events that arrive while it stops are
  // ignored.
  current_.reset();
  playing_ = false;
  position_ = platform::Millis(0);
  emit changed();
  co_await clips_.stop();
}

}  // namespace orvel::sound
