/*
 * Reads and edits an SDP text section by section. Each entry point first splits the text into
 * lists of lines, where index 0 is the session part and the m= sections start at 1, which is why
 * the loops begin there. The readers build maps keyed by mid or ssrc from the attributes found.
 * The editors change the lists in place and write the text back only when something changed, so
 * otherwise the caller's string stays as it was. No state is kept between calls.
 */
#include "rtc/sdp_tracks.hpp"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <sstream>
#include <vector>

namespace orvel::rtc {
namespace {

// The description as sections of lines: the session part first, then one per m= line.
std::vector<std::vector<std::string>> sectionsOf(const std::string& sdp) {
  // Starting with one empty section keeps `out.back()` valid and index 0 the session part, even
  // for empty text or text that opens with an m= line.
  std::vector<std::vector<std::string>> out(1);
  std::istringstream in(sdp);
  std::string line;
  while (std::getline(in, line)) {
    // The carriage return must go, or whole-line comparisons such as `l == "a=inactive"` would
    // fail.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    // The section opens before the line is stored, so its m= line is always `front()`, which
    // addRepairFormats relies on.
    if (line.starts_with("m=")) out.emplace_back();
    out.back().push_back(line);
  }
  return out;
}

// Every line gets CRLF, whatever ending it came with; blank lines were dropped in the split.
std::string joined(const std::vector<std::vector<std::string>>& sections) {
  std::string out;
  for (const auto& s : sections) {
    for (const auto& l : s) out += l + "\r\n";
  }
  return out;
}

}  // namespace

// Edits the first section with a line for `ssrc` and stops there.
bool declareTrackId(std::string& sdp, std::uint32_t ssrc, const std::string& stream,
                    const std::string& track) {
  auto sections = sectionsOf(sdp);
  // The trailing space keeps ssrc 12 from matching a line for ssrc 123.
  const std::string ssrcTag = "a=ssrc:" + std::to_string(ssrc) + " ";
  for (std::size_t i = 1; i < sections.size(); ++i) {
    auto& lines = sections[i];
    bool sends = false;
    for (const auto& l : lines) sends = sends || l.starts_with(ssrcTag);
    if (!sends) continue;
    std::vector<std::string> kept;
    // Stands for "no mid line"; the clamp at the insertion then puts the a=msid line at the end.
    std::size_t midAt = lines.size();
    for (const auto& l : lines) {
      if (l.starts_with("a=msid:")) continue;
      // The msid attribute goes from every ssrc of the section; only `ssrc` gets a new one below.
      if (l.starts_with("a=ssrc:") && l.find(" msid:") != std::string::npos) continue;
      kept.push_back(l);
      // Counted in `kept`, after the push, so it is the index just behind the mid line even when
      // earlier lines were dropped.
      if (l.starts_with("a=mid:")) midAt = kept.size();
    }
    const std::string msid = stream + " " + track;
    kept.insert(kept.begin() + static_cast<std::ptrdiff_t>(std::min(midAt, kept.size())),
                "a=msid:" + msid);
    // The ssrc's attribute right after its cname.
    for (std::size_t k = 0; k < kept.size(); ++k) {
      // Without a cname line for this ssrc, only the a=msid line is written.
      if (kept[k].starts_with(ssrcTag + "cname:")) {
        kept.insert(kept.begin() + static_cast<std::ptrdiff_t>(k + 1), ssrcTag + "msid:" + msid);
        break;
      }
    }
    lines = std::move(kept);
    sdp = joined(sections);
    return true;
  }
  return false;
}

std::map<std::string, std::string> sectionTrackIds(const std::string& sdp) {
  std::map<std::string, std::string> out;
  auto sections = sectionsOf(sdp);
  for (std::size_t i = 1; i < sections.size(); ++i) {
    std::string mid;
    std::string msid;
    std::string msidOfSsrc;
    // SDP takes a section without a direction attribute as sendrecv, so it sends unless a line
    // says otherwise.
    bool sends = true;
    for (const auto& l : sections[i]) {
      if (l.starts_with("a=mid:")) mid = l.substr(6);
      if (l.starts_with("a=msid:")) msid = l.substr(7);
      // An ssrc's msid stands in for a section without its own line.
      if (l.starts_with("a=ssrc:") && msidOfSsrc.empty()) {
        if (const auto at = l.find(" msid:"); at != std::string::npos) msidOfSsrc = l.substr(at + 6);
      }
      if (l == "a=inactive" || l == "a=recvonly") sends = false;
    }
    // Decided after the loop, since the section's own a=msid line may come after its ssrc lines.
    if (msid.empty()) msid = msidOfSsrc;
    if (mid.empty() || msid.empty() || !sends) continue;
    const auto space = msid.find(' ');
    const std::string stream = msid.substr(0, space);
    const std::string track = space == std::string::npos ? "" : msid.substr(space + 1);
    const auto bar = stream.find('|');
    // "PA_1|TR_2 x" yields "TR_2", while "s t" yields "t". With neither bar nor space the id is
    // empty, but the mid is still entered.
    out[mid] = bar != std::string::npos ? stream.substr(bar + 1) : track;
  }
  return out;
}

std::map<std::uint32_t, std::string> sectionSsrcs(const std::string& sdp) {
  std::map<std::uint32_t, std::string> out;
  auto sections = sectionsOf(sdp);
  for (std::size_t i = 1; i < sections.size(); ++i) {
    std::string mid;
    // Collected first and entered once the section is read, because the mid line may follow the
    // ssrc lines. Several lines for one ssrc collapse in the map.
    std::vector<std::uint32_t> ssrcs;
    for (const auto& l : sections[i]) {
      if (l.starts_with("a=mid:")) mid = l.substr(6);
      if (l.starts_with("a=ssrc:"))
        ssrcs.push_back(static_cast<std::uint32_t>(std::strtoul(l.c_str() + 7, nullptr, 10)));
    }
    if (mid.empty()) continue;
    for (auto ssrc : ssrcs) out[ssrc] = mid;
  }
  return out;
}

// Running it again adds nothing for a format already served, as its apt line then counts it as
// repaired.
void addRepairFormats(std::string& sdp) {
  auto sections = sectionsOf(sdp);
  // The formats of a section are the words after the profile on its m= line.
  auto formatsOf = [](const std::string& mline) {
    std::vector<std::string> out;
    std::istringstream words(mline);
    std::string w;
    // "m=video 9 UDP/TLS/RTP/SAVPF 96 97" yields "96" and "97".
    for (int i = 0; words >> w; ++i)
      if (i >= 3) out.push_back(w);
    return out;
  };
  std::set<int> used;
  // A format that is no number, as in a data channel section, counts as 0, which is below the
  // range handed out.
  for (std::size_t i = 1; i < sections.size(); ++i)
    for (const auto& f : formatsOf(sections[i].front())) used.insert(std::atoi(f.c_str()));
  // 96 to 127 is RTP's dynamic payload type range.
  int next = 96;
  auto freeType = [&]() -> int {
    while (next <= 127 && used.contains(next)) ++next;
    if (next > 127) return -1;
    used.insert(next);
    return next;
  };
  bool changed = false;
  for (std::size_t i = 1; i < sections.size(); ++i) {
    auto& lines = sections[i];
    if (!lines.front().starts_with("m=video ")) continue;
    if (std::find(lines.begin(), lines.end(), "a=recvonly") == lines.end()) continue;
    std::set<std::string> media, repaired;
    // Index 0 is the m= line, so 0 doubles as "no format line found".
    std::size_t lastFormatLine = 0;
    for (std::size_t k = 0; k < lines.size(); ++k) {
      const auto& l = lines[k];
      if (l.starts_with("a=rtpmap:") || l.starts_with("a=fmtp:") || l.starts_with("a=rtcp-fb:"))
        lastFormatLine = k;
      if (l.starts_with("a=rtpmap:")) {
        const auto space = l.find(' ');
        const auto pt = l.substr(9, space - 9);
        const auto name = l.substr(space + 1);
        if (!name.starts_with("rtx/") && !name.starts_with("red/") && !name.starts_with("ulpfec/"))
          media.insert(pt);
      }
      if (l.starts_with("a=fmtp:")) {
        if (const auto at = l.find("apt="); at != std::string::npos)
          repaired.insert(l.substr(at + 4, l.find_first_of("; ", at) - at - 4));
      }
    }
    std::vector<std::string> added;
    // The loop runs over a copy of the formats, so appending to the m= line inside it is harmless.
    for (const auto& pt : formatsOf(lines.front())) {
      if (!media.contains(pt) || repaired.contains(pt)) continue;
      const int rtx = freeType();
      // Once the types run out the remaining formats go without repair, but those already added
      // are still written.
      if (rtx < 0) break;
      lines.front() += " " + std::to_string(rtx);
      added.push_back("a=rtpmap:" + std::to_string(rtx) + " rtx/90000");
      added.push_back("a=fmtp:" + std::to_string(rtx) + " apt=" + pt);
    }
    if (added.empty()) continue;
    const auto at = lastFormatLine == 0 ? lines.size() : lastFormatLine + 1;
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), added.begin(), added.end());
    changed = true;
  }
  if (changed) sdp = joined(sections);
}

}  // namespace orvel::rtc
