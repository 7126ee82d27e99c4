/*
 * Holds the plain data that operations take and return, each record listing its members in the
 * order they are sent. Records nest through vectors and variants, and push-to-talk and voice note
 * streams send one variant type whose index tells the events apart. The default values describe a
 * state in which nothing has been measured or installed yet. kTableHash covers the names of these
 * records but not their fields, so a changed field list must reach the library and the app
 * together.
 */
#pragma once

// The records that cross the native library's boundary, in their wire order.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "native/native_record.hpp"

namespace orvel::native {

// The microphone privacy values of one executable; none where not set.
struct MicConsent {
  std::optional<std::string> apps;
  std::optional<std::string> desktopApps;
  std::optional<std::string> thisApp;
  std::optional<std::string> device;
  // A new member has to be added to this list as well. The defaulted equality compares all
  // members, but printing follows the list, so a member left out would count in comparisons and
  // not show in the text.
  ORVEL_NATIVE_RECORD(MicConsent, ORVEL_NATIVE_FIELD(apps), ORVEL_NATIVE_FIELD(desktopApps),
                      ORVEL_NATIVE_FIELD(thisApp), ORVEL_NATIVE_FIELD(device))
};

struct ProbeMic {
  std::string id;
  std::string name;
  bool bluetooth = false;
  ORVEL_NATIVE_RECORD(ProbeMic, ORVEL_NATIVE_FIELD(id), ORVEL_NATIVE_FIELD(name),
                      ORVEL_NATIVE_FIELD(bluetooth))
};

struct ProbeReading {
  std::string id;
  // In decibels 0 is a full-scale amplitude of 1, so it can't stand for silence; -120 is an
  // amplitude of 0.000001.
  float peakDb = -120;
  std::uint32_t voiceMs = 0;  // time with speech-like signal
  std::uint32_t soundMs = 0;  // time with any signal
  // Starts true because no non-zero sample has been seen before the first read; it says nothing
  // about whether any audio arrived.
  bool onlyZeros = true;      // only digital silence so far
  bool failed = false;        // the source could not be opened or read
  ORVEL_NATIVE_RECORD(ProbeReading, ORVEL_NATIVE_FIELD(id), ORVEL_NATIVE_FIELD(peakDb),
                      ORVEL_NATIVE_FIELD(voiceMs), ORVEL_NATIVE_FIELD(soundMs),
                      ORVEL_NATIVE_FIELD(onlyZeros), ORVEL_NATIVE_FIELD(failed))
};

struct EndpointState {
  std::string id;
  std::string name;
  bool extraFlag = false;  // the source is a monitor of a sink (never listed)
  bool muted = false;
  float volume = 0;  // scalar 0..1
  float peak = 0;    // 0..1
  bool bluetooth = false;
  bool handsFree = false;
  std::string note;
  ORVEL_NATIVE_RECORD(EndpointState, ORVEL_NATIVE_FIELD(id), ORVEL_NATIVE_FIELD(name),
                      ORVEL_NATIVE_FIELD(extraFlag), ORVEL_NATIVE_FIELD(muted),
                      ORVEL_NATIVE_FIELD(volume), ORVEL_NATIVE_FIELD(peak),
                      ORVEL_NATIVE_FIELD(bluetooth), ORVEL_NATIVE_FIELD(handsFree),
                      ORVEL_NATIVE_FIELD(note))
};

// Printed as the number, so expired shows as 2.
enum class AudioSessionState : std::int32_t { active = 0, inactive = 1, expired = 2 };

struct AudioSessionSnapshot {
  std::uint32_t pid = 0;
  std::string processName;
  AudioSessionState state = AudioSessionState::active;
  float peak = 0;
  float volume = 0;
  bool muted = false;
  ORVEL_NATIVE_RECORD(AudioSessionSnapshot, ORVEL_NATIVE_FIELD(pid),
                      ORVEL_NATIVE_FIELD(processName), ORVEL_NATIVE_FIELD(state),
                      ORVEL_NATIVE_FIELD(peak), ORVEL_NATIVE_FIELD(volume),
                      ORVEL_NATIVE_FIELD(muted))
};

struct AudioEndpointSnapshot {
  std::string id;
  std::string name;
  // The two default flags are independent: one endpoint can hold both roles, one or neither.
  bool consoleDefault = false;
  bool communicationsDefault = false;
  // May be empty. The sessions travel inside their endpoint, so they carry no endpoint id.
  std::vector<AudioSessionSnapshot> sessions;
  std::string format;
  float masterVolume = 0;
  float masterPeak = 0;  // the library's own field: here the master volume in dB, read by the app
  float mixPeak = 0;
  ORVEL_NATIVE_RECORD(AudioEndpointSnapshot, ORVEL_NATIVE_FIELD(id), ORVEL_NATIVE_FIELD(name),
                      ORVEL_NATIVE_FIELD(consoleDefault), ORVEL_NATIVE_FIELD(communicationsDefault),
                      ORVEL_NATIVE_FIELD(sessions), ORVEL_NATIVE_FIELD(format),
                      ORVEL_NATIVE_FIELD(masterVolume), ORVEL_NATIVE_FIELD(masterPeak),
                      ORVEL_NATIVE_FIELD(mixPeak))
};

// The argument of captureChainConfigure. It carries all the settings at once, so a caller who
// wants to change one must fill in the others too, or they go out with the defaults below.
struct CaptureSettings {
  bool enabled = true;
  bool denoise = true;
  bool autoGain = true;
  std::uint8_t compressor = 0;  // 0 off, 1 light, 2 strong
  // A factor, not decibels: 1 leaves the level as it is and 2 raises it by about 6 dB.
  float inputGain = 1;          // linear
  // The number in the name is the field's place in the list, as with flag10 below; inserting a
  // field earlier would make both names wrong.
  bool flag6 = false;
  bool voiceGate = false;
  // The record doesn't enforce this range or the one for gateHoldMs; it carries any float.
  float gateSensitivity = 0.5f;  // 0.10..0.95
  float gateHoldMs = 200;        // 0..1000
  bool flag10 = true;
  bool clickFilter = false;
  bool strongDenoise = false;
  ORVEL_NATIVE_RECORD(CaptureSettings, ORVEL_NATIVE_FIELD(enabled), ORVEL_NATIVE_FIELD(denoise),
                      ORVEL_NATIVE_FIELD(autoGain), ORVEL_NATIVE_FIELD(compressor),
                      ORVEL_NATIVE_FIELD(inputGain), ORVEL_NATIVE_FIELD(flag6),
                      ORVEL_NATIVE_FIELD(voiceGate), ORVEL_NATIVE_FIELD(gateSensitivity),
                      ORVEL_NATIVE_FIELD(gateHoldMs), ORVEL_NATIVE_FIELD(flag10),
                      ORVEL_NATIVE_FIELD(clickFilter), ORVEL_NATIVE_FIELD(strongDenoise))
};

struct CaptureState {
  bool installed = false;
  bool enabled = false;
  std::uint64_t initializes = 0;
  std::uint64_t frames = 0;
  std::uint64_t passed = 0;
  // 0 until a rate is known, so check it before dividing frames by it.
  std::int32_t rate = 0;
  std::int32_t channels = 0;
  std::uint64_t gated = 0;
  float inPeakDb = -120;
  float outPeakDb = -120;
  float inPeakHoldDb = -120;
  ORVEL_NATIVE_RECORD(CaptureState, ORVEL_NATIVE_FIELD(installed), ORVEL_NATIVE_FIELD(enabled),
                      ORVEL_NATIVE_FIELD(initializes), ORVEL_NATIVE_FIELD(frames),
                      ORVEL_NATIVE_FIELD(passed), ORVEL_NATIVE_FIELD(rate),
                      ORVEL_NATIVE_FIELD(channels), ORVEL_NATIVE_FIELD(gated),
                      ORVEL_NATIVE_FIELD(inPeakDb), ORVEL_NATIVE_FIELD(outPeakDb),
                      ORVEL_NATIVE_FIELD(inPeakHoldDb))
};

struct CaptureHealth {
  bool valid = false;
  std::uint64_t frames = 0;
  // With the last four frames being signal, none, none, none this is 3; a further frame with
  // signal brings it back to 0.
  std::uint64_t silentRun = 0;  // frames in a row without signal, up to the last one
  ORVEL_NATIVE_RECORD(CaptureHealth, ORVEL_NATIVE_FIELD(valid), ORVEL_NATIVE_FIELD(frames),
                      ORVEL_NATIVE_FIELD(silentRun))
};

// Shares many field names with CaptureState but has its own order and extra fields, so the two
// can't stand in for each other on the wire.
struct RenderState {
  bool installed = false;
  bool on = false;
  float headroomDb = 0;
  std::uint64_t spareCount = 0;
  std::uint64_t frames = 0;
  std::uint64_t passed = 0;
  std::int32_t rate = 0;
  std::int32_t channels = 0;
  std::uint64_t limited = 0;
  float peakInDb = -120;
  float peakOutDb = -120;
  ORVEL_NATIVE_RECORD(RenderState, ORVEL_NATIVE_FIELD(installed), ORVEL_NATIVE_FIELD(on),
                      ORVEL_NATIVE_FIELD(headroomDb), ORVEL_NATIVE_FIELD(spareCount),
                      ORVEL_NATIVE_FIELD(frames), ORVEL_NATIVE_FIELD(passed),
                      ORVEL_NATIVE_FIELD(rate), ORVEL_NATIVE_FIELD(channels),
                      ORVEL_NATIVE_FIELD(limited), ORVEL_NATIVE_FIELD(peakInDb),
                      ORVEL_NATIVE_FIELD(peakOutDb))
};

// The item of the duckWatchStart stream.
struct DuckEvent {
  bool ducked = false;
  std::uint32_t extra = 0;
  ORVEL_NATIVE_RECORD(DuckEvent, ORVEL_NATIVE_FIELD(ducked), ORVEL_NATIVE_FIELD(extra))
};

// --- push-to-talk --------------------------------------------------------------------------

struct PttKeyCode {
  // For example, 0x20 is the space bar.
  std::uint16_t code = 0;  // a Windows virtual-key code
  ORVEL_NATIVE_RECORD(PttKeyCode, ORVEL_NATIVE_FIELD(code))
};
// An empty record: the variant index alone carries the meaning. In PttKey the indexes are 0 for
// PttKeyCode, then 1, 2 and 3 for this one, PttX1 and PttX2, so reordering the alternatives
// changes what a sent key means.
struct PttMiddle {
  ORVEL_NATIVE_RECORD(PttMiddle)
};
struct PttX1 {
  ORVEL_NATIVE_RECORD(PttX1)
};
struct PttX2 {
  ORVEL_NATIVE_RECORD(PttX2)
};
using PttKey = std::variant<PttKeyCode, PttMiddle, PttX1, PttX2>;

// Modifiers are kept apart from the key. Ctrl+Shift+M is a PttKeyCode of 0x4D with ctrl and shift
// true and alt false.
struct PttShortcut {
  // A default variant holds its first alternative, so an unset key is a PttKeyCode with code 0.
  PttKey key;
  bool ctrl = false;
  bool shift = false;
  bool alt = false;
  ORVEL_NATIVE_RECORD(PttShortcut, ORVEL_NATIVE_FIELD(key), ORVEL_NATIVE_FIELD(ctrl),
                      ORVEL_NATIVE_FIELD(shift), ORVEL_NATIVE_FIELD(alt))
};

struct PttBinding {
  std::uint8_t action = 0;  // 0 mute, 1 deafen, 2 leave
  PttShortcut shortcut;
  ORVEL_NATIVE_RECORD(PttBinding, ORVEL_NATIVE_FIELD(action), ORVEL_NATIVE_FIELD(shortcut))
};

struct PttReady {
  ORVEL_NATIVE_RECORD(PttReady)
};
// Arrives as an ordinary stream item, so by itself it doesn't close the stream; that takes
// Delivery::end.
struct PttFailed {
  std::string message;
  ORVEL_NATIVE_RECORD(PttFailed, ORVEL_NATIVE_FIELD(message))
};
// One record serves both edges: true for pressed, false for released.
struct PttHeld {
  bool down = false;
  ORVEL_NATIVE_RECORD(PttHeld, ORVEL_NATIVE_FIELD(down))
};
struct PttShortcutPressed {
  // Only the action number is sent, so two bindings with the same action can't be told apart here.
  std::uint8_t action = 0;
  ORVEL_NATIVE_RECORD(PttShortcutPressed, ORVEL_NATIVE_FIELD(action))
};
using PttEvent = std::variant<PttReady, PttFailed, PttHeld, PttShortcutPressed>;

// --- voice notes ---------------------------------------------------------------------------

struct DecodedVoiceNote {
  // Includes the WAV header, so its size isn't the size of the samples.
  Bytes audio;  // a whole WAV file
  // 32 bits of milliseconds reach about 49 days.
  std::uint32_t durationMs = 0;
  Bytes waveform;
  ORVEL_NATIVE_RECORD(DecodedVoiceNote, ORVEL_NATIVE_FIELD(audio), ORVEL_NATIVE_FIELD(durationMs),
                      ORVEL_NATIVE_FIELD(waveform))
};

struct NoteLevelEvent {
  float db = -120;
  ORVEL_NATIVE_RECORD(NoteLevelEvent, ORVEL_NATIVE_FIELD(db))
};
// voiceNoteFinish returns no value; the finished recording comes as this item of the
// voiceNoteStart stream. Printing it shows only the sizes of ogg and waveform.
struct NoteDoneEvent {
  Bytes ogg;
  std::uint32_t durationMs = 0;
  Bytes waveform;
  ORVEL_NATIVE_RECORD(NoteDoneEvent, ORVEL_NATIVE_FIELD(ogg), ORVEL_NATIVE_FIELD(durationMs),
                      ORVEL_NATIVE_FIELD(waveform))
};
// Has index 2 in VoiceNoteEvent, after the level and done events.
struct NoteFailedEvent {
  std::string message;
  ORVEL_NATIVE_RECORD(NoteFailedEvent, ORVEL_NATIVE_FIELD(message))
};
using VoiceNoteEvent = std::variant<NoteLevelEvent, NoteDoneEvent, NoteFailedEvent>;

}  // namespace orvel::native
