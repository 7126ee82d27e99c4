#pragma once

// The app's audio endpoints on the sound server: sources are capture endpoints (monitors of sinks
// left out), sinks are playback endpoints with their sink inputs as sessions. Ids are the
// server's names.

#include <optional>
#include <string>
#include <vector>

#include "native/native_types.hpp"

namespace orvel::native {

std::optional<std::string> defaultInput();
std::optional<std::string> defaultOutput();
std::vector<EndpointState> captureEndpoints();
EndpointState endpointState(const std::string& id, bool capture);
void endpointSetMute(const std::string& id, bool mute);
void endpointSetVolume(const std::string& id, float volume);
std::vector<AudioEndpointSnapshot> audioSessionsSnapshot();

}  // namespace orvel::native
