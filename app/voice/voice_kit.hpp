#pragma once

// The voice dependencies that start-up gathers once and hands to every voice session, and the
// seam of the microphone setup check.

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "settings/windows_change.hpp"
#include "settings/windows_change_undo.hpp"
#include "sound/cue.hpp"

namespace orvel {
// The native library's hooks; defined with the rest of the native faces.
struct PttHook;
struct AudioChain;
}  // namespace orvel

namespace orvel::voice {

// Given a query of whether the call is deafened; the output plays the cues it is given.
using CuePlayerFactory =
    std::function<std::unique_ptr<sound::CueOutput>(std::function<bool()> deafened)>;

struct VoiceKit {
  bool inAppWatch = false;
  std::shared_ptr<PttHook> pttHook;
  std::shared_ptr<AudioChain> captureChain;
  std::shared_ptr<AudioChain> renderChain;
  bool voiceStats = false;  // the media transport's statistics
  bool audioWatch = false;
  bool nativeHealth = false;                   // the native audio-health access exists
  std::shared_ptr<HealthAccess> healthAccess;  // the native audio-health access, or none
  CuePlayerFactory cuePlayerFactory;           // none: no cue plays
};

// The microphone setup check as the controller sees it; its probing lives behind this.
class SetupCheck {
 public:
  struct Deps {
    std::function<void()> done;  // once, when the check closes
    std::shared_ptr<HealthAccess> healthAccess;
    std::function<void(WindowsChange)> recordChange;  // a microphone fix made in the system
    // ("picked" or "heard nothing", the text, a line per microphone heard)
    std::function<void(std::string kind, std::string text, std::vector<std::string> lines)> report;
    std::function<void(std::optional<std::string> deviceId)> chooseInput;  // none: system default
  };

  virtual ~SetupCheck() = default;
  // Not awaited by the controller; each step is skipped once the check was closed.
  virtual QCoro::Task<> start() = 0;
  // Ends a closed check.
  virtual void dispose() = 0;
};

using SetupCheckFactory = std::function<std::shared_ptr<SetupCheck>(SetupCheck::Deps)>;

}  // namespace orvel::voice
