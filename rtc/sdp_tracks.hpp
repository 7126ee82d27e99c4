#pragma once

// The track ids of our offer's sections. The room server binds a publication to the section whose
// msid names the id the publish request declared; the engine makes up ids of its own, so the
// sections that send our tracks are relabelled on the way out.

#include <cstdint>
#include <map>
#include <string>

namespace orvel::rtc {

// Gives the section that sends `ssrc` the msid "<stream> <track>" (its a=msid line and the
// ssrc's msid attribute), replacing what the engine wrote; false when no section sends it.
bool declareTrackId(std::string& sdp, std::uint32_t ssrc, const std::string& stream,
                    const std::string& track);

// mid -> msid track id of each section that sends; the server names streams "<participant>|<track sid>",
// and then the track sid after the bar is taken.
std::map<std::string, std::string> sectionTrackIds(const std::string& sdp);

}  // namespace orvel::rtc
