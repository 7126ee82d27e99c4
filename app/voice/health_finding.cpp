/*
 * Maps each finding to its log name, button label, undo flag and sentence. The functions are pure
 * lookups that share nothing but the enum, so a new finding has to be entered in each of them
 * separately. The switches without a default let a compiler warn about an enumerator left out; the
 * returns behind them serve values outside the enum.
 */
#include "app/voice/health_finding.hpp"

namespace orvel::voice {

std::string_view findingName(HealthFinding finding) {
  switch (finding) {
    case HealthFinding::micMuted:
      return "micMuted";
    case HealthFinding::micVolumeZero:
      return "micVolumeZero";
    case HealthFinding::micBlocked:
      return "micBlocked";
    case HealthFinding::micNoAudio:
      return "micNoAudio";
    case HealthFinding::micSilent:
      return "micSilent";
    case HealthFinding::speakerMuted:
      return "speakerMuted";
    case HealthFinding::speakerVolumeZero:
      return "speakerVolumeZero";
    case HealthFinding::handsFree:
      return "handsFree";
    case HealthFinding::duck:
      return "duck";
    case HealthFinding::gameCut:
      return "gameCut";
  }
  return "";
}

// A new finding counts as a device finding until it is named here.
bool isConflict(HealthFinding finding) {
  return finding == HealthFinding::handsFree || finding == HealthFinding::duck ||
         finding == HealthFinding::gameCut;
}

// Muted and zero-volume findings share a label for microphone and speaker, so the label alone does
// not tell which finding is meant. micSilent and handsFree have no button; their sentences have to
// say enough by themselves.
std::optional<std::string> fixLabel(HealthFinding finding) {
  switch (finding) {
    case HealthFinding::micMuted:
    case HealthFinding::speakerMuted:
      return "Unmute";
    case HealthFinding::micVolumeZero:
    case HealthFinding::speakerVolumeZero:
      return "Turn up";
    case HealthFinding::micBlocked:
      return "Open the system settings";
    case HealthFinding::micNoAudio:
      return "Sound settings";
    case HealthFinding::duck:
      return "Stop that";
    case HealthFinding::gameCut:
      return "Restart Orvel";
    case HealthFinding::micSilent:
    case HealthFinding::handsFree:
      return std::nullopt;
  }
  return std::nullopt;
}

// Narrower than having a label: micBlocked, micNoAudio and gameCut offer a button yet nothing to
// undo. The default makes a new finding not undoable until it is listed, and no compiler warning
// points that out.
bool fixCanBeUndone(HealthFinding finding) {
  switch (finding) {
    case HealthFinding::micMuted:
    case HealthFinding::micVolumeZero:
    case HealthFinding::speakerMuted:
    case HealthFinding::speakerVolumeZero:
    case HealthFinding::duck:
      return true;
    default:
      return false;
  }
}

// The plain words are put in before the switch, so the sentences can join the names without
// checking them. The game has no such substitute: a gameCut needs subjects.game filled in.
// micBlocked names the system switch and not the device, while handsFree and duck use no subject.
std::string findingText(HealthFinding finding, const FindingSubjects& subjects) {
  const std::string mic = subjects.mic.empty() ? "your microphone" : subjects.mic;
  const std::string speaker = subjects.speaker.empty() ? "your speaker" : subjects.speaker;
  const std::string toggle = subjects.toggle.empty() ? "Microphone access" : subjects.toggle;
  switch (finding) {
    case HealthFinding::micMuted:
      return "The system has " + mic + " muted.";
    case HealthFinding::micVolumeZero:
      return "The system has " + mic + " at 0 %.";
    case HealthFinding::micBlocked:
      return "The system is blocking Orvel from your microphone (" + toggle + ").";
    case HealthFinding::micNoAudio:
      return "Orvel gets no sound from " + mic + ". Another program may have taken it over.";
    case HealthFinding::micSilent:
      return "Orvel hears only silence from " + mic + ". Check its mute switch or cable.";
    case HealthFinding::speakerMuted:
      return "The system has " + speaker + " muted. You won't hear friends.";
    case HealthFinding::speakerVolumeZero:
      return "The system has " + speaker + " at 0 %. You won't hear friends.";
    case HealthFinding::handsFree:
      return "Your headset is in call mode while Orvel uses its mic: game sound gets worse.";
    case HealthFinding::duck:
      return "The system turns other sounds down during calls.";
    case HealthFinding::gameCut:
      return subjects.game + "'s sound was cut by the system during the call.";
  }
  return "";
}

}  // namespace orvel::voice
