/*
 * Builds and reads redundant audio payloads, and edits session descriptions so that both sides
 * agree on using them. The payload half is symmetric: redPayload writes the block headers that
 * readRedPayload parses. The description half splits the text into lines, finds the media sections
 * as index ranges, edits the lines and joins them again with CRLF endings. Inserting lines makes
 * the ranges behind the insertion stale, so the editing functions stop after one insertion or work
 * from the last section back. Sections are matched between offer and answer by their mid.
 */
#include "rtc/red_payload.hpp"

#include <algorithm>
#include <cstdlib>

namespace orvel::rtc {
namespace {

// The largest values that the 14-bit offset and 10-bit length fields of a block header can hold,
// 16383 and 1023.
constexpr std::uint32_t kMaxOffset = (1u << 14) - 1;
constexpr std::size_t kMaxBlock = (1u << 10) - 1;

}  // namespace

std::vector<std::uint8_t> redPayload(std::uint8_t pt, std::span<const std::uint8_t> primary,
                                      std::span<const std::uint8_t> previous,
                                      std::uint32_t ts_offset) {
  std::vector<std::uint8_t> out;
  // When one of these conditions fails the previous frame is left out and the packet becomes a
  // one-byte header followed by the primary frame, which readRedPayload still accepts.
  const bool redundant =
      !previous.empty() && previous.size() <= kMaxBlock && ts_offset > 0 && ts_offset <= kMaxOffset;
  // Five extra bytes are the four-byte header of the redundant block and the one-byte header of
  // the primary.
  out.reserve(primary.size() + (redundant ? previous.size() + 5 : 1));
  if (redundant) {
    // F=1, block PT, 14-bit time offset, 10-bit length.
    out.push_back(static_cast<std::uint8_t>(0x80 | (pt & 0x7f)));
    // The offset and length straddle the next three bytes. An offset of 960 with 300 bytes of data
    // gives 960 >> 6 = 15, then (0 << 2) | 1 = 1, then 300 & 0xff = 44.
    out.push_back(static_cast<std::uint8_t>(ts_offset >> 6));
    out.push_back(static_cast<std::uint8_t>(((ts_offset & 0x3f) << 2) | (previous.size() >> 8)));
    out.push_back(static_cast<std::uint8_t>(previous.size() & 0xff));
  }
  // The clear top bit marks the last header. The primary's length is not written, since it is
  // whatever remains after the redundant data.
  out.push_back(static_cast<std::uint8_t>(pt & 0x7f));
  if (redundant) out.insert(out.end(), previous.begin(), previous.end());
  out.insert(out.end(), primary.begin(), primary.end());
  return out;
}

// Works in two passes because all headers come before all data: the first collects block headers
// and lengths, the second cuts the data in the same order. blocks ends up one longer than lengths,
// the extra one being the primary.
std::optional<std::vector<RedBlock>> readRedPayload(std::span<const std::uint8_t> payload) {
  std::vector<RedBlock> blocks;
  std::vector<std::size_t> lengths;
  std::size_t i = 0;
  for (;;) {
    // Reached on an empty payload, and also when the headers run out before one with a clear top
    // bit.
    if (i >= payload.size()) return std::nullopt;
    const auto first = payload[i];
    RedBlock b;
    b.pt = first & 0x7f;
    if (!(first & 0x80)) {
      ++i;
      blocks.push_back(std::move(b));
      break;
    }
    if (i + 4 > payload.size()) return std::nullopt;
    // Reverses the packing in redPayload: bytes 15, 1, 44 give 15 << 6 | 0 = 960 here and (1 << 8)
    // | 44 = 300 for the length below.
    b.ts_offset = (std::uint32_t{payload[i + 1]} << 6) | (payload[i + 2] >> 2);
    lengths.push_back((std::size_t{payload[i + 2] & 0x03u} << 8) | payload[i + 3]);
    i += 4;
    blocks.push_back(std::move(b));
  }
  for (std::size_t k = 0; k < lengths.size(); ++k) {
    // Must come before the assign, which would otherwise read beyond the span when a header claims
    // more data than arrived.
    if (i + lengths[k] > payload.size()) return std::nullopt;
    blocks[k].data.assign(payload.begin() + static_cast<std::ptrdiff_t>(i),
                          payload.begin() + static_cast<std::ptrdiff_t>(i + lengths[k]));
    i += lengths[k];
  }
  // The primary takes the rest and may be empty, which is not treated as malformed.
  blocks.back().data.assign(payload.begin() + static_cast<std::ptrdiff_t>(i), payload.end());
  return blocks;
}

}  // namespace orvel::rtc

namespace orvel::rtc {
namespace {

// The pieces of `text` between the `sep`s, empty ones kept unless `skipEmpty`.
std::vector<std::string> split(const std::string& text, char sep, bool skipEmpty) {
  // A separator at the very end yields no empty last piece, so "a\n\nb\n" gives "a", "" and "b".
  // That keeps joined from adding a blank line on each round trip.
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    auto end = text.find(sep, at);
    if (end == std::string::npos) end = text.size();
    if (end > at || !skipEmpty) out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

std::vector<std::string> linesOf(const std::string& sdp) {
  auto out = split(sdp, '\n', false);
  for (auto& line : out) {
    // Accepts both CRLF and bare LF input; joined writes CRLF in either case.
    if (!line.empty() && line.back() == '\r') line.pop_back();
  }
  return out;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\r\n";
  return out;
}

// [begin, end) line ranges of the media sections.
std::vector<std::pair<std::size_t, std::size_t>> sectionsOf(const std::vector<std::string>& lines) {
  // Lines before the first "m=" belong to no section. Each new section closes the one before it,
  // and the last keeps lines.size() as its end.
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].starts_with("m=")) continue;
    if (!out.empty()) out.back().second = i;
    out.emplace_back(i, lines.size());
  }
  return out;
}

std::vector<std::string> words(const std::string& line) {
  return split(line, ' ', true);
}

}  // namespace

namespace {

// An rtpmap's "<encoding>/<clock rate>..." of redundant audio; encoding names ignore case.
bool isRedFormat(const std::string& format) {
  // Setting bit 0x20 folds ASCII upper case to lower, so "RED/48000/2" matches. The size test
  // protects the indexing and also demands something after the slash.
  return format.size() > 4 && (format[0] | 0x20) == 'r' && (format[1] | 0x20) == 'e' &&
         (format[2] | 0x20) == 'd' && format[3] == '/';
}

std::string midOf(const std::vector<std::string>& lines, std::size_t begin, std::size_t end) {
  for (auto i = begin; i < end; ++i) {
    if (lines[i].starts_with("a=mid:")) return lines[i].substr(6);
  }
  return {};
}

// Adds `red_pt` to the section's formats (in front, or right after it), wrapping its first one.
bool addRed(std::vector<std::string>& lines, std::size_t begin, std::size_t end,
            std::uint8_t red_pt, bool front) {
  // The words are media, port, protocol and then the formats, so index 3 is the first format and
  // fewer than four words means there is nothing to wrap. With red_pt 63, formats "111 0" become
  // "63 111 0" in front or "111 63 0" otherwise. This adds two lines, so ranges computed earlier
  // are stale from the insertion point on.
  auto m = words(lines[begin]);
  if (m.size() < 4) return false;
  const auto wrapped = m[3];
  const auto red = std::to_string(red_pt);
  m.insert(m.begin() + (front ? 3 : 4), red);
  std::string line;
  for (const auto& w : m) line += (line.empty() ? "" : " ") + w;
  lines[begin] = line;
  // After the wrapped format's own rtpmap, or at the section's end.
  auto at = end;
  for (auto i = begin; i < end; ++i) {
    // The trailing space keeps format 11 from matching the rtpmap of 111.
    if (lines[i].starts_with("a=rtpmap:" + wrapped + " ")) at = i + 1;
  }
  // Two channels like the wrapped format: the far end reads them as one codec.
  lines.insert(
      lines.begin() + static_cast<std::ptrdiff_t>(at),
      {"a=rtpmap:" + red + " red/48000/2", "a=fmtp:" + red + " " + wrapped + "/" + wrapped});
  return true;
}

}  // namespace

// The text is rewritten only on success; whenever nothing is returned, sdp is left as it was. A
// matching section without a mid line returns an empty string, which differs from no result.
std::optional<std::string> addRedToOffer(std::string& sdp, std::uint32_t ssrc,
                                            std::uint8_t red_pt) {
  auto lines = linesOf(sdp);
  // The closing space stops SSRC 12 from matching a line for 123.
  const auto ssrcLine = "a=ssrc:" + std::to_string(ssrc) + " ";
  for (auto [begin, end] : sectionsOf(lines)) {
    const bool sends = std::any_of(lines.begin() + static_cast<std::ptrdiff_t>(begin),
                                   lines.begin() + static_cast<std::ptrdiff_t>(end),
                                   [&](const auto& l) { return l.starts_with(ssrcLine); });
    if (!sends || !lines[begin].starts_with("m=audio ")) continue;
    const auto mid = midOf(lines, begin, end);
    if (!addRed(lines, begin, end, red_pt, true)) return std::nullopt;
    sdp = joined(lines);
    return mid;
  }
  return std::nullopt;
}

void completeRedFormats(std::string& sdp) {
  auto lines = linesOf(sdp);
  auto sections = sectionsOf(lines);
  // Going backwards matters because each insertion shifts the later lines by one.
  for (auto it = sections.rbegin(); it != sections.rend(); ++it) {
    auto [begin, end] = *it;
    if (!lines[begin].starts_with("m=audio ")) continue;
    std::string red;
    std::size_t at = end;
    for (auto i = begin; i < end; ++i) {
      const auto w = words(lines[i]);
      if (lines[i].starts_with("a=rtpmap:") && w.size() == 2 && isRedFormat(w[1])) {
        // Nine is the length of "a=rtpmap:", which leaves the payload type as text. With several
        // such formats in a section the last one counts.
        red = w[0].substr(9);
        at = i + 1;
      }
    }
    if (red.empty()) continue;
    const bool described = std::any_of(
        lines.begin() + static_cast<std::ptrdiff_t>(begin),
        lines.begin() + static_cast<std::ptrdiff_t>(end),
        [&](const auto& l) { return l.starts_with("a=fmtp:" + red + " "); });
    const auto m = words(lines[begin]);
    // Formats start at the fourth word; the min keeps the start inside a shorter line. A section
    // listing no other format has nothing to wrap and is skipped, as is one whose fmtp already
    // exists.
    const auto wrapped = std::find_if(m.begin() + std::min<std::size_t>(3, m.size()), m.end(),
                                      [&](const auto& f) { return f != red; });
    if (described || wrapped == m.end()) continue;
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at),
                 "a=fmtp:" + red + " " + *wrapped + "/" + *wrapped);
  }
  sdp = joined(lines);
}

std::map<std::string, std::uint8_t> redInOffer(const std::string& sdp) {
  const auto lines = linesOf(sdp);
  std::map<std::string, std::uint8_t> out;
  for (auto [begin, end] : sectionsOf(lines)) {
    if (!lines[begin].starts_with("m=audio ")) continue;
    for (auto i = begin; i < end; ++i) {
      const auto w = words(lines[i]);
      if (!lines[i].starts_with("a=rtpmap:") || w.size() != 2 || !isRedFormat(w[1]))
        continue;
      const auto pt = std::atoi(w[0].c_str() + 9);
      // Zero is refused too, being what atoi answers for text that is no number. Sections without
      // a mid share the empty key, where the later one wins.
      if (pt > 0 && pt < 128) out[midOf(lines, begin, end)] = static_cast<std::uint8_t>(pt);
    }
  }
  return out;
}

void addRedToAnswer(std::string& sdp, const std::map<std::string, std::uint8_t>& red) {
  // Returns before the text is split, so a description that needs no change keeps its line
  // endings.
  if (red.empty()) return;
  auto lines = linesOf(sdp);
  auto sections = sectionsOf(lines);
  // From the last section back: the insertions do not move the ones still to come.
  for (auto it = sections.rbegin(); it != sections.rend(); ++it) {
    auto [begin, end] = *it;
    if (!lines[begin].starts_with("m=audio ")) continue;
    // Looks up the answer's mid among those collected by redInOffer, so only sections where the
    // far end offered the format get it.
    auto found = red.find(midOf(lines, begin, end));
    // The engine reads the first format as the codec of the section, and unwraps the other.
    if (found != red.end()) addRed(lines, begin, end, found->second, false);
  }
  sdp = joined(lines);
}

std::vector<std::string> takeRedFromAnswer(std::string& sdp) {
  auto lines = linesOf(sdp);
  std::vector<std::string> mids;
  // Lines are only marked here and removed at the end, so the section ranges and this vector's
  // indices stay valid throughout the loop.
  std::vector<bool> drop(lines.size(), false);
  for (auto [begin, end] : sectionsOf(lines)) {
    std::string red, mid;
    bool farEndSends = false;
    for (auto i = begin; i < end; ++i) {
      const auto w = words(lines[i]);
      if (lines[i].starts_with("a=rtpmap:") && w.size() == 2 && isRedFormat(w[1]))
        red = w[0].substr(9);
      if (lines[i].starts_with("a=mid:")) mid = lines[i].substr(6);
      if (lines[i] == "a=sendonly" || lines[i] == "a=inactive") farEndSends = true;
    }
    // A section we only receive on offered redundancy through the engine itself, which unwraps it.
    if (red.empty() || farEndSends) continue;
    mids.push_back(mid);
    for (auto i = begin + 1; i < end; ++i) {
      for (const char* kind : {"a=rtpmap:", "a=fmtp:", "a=rtcp-fb:"}) {
        if (lines[i].starts_with(std::string(kind) + red + " ")) drop[i] = true;
      }
    }
    auto m = words(lines[begin]);
    std::string line;
    for (std::size_t k = 0; k < m.size(); ++k) {
      // Only words from the fourth on are formats; a port that happened to equal the payload type
      // must stay.
      if (k >= 3 && m[k] == red) continue;
      line += (line.empty() ? "" : " ") + m[k];
    }
    lines[begin] = line;
  }
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!drop[i]) kept.push_back(lines[i]);
  }
  sdp = joined(kept);
  return mids;
}

}  // namespace orvel::rtc
