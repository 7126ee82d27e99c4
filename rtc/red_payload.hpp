#pragma once

// Redundant audio payloads (RFC 2198): each packet carries the previous packet's encoded frame
// besides its own, so one lost packet costs no sound.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace orvel::rtc {

// The payload of a redundant packet: the previous frame (when it fits: an RTP time offset under
// 2^14 and at most 1023 bytes) in front of the primary one, both of payload type `pt`.
std::vector<std::uint8_t> redPayload(std::uint8_t pt, std::span<const std::uint8_t> primary,
                                      std::span<const std::uint8_t> previous,
                                      std::uint32_t ts_offset);

struct RedBlock {
  std::uint8_t pt = 0;
  std::uint32_t ts_offset = 0;  // 0 for the primary block
  std::vector<std::uint8_t> data;
};

// The blocks of a redundant payload, oldest first, the primary last; nothing when it is malformed.
std::optional<std::vector<RedBlock>> readRedPayload(std::span<const std::uint8_t> payload);

}  // namespace orvel::rtc

namespace orvel::rtc {

// Session descriptions: the engine neither offers redundant audio nor expects it in an answer,
// so it is added to the offer on the way out and taken out of the answer on the way in.

// The offer with redundant audio (`red_pt`, wrapping the section's first format) added in front
// of the formats of the section that sends `ssrc`; its mid, or nothing when no section sends it.
std::optional<std::string> addRedToOffer(std::string& sdp, std::uint32_t ssrc,
                                            std::uint8_t red_pt);

// The engine names redundant audio in its own receive sections without saying what it wraps:
// each such format gets the fmtp that says it wraps the section's first other format.
void completeRedFormats(std::string& sdp);

// The far end's offer of redundant audio: its payload type by the mid of each section.
std::map<std::string, std::uint8_t> redInOffer(const std::string& sdp);
// Accepts those offers in our answer, the redundant format after the one it wraps.
void addRedToAnswer(std::string& sdp, const std::map<std::string, std::uint8_t>& red);

// Takes redundant audio out of the answer's sections we send on; the mids of those that
// accepted it. Sections the far end sends on keep it: the engine offered it there.
std::vector<std::string> takeRedFromAnswer(std::string& sdp);

}  // namespace orvel::rtc
