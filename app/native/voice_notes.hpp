#pragma once

// Voice messages: recording into Ogg Opus with a level meter, and decoding for playback, by the
// native library; the permission step of builds that ask for the microphone first.

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

#include "app/native/native_stream.hpp"
#include "app/native/ptt_hook.hpp"
#include "app/platform/capabilities.hpp"
#include "native/native_record.hpp"

namespace orvel::native {

struct VoiceClip {
  Bytes ogg;  // an Ogg Opus file
  std::int64_t durationMs = 0;
  friend bool operator==(const VoiceClip&, const VoiceClip&) = default;
};

struct DecodedClip {
  Bytes audio;  // a whole WAV file
  std::int64_t durationMs = 0;
  Bytes waveform;
};

struct NoteLevel {
  double level = -120;  // dBFS
  friend bool operator==(const NoteLevel&, const NoteLevel&) = default;
};
struct NoteDone {
  VoiceClip clip;
  friend bool operator==(const NoteDone&, const NoteDone&) = default;
};
struct NoteFailed {
  std::string message;
  friend bool operator==(const NoteFailed&, const NoteFailed&) = default;
};
using NoteEvent = std::variant<NoteLevel, NoteDone, NoteFailed>;

// A voice message that could not be decoded, with the library's text.
class VoiceNoteFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class VoiceNotes {
 public:
  virtual ~VoiceNotes() = default;
  // Failures arrive as NoteFailed, never as errors of the stream.
  virtual Stream<NoteEvent> record(std::optional<std::string> deviceId) = 0;
  virtual void finish() = 0;
  virtual void cancel() = 0;
  virtual QCoro::Task<DecodedClip> decode(Bytes ogg) = 0;
};

class NativeVoiceNotes final : public VoiceNotes {
 public:
  Stream<NoteEvent> record(std::optional<std::string> deviceId) override;
  void finish() override;
  void cancel() override;
  QCoro::Task<DecodedClip> decode(Bytes ogg) override;
};

// Asks for the microphone before each recording.
class PermittedVoiceNotes final : public VoiceNotes {
 public:
  using Ask = std::function<QCoro::Task<bool>()>;
  PermittedVoiceNotes(std::shared_ptr<VoiceNotes> inner, Ask ask)
      : inner_(std::move(inner)), ask_(std::move(ask)) {}

  Stream<NoteEvent> record(std::optional<std::string> deviceId) override;
  void finish() override;
  void cancel() override;
  QCoro::Task<DecodedClip> decode(Bytes ogg) override { return inner_->decode(std::move(ogg)); }

 private:
  std::shared_ptr<VoiceNotes> inner_;
  Ask ask_;
  std::uint64_t generation_ = 0;
  bool asking_ = false;
  bool stopRequested_ = false;
};

// The recorder of this run (the first call decides); none without one.
QCoro::Task<std::shared_ptr<VoiceNotes>> openVoiceNotes(const platform::Capabilities& caps,
                                                        const PttHook& hook,
                                                        const std::filesystem::path& exeDir,
                                                        platform::Clock* clock = nullptr);
void forgetVoiceNotesForTests();

}  // namespace orvel::native
