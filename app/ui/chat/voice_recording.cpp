/*
 * Runs one recording at a time and reports through the hooks. An engaged `since_` means running:
 * start() sets it, and each way out goes through end(), which stops the timer and the stream and
 * clears it.
 */
#include "app/ui/chat/voice_recording.hpp"

#include <utility>
#include <variant>

namespace orvel::ui::chat {

VoiceRecording::VoiceRecording(platform::Clock& clock, Hooks hooks)
    : clock_(clock), hooks_(std::move(hooks)) {}

VoiceRecording::~VoiceRecording() {
  if (since_ && notes_) notes_->cancel();
  timer_.cancel();
  if (stream_) stream_->cancel();
}

void VoiceRecording::start(std::shared_ptr<native::VoiceNotes> notes,
                           std::optional<std::string> input) {
  if (since_ || !notes) return;
  notes_ = std::move(notes);
  since_ = clock_.now();
  level_ = -120;
  finishing_ = false;
  hooks_.changed();
  timer_ = clock_.startRepeating(platform::Millis(200), [this] { hooks_.changed(); });
  stream_ = notes_->record(std::move(input));
  // A stream that fails or closes without a result only ends the recording; neither `done` nor
  // `failed` is called.
  stream_->listen([this](native::NoteEvent event) { onNote(event); },
                  [this](std::exception_ptr) { end(); }, [this] { end(); });
}

void VoiceRecording::onNote(const native::NoteEvent& event) {
  if (const auto* level = std::get_if<native::NoteLevel>(&event)) {
    level_ = level->level;
    hooks_.changed();
  } else if (const auto* done = std::get_if<native::NoteDone>(&event)) {
    native::VoiceClip clip = done->clip;
    // Ending first means the hook already sees running() as false.
    end();
    hooks_.done(std::move(clip));
  } else if (const auto* failed = std::get_if<native::NoteFailed>(&event)) {
    std::string message = failed->message;
    end();
    hooks_.failed(std::move(message));
  }
}

void VoiceRecording::finish() {
  if (!since_ || finishing_) return;
  // The recording counts as running until the clip arrives; this flag makes repeated calls do
  // nothing.
  finishing_ = true;
  hooks_.changed();
  notes_->finish();
}

void VoiceRecording::cancel() {
  if (!since_) return;
  notes_->cancel();
  end();
}

void VoiceRecording::end() {
  timer_.cancel();
  if (stream_) stream_->cancel();
  // A second call, such as the stream closing after its result, stops here and does not report
  // another change.
  if (!since_) return;
  since_.reset();
  finishing_ = false;
  hooks_.changed();
}

}  // namespace orvel::ui::chat
