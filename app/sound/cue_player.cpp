/*
 * Plays cues from WAV files that are rendered on first use and remembered by path. A play passes
 * the volume and deafened checks, gets its file, takes a player from a small pool and hands the
 * running task to a free coroutine that logs failures. The pool grows on demand and is then reused
 * in turn.
 */
#include "app/sound/cue_player.hpp"

#include <QFile>
#include <algorithm>

#include "app/log/logging.hpp"
#include "app/sound/note_renderer.hpp"

namespace orvel::sound {

namespace {

const log::Logger kLog("sound");

void warnFailed(Cue cue, const std::exception& error) {
  kLog.warning("cue " + std::string(cueName(cue)) + " failed: " + log::errorTypeName(error));
}

// Static, so that it never touches the cue player, which may be gone when playback starts.
QCoro::Task<> report(QCoro::Task<> playing, Cue cue) {
  // Errors that arise after play has returned end up here; the task is owned by this coroutine's
  // frame.
  try {
    co_await std::move(playing);
  } catch (const std::exception& e) {
    warnFailed(cue, e);
  }
}

// Cues about deafening itself and about the connection are still heard while deafened; the rest
// are dropped.
bool playsWhileDeafened(Cue cue) {
  return cue == Cue::deafened || cue == Cue::undeafened || cue == Cue::disconnected ||
         cue == Cue::reconnected;
}

QString qtPath(const std::filesystem::path& path) {
  return QString::fromStdString(path.string());
}

}  // namespace

CuePlayer::CuePlayer(const std::filesystem::path& dataDir, std::function<bool()> isDeafened,
                     PlayerFactory makePlayer)
    : soundsDir_(dataDir / "sounds"),
      isDeafened_(std::move(isDeafened)),
      makePlayer_(std::move(makePlayer)) {}

CuePlayer::~CuePlayer() {
  dispose();
}

std::filesystem::path CuePlayer::makeCueFile(const std::filesystem::path& soundsDir, Cue cue) {
  namespace fs = std::filesystem;
  fs::create_directories(soundsDir);
  // Also when an earlier run left them open to others.
  fs::permissions(soundsDir, fs::perms::owner_all, fs::perm_options::replace);
  auto path = soundsDir / (std::string(cueName(cue)) + ".wav");
  // Rendered on each call and compared byte for byte, so a changed note or gain replaces a file
  // from an earlier run.
  const QByteArray bytes = wavFile(renderNotes(cueNotes(cue), cueGain(cue)));
  QFile file(qtPath(path));
  if (file.open(QIODevice::ReadOnly) && file.size() == bytes.size() && file.readAll() == bytes) {
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    return path;
  }
  // QFile refuses to open a file that is already open, so the read handle is closed first.
  file.close();
  // The permissions are narrowed before the bytes are written, and the flush brings out write
  // errors that buffering would hide.
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
      !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) ||
      file.write(bytes) != bytes.size() || !file.flush()) {
    throw std::filesystem::filesystem_error(
        "cue file not written: " + file.errorString().toStdString(), path,
        std::make_error_code(std::errc::io_error));
  }
  return path;
}

void CuePlayer::play(Cue cue) {
  // Written as a negation so that a NaN volume is silent too.
  if (!(volume_ > 0.0)) return;
  try {
    if (isDeafened_ && isDeafened_() && !playsWhileDeafened(cue)) return;
    auto cached = files_.find(cue);
    // The path is stored only if the file was made; after a failure the next play of the cue tries
    // again.
    if (cached == files_.end()) cached = files_.emplace(cue, makeCueFile(soundsDir_, cue)).first;

    AudioFilePlayer* player = nullptr;
    if (pool_.size() < kPoolSize) {
      auto made = makePlayer_();
      made->setLowLatency(true);
      player = pool_.emplace_back(std::move(made)).get();
    } else {
      player = pool_[next_].get();
      // With four players made, the fifth play cuts off player 0, the sixth player 1, and so on
      // round the pool.
      next_ = (next_ + 1) % kPoolSize;
      player->stop();
    }
    player->setOutput(output_ ? output_() : std::nullopt);
    report(player->play(qtPath(cached->second), std::clamp(volume_, 0.0, 1.0)), cue);
  } catch (const std::exception& e) {
    warnFailed(cue, e);
  }
}

void CuePlayer::dispose() {
  for (auto& player : pool_) {
    try {
      player->dispose();
    } catch (...) {
      // Each player goes regardless of the others.
    }
  }
  // Emptying the pool makes a second call harmless, as when the destructor follows an explicit
  // dispose.
  pool_.clear();
}

}  // namespace orvel::sound
