#pragma once

// Plays the sound cues from WAV files rendered once per run into the data folder's "sounds",
// on a small pool of players so that cues can overlap.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "app/sound/audio_file_player.hpp"
#include "app/sound/cue.hpp"

namespace orvel::sound {

class CuePlayer final : public CueOutput {
 public:
  static constexpr std::size_t kPoolSize = 4;

  using PlayerFactory = std::function<std::unique_ptr<AudioFilePlayer>()>;

  CuePlayer(const std::filesystem::path& dataDir, std::function<bool()> isDeafened,
            PlayerFactory makePlayer);
  ~CuePlayer() override;

  // Starts the cue without waiting; every failure is logged.
  void play(Cue cue) override;
  void setVolume(double volume) override { volume_ = volume; }
  void dispose() override;
  void followOutput(std::function<std::optional<std::string>()> output) override {
    output_ = std::move(output);
  }

  double volume() const { return volume_; }

  // Writes the cue's WAV file unless a file with exactly its bytes is there; its path. The
  // folder and the file are their owner's only, like the rest of the data folder.
  static std::filesystem::path makeCueFile(const std::filesystem::path& soundsDir, Cue cue);

 private:
  QCoro::Task<> start(Cue cue);

  std::filesystem::path soundsDir_;
  std::function<bool()> isDeafened_;
  PlayerFactory makePlayer_;
  double volume_ = 1.0;
  std::function<std::optional<std::string>()> output_;
  std::map<Cue, std::filesystem::path> files_;
  std::vector<std::unique_ptr<AudioFilePlayer>> pool_;
  std::size_t next_ = 0;
};

}  // namespace orvel::sound
