#pragma once

// A voice message being recorded: since when, its level and whether it is finishing, with the
// recorder it was started on, its stream and the timer that moves the shown time along.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/native/voice_notes.hpp"
#include "app/platform/clock.hpp"

namespace orvel::ui::chat {

class VoiceRecording {
 public:
  struct Hooks {
    std::function<void()> changed;                    // the time, the level or the state
    std::function<void(native::VoiceClip)> done;      // after the recording ended
    std::function<void(std::string message)> failed;  // likewise
  };
  VoiceRecording(platform::Clock& clock, Hooks hooks);
  // A recording still running is thrown away.
  ~VoiceRecording();
  VoiceRecording(const VoiceRecording&) = delete;
  VoiceRecording& operator=(const VoiceRecording&) = delete;

  void start(std::shared_ptr<native::VoiceNotes> notes, std::optional<std::string> input);
  // Asks the recorder for the clip; it comes through `done`.
  void finish();
  // Throws the recording away.
  void cancel();

  bool running() const { return since_.has_value(); }
  bool finishing() const { return finishing_; }
  std::optional<platform::Millis> since() const { return since_; }
  double level() const { return level_; }

 private:
  void onNote(const native::NoteEvent& event);
  void end();

  platform::Clock& clock_;
  Hooks hooks_;
  std::shared_ptr<native::VoiceNotes> notes_;
  std::optional<platform::Millis> since_;
  double level_ = -120;
  bool finishing_ = false;
  platform::Timer timer_;
  std::optional<native::Stream<native::NoteEvent>> stream_;
};

}  // namespace orvel::ui::chat
