/*
 * Finds a picture's size by stepping through the leading bits of AV1 headers. firstObu picks the
 * sequence header and the frame out of an access unit, parseFields turns the sequence header into
 * flags and field widths, and av1FrameSize uses those to walk the frame header to an explicit
 * size, or gives the sequence's maximum when the frame does not override it. The fields carry no
 * markers of their own, so each has to be consumed in its exact order and width: one wrong skip
 * shifts everything after it.
 */
#include "media/av1_size.hpp"

namespace orvel::media {
namespace {

// Most significant bit first; a read past the end fails and keeps failing.
class BitReader {
 public:
  explicit BitReader(ByteView bytes) : bytes_(bytes) {}

  // Takes n up to 32, since the value is cut to 32 bits at the end. Zero bits succeed and give 0,
  // which callers use for fields of zero length. On failure `out` keeps its old value, though the
  // bits up to the end are consumed.
  bool read(unsigned n, std::uint32_t& out) {
    std::uint64_t value = 0;
    for (unsigned i = 0; i < n; ++i) {
      if (pos_ >= bytes_.size() * 8) return false;
      // At pos_ = 10 this is byte 1 shifted right by 7 - 2 = 5, its third bit from the top.
      const unsigned bit = (bytes_[pos_ / 8] >> (7 - pos_ % 8)) & 1;
      value = (value << 1) | bit;
      ++pos_;
    }
    out = static_cast<std::uint32_t>(value);
    return true;
  }
  bool flag(bool& out) {
    std::uint32_t v = 0;
    if (!read(1, v)) return false;
    out = v != 0;
    return true;
  }
  // Goes in pieces because read() takes 32 bits at most: 65 bits are read as 32, 32 and 1.
  bool skip(unsigned n) {
    std::uint32_t ignored = 0;
    while (n > 32) {
      if (!read(32, ignored)) return false;
      n -= 32;
    }
    return read(n, ignored);
  }
  // A variable-length number is k zeros, a one, then k more bits, so 00101 is five bits long with
  // k = 2. A run of 32 zeros is refused.
  bool skipUvlc() {
    unsigned zeros = 0;
    for (;;) {
      bool done = false;
      if (!flag(done)) return false;
      if (done) break;
      if (++zeros >= 32) return false;
    }
    return skip(zeros);
  }

 private:
  ByteView bytes_;
  std::size_t pos_ = 0;
};

// Reads everything of sequence_header_obu up to order_hint_bits_minus_1 into `s`.
bool parseFields(BitReader& r, Av1SequenceHeader& s) {
  std::uint32_t v = 0;
  bool f = false;
  if (!r.skip(3) || !r.skip(1) || !r.flag(s.reduced_still_picture_header)) return false;
  if (s.reduced_still_picture_header) {
    if (!r.skip(5)) return false;
  } else {
    bool timing = false;
    if (!r.flag(timing)) return false;
    std::uint32_t bufferDelayLength = 0;
    if (timing) {
      if (!r.skip(64) || !r.flag(s.equal_picture_interval)) return false;
      if (s.equal_picture_interval && !r.skipUvlc()) return false;
      if (!r.flag(s.decoder_model_info_present)) return false;
      if (s.decoder_model_info_present) {
        if (!r.read(5, v)) return false;
        bufferDelayLength = v + 1;
        if (!r.skip(32) || !r.skip(5) || !r.read(5, v)) return false;
        s.frame_presentation_time_length = v + 1;
      }
    }
    bool displayDelay = false;
    std::uint32_t points = 0;
    if (!r.flag(displayDelay) || !r.read(5, points)) return false;
    // The stored count is one less than the number of operating points, so the loop runs at least
    // once and at most 32 times.
    for (std::uint32_t i = 0; i <= points; ++i) {
      std::uint32_t level = 0;
      if (!r.skip(12) || !r.read(5, level)) return false;
      // The tier bit exists only for levels above 7.
      if (level > 7 && !r.skip(1)) return false;
      if (s.decoder_model_info_present) {
        if (!r.flag(f)) return false;
        // Two delays of bufferDelayLength bits each and one flag, 65 bits at the longest.
        if (f && !r.skip(2 * bufferDelayLength + 1)) return false;
      }
      if (displayDelay) {
        if (!r.flag(f)) return false;
        if (f && !r.skip(4)) return false;
      }
    }
  }
  if (!r.read(4, v)) return false;
  // The four bits hold the length of the size field less one, and that field holds the size less
  // one: 10 means 11 bits, and 1919 in them means 1920.
  s.frame_width_bits = v + 1;
  if (!r.read(4, v)) return false;
  s.frame_height_bits = v + 1;
  if (!r.read(s.frame_width_bits, v)) return false;
  const std::uint64_t width = std::uint64_t{v} + 1;
  if (!r.read(s.frame_height_bits, v)) return false;
  const std::uint64_t height = std::uint64_t{v} + 1;
  // 16 bits at most per side, so the sizes fit.
  s.max_width = static_cast<std::uint32_t>(width);
  s.max_height = static_cast<std::uint32_t>(height);
  // From here a payload that ends early still gives a usable header: parseAv1SequenceHeader
  // ignores the return value and looks at `reached`.
  s.reached = Av1SequenceHeader::Reached::max_size;

  if (!s.reduced_still_picture_header) {
    if (!r.flag(s.frame_id_numbers_present)) return false;
    if (s.frame_id_numbers_present) {
      std::uint32_t delta = 0;
      std::uint32_t additional = 0;
      if (!r.read(4, delta) || !r.read(3, additional)) return false;
      // The two parts are stored less 2 and less 1, hence the 3; the longest id is 15 + 7 + 3 = 25
      // bits.
      s.frame_id_length = additional + delta + 3;
    }
  }
  if (!r.skip(3)) return false;  // 128x128 superblock, filter intra, intra edge filter
  if (!s.reduced_still_picture_header) {
    if (!r.skip(4) || !r.flag(s.enable_order_hint)) return false;
    if (s.enable_order_hint && !r.skip(2)) return false;
    if (!r.flag(f)) return false;
    if (f) {
      s.seq_force_screen_content_tools = kAv1Select;
    } else {
      if (!r.read(1, v)) return false;
      s.seq_force_screen_content_tools = v;
    }
    // With the tools ruled out (0) no integer-vector bits follow; both 1 and kAv1Select have them.
    if (s.seq_force_screen_content_tools > 0) {
      if (!r.flag(f)) return false;
      if (f) {
        s.seq_force_integer_mv = kAv1Select;
      } else {
        if (!r.read(1, v)) return false;
        s.seq_force_integer_mv = v;
      }
    } else {
      s.seq_force_integer_mv = kAv1Select;
    }
    if (s.enable_order_hint) {
      if (!r.read(3, v)) return false;
      s.order_hint_bits = v + 1;
    }
  }
  s.reached = Av1SequenceHeader::Reached::all;
  return true;
}

// The callback returns true to go on and false to stop, so the first match wins.
std::optional<Obu> firstObu(ByteView unit, bool (*wanted)(std::uint8_t)) {
  std::optional<Obu> found;
  walkObus(unit, [&](const Obu& obu) {
    if (!wanted(obu.type)) return true;
    found = obu;
    return false;
  });
  return found;
}

bool isSequenceHeader(std::uint8_t type) {
  return type == 1;
}
// Both types start with the frame header, so av1FrameSize reads them alike.
bool isFrame(std::uint8_t type) {
  return type == 3 || type == 6;
}

constexpr std::uint32_t kKeyFrame = 0;
constexpr std::uint32_t kIntraOnlyFrame = 2;
constexpr std::uint32_t kSwitchFrame = 3;

}  // namespace

std::optional<Av1SequenceHeader> parseAv1SequenceHeader(ByteView payload) {
  BitReader reader(payload);
  Av1SequenceHeader header;
  parseFields(reader, header);
  if (header.reached == Av1SequenceHeader::Reached::nothing) return std::nullopt;
  return header;
}

std::optional<Av1Size> av1SequenceSize(ByteView access_unit) {
  const auto obu = firstObu(access_unit, isSequenceHeader);
  if (!obu) return std::nullopt;
  const auto header = parseAv1SequenceHeader(obu->payload);
  if (!header) return std::nullopt;
  return Av1Size{header->max_width, header->max_height};
}

// Needs the sequence header in the same unit and parsed to its end, because flags after the
// maximum size decide which bits the frame header contains.
std::optional<Av1Size> av1FrameSize(ByteView access_unit) {
  const auto seqObu = firstObu(access_unit, isSequenceHeader);
  if (!seqObu) return std::nullopt;
  const auto seq = parseAv1SequenceHeader(seqObu->payload);
  if (!seq || seq->reached != Av1SequenceHeader::Reached::all) return std::nullopt;
  const auto frame = firstObu(access_unit, isFrame);
  if (!frame) return std::nullopt;
  const Av1Size maxSize{seq->max_width, seq->max_height};
  if (seq->reduced_still_picture_header) return maxSize;
  if (frame->payload.empty()) return std::nullopt;

  BitReader r(frame->payload);
  bool showExisting = false;
  if (!r.flag(showExisting) || showExisting) return std::nullopt;
  std::uint32_t frameType = 0;
  bool showFrame = false;
  if (!r.read(2, frameType) || !r.flag(showFrame)) return std::nullopt;
  if (showFrame && seq->decoder_model_info_present && !seq->equal_picture_interval) {
    if (!r.skip(seq->frame_presentation_time_length)) return std::nullopt;
  }
  if (!showFrame && !r.skip(1)) return std::nullopt;  // showable_frame
  // Switch frames and shown key frames are error resilient by rule and carry no bit for it.
  bool errorResilient = true;
  if (!(frameType == kSwitchFrame || (frameType == kKeyFrame && showFrame))) {
    if (!r.flag(errorResilient)) return std::nullopt;
  }
  if (!r.skip(1)) return std::nullopt;  // disable_cdf_update
  std::uint32_t screenContent = seq->seq_force_screen_content_tools;
  if (screenContent == kAv1Select && !r.read(1, screenContent)) return std::nullopt;
  if (screenContent && seq->seq_force_integer_mv == kAv1Select && !r.skip(1)) return std::nullopt;
  if (seq->frame_id_numbers_present && !r.skip(seq->frame_id_length)) return std::nullopt;
  bool sizeOverride = true;
  if (frameType != kSwitchFrame && !r.flag(sizeOverride)) return std::nullopt;
  if (!r.skip(seq->order_hint_bits)) return std::nullopt;

  const bool intra = frameType == kKeyFrame || frameType == kIntraOnlyFrame;
  // Other frames may take their size from a reference, and a decoder model puts further fields
  // before the size; neither is followed here, so there is no answer.
  if (!intra || seq->decoder_model_info_present) return std::nullopt;

  if (!(frameType == kKeyFrame && showFrame)) {
    std::uint32_t refresh = 0;
    if (!r.read(8, refresh)) return std::nullopt;
    // Eight order hints, one for each reference slot, come before the size only when not every
    // slot is refreshed.
    if (errorResilient && seq->enable_order_hint && refresh != 0xFF) {
      for (int i = 0; i < 8; ++i) {
        if (!r.skip(seq->order_hint_bits)) return std::nullopt;
      }
    }
  }
  if (!sizeOverride) return maxSize;
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  if (!r.read(seq->frame_width_bits, w) || !r.read(seq->frame_height_bits, h)) return std::nullopt;
  return Av1Size{w + 1, h + 1};
}

}  // namespace orvel::media
