/*
 * Records and decodes voice messages through the native library, turning its events into the app's
 * own and its errors into a NoteFailed event or a VoiceNoteFailure. A wrapping recorder puts a
 * permission question before each recording and, while that is open, remembers finish and cancel
 * instead of passing them on. openVoiceNotes decides once whether there is a recorder and keeps
 * the answer in a function static, so later calls get the same object, or the same null, until
 * forgetVoiceNotesForTests clears it.
 */
#include "app/native/voice_notes.hpp"

#include "app/log/logging.hpp"
#include "app/native/native_bridge.hpp"

namespace orvel::native {

namespace {

const log::Logger& notesLog() {
  static const log::Logger log("voice-notes");
  return log;
}

struct Decided {
  // A flag of its own, because a null recorder is also a valid decision.
  bool decided = false;
  std::shared_ptr<VoiceNotes> recorder;
};

Decided& decided() {
  static Decided d;
  return d;
}

NoteEvent appEvent(const VoiceNoteEvent& event) {
  if (const auto* level = std::get_if<NoteLevelEvent>(&event)) return NoteLevel{level->db};
  if (const auto* done = std::get_if<NoteDoneEvent>(&event))
    return NoteDone{VoiceClip{done->ogg, static_cast<std::int64_t>(done->durationMs)}};
  // Failure must be the only kind left here: std::get throws on any other.
  return NoteFailed{std::get<NoteFailedEvent>(event).message};
}

std::string messageOf(std::exception_ptr error) {
  try {
    // Rethrowing is the way to read an exception_ptr; it must not be null.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

Stream<NoteEvent> NativeVoiceNotes::record(std::optional<std::string> deviceId) {
  Stream<VoiceNoteEvent> events;
  try {
    events = voiceNoteStart(std::move(deviceId));
  } catch (const std::exception& error) {
    const std::string message = error.what();
    notesLog().warning("recording refused: " + message);
    Stream<NoteEvent> failed;
    failed.push(NoteFailed{message});
    failed.end();
    return failed;
  }
  Stream<NoteEvent> out;
  // Copies of out share one stream, so what these callbacks push reaches the caller's.
  events.listen([out](VoiceNoteEvent e) mutable { out.push(appEvent(e)); },
                [out](std::exception_ptr error) mutable {
                  // A failure of the recording is an event, never an error of the stream.
                  out.push(NoteFailed{messageOf(error)});
                  out.end();
                },
                [out]() mutable { out.end(); });
  out.onCancel([events]() mutable { events.cancel(); });
  return out;
}

void NativeVoiceNotes::finish() {
  voiceNoteFinish();
}

void NativeVoiceNotes::cancel() {
  voiceNoteCancel();
}

QCoro::Task<DecodedClip> NativeVoiceNotes::decode(Bytes ogg) {
  std::optional<std::string> failure;
  DecodedVoiceNote note;
  // Only NativeError becomes a VoiceNoteFailure; other exceptions reach the caller unchanged.
  try {
    note = co_await voiceNoteDecode(std::move(ogg));
  } catch (const NativeError& e) {
    failure = e.what();
  }
  if (failure) throw VoiceNoteFailure(*failure);
  co_return DecodedClip{std::move(note.audio), static_cast<std::int64_t>(note.durationMs), std::move(note.waveform)};
}

Stream<NoteEvent> PermittedVoiceNotes::record(std::optional<std::string> deviceId) {
  const std::uint64_t generation = ++generation_;
  asking_ = true;
  stopRequested_ = false;
  Stream<NoteEvent> out;
  // Parameters instead of captures: a coroutine keeps its parameters in its frame, while the
  // closure dies at the end of this statement.
  [](PermittedVoiceNotes* self, std::uint64_t generation, std::optional<std::string> device,
     Stream<NoteEvent> out) -> QCoro::Task<> {
    const bool allowed = co_await self->ask_();
    // After two quick calls the first finds 1 against 2 and ends, leaving asking_ to the second.
    if (generation != self->generation_) {
      out.end();  // a newer recording asked meanwhile
      co_return;
    }
    self->asking_ = false;
    if (!allowed) {
      out.push(NoteFailed{"Orvel may not use the microphone. Allow it in Android Settings, Apps, Orvel, Permissions."});
      out.end();
      co_return;
    }
    // Looked at after the refusal, so a stopped recording that is refused still reports the
    // failure.
    if (self->stopRequested_) {
      out.end();
      co_return;
    }
    auto inner = self->inner_->record(std::move(device));
    inner.listen([out](NoteEvent e) mutable { out.push(std::move(e)); },
                 [out](std::exception_ptr error) mutable { out.fail(error); }, [out]() mutable { out.end(); });
    out.onCancel([inner]() mutable { inner.cancel(); });
  }(this, generation, std::move(deviceId), out);
  return out;
}

void PermittedVoiceNotes::finish() {
  if (asking_) {
    stopRequested_ = true;
    return;
  }
  inner_->finish();
}

void PermittedVoiceNotes::cancel() {
  // The inner recorder has not been started for this request, so cancel has the same effect as
  // finish here.
  if (asking_) {
    stopRequested_ = true;
    return;
  }
  inner_->cancel();
}

QCoro::Task<std::shared_ptr<VoiceNotes>> openVoiceNotes(const platform::Capabilities& caps,
                                                        const PttHook& hook,
                                                        const std::filesystem::path& exeDir,
                                                        platform::Clock* clock) {
  Decided& d = decided();
  if (d.decided) co_return std::shared_ptr<VoiceNotes>(d.recorder);
  std::shared_ptr<VoiceNotes> recorder;
  if (!caps.nativeVoiceNotes) {
    recorder = nullptr;
  } else if (caps.nativeLibrary) {
    if (hook.available()) recorder = std::make_shared<NativeVoiceNotes>();
  } else {
    std::optional<std::string> error;
    try {
      co_await NativeLibrary::load(std::filesystem::absolute(exeDir) / kLibraryFileName, clock);
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (error) {
      notesLog().warning("voice notes library did not load: " + *error);
    } else {
      recorder = std::make_shared<NativeVoiceNotes>();
    }
  }
  // Another call may have decided during the await above; its recorder stands. A failed load
  // counts as a decision too, so it is not tried again.
  if (!d.decided) {
    d.decided = true;
    d.recorder = recorder;
  }
  co_return std::shared_ptr<VoiceNotes>(d.recorder);
}

void forgetVoiceNotesForTests() {
  decided() = Decided{};
}

}  // namespace orvel::native
