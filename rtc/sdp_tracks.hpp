#pragma once

// Our offer's sections as the server needs them. The room server binds a publication to the
// section whose msid names the id the publish request declared; the engine makes up ids of its
// own, so the sections that send our tracks are relabelled on the way out. And what we receive
// on gets the repair formats the engine leaves out.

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

// ssrc -> mid of the streams each section's a=ssrc lines name.
std::map<std::uint32_t, std::string> sectionSsrcs(const std::string& sdp);

// Gives every video format of the sections we only receive on a retransmission format of its
// own (a payload type no section uses yet): the engine offers one for a section's first format
// alone, and a far end that sends another codec then has no way to repair it.
void addRepairFormats(std::string& sdp);

}  // namespace orvel::rtc
