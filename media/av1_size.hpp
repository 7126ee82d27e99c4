#pragma once

// The picture size of an AV1 key unit, read from its sequence header and frame header. Only
// the fields on the way to the size are read; any read past a payload gives no size.

#include <cstdint>
#include <optional>

#include "media/access_unit.hpp"

namespace orvel::media {

struct Av1Size {
  std::uint32_t width{};
  std::uint32_t height{};
  bool operator==(const Av1Size&) const = default;
};

inline constexpr std::uint32_t kAv1Select = 2;  // seq_force_* value that lets each frame choose

struct Av1SequenceHeader {
  enum class Reached { nothing, max_size, all };
  Reached reached = Reached::nothing;
  std::uint32_t max_width{};
  std::uint32_t max_height{};
  std::uint32_t frame_width_bits{};
  std::uint32_t frame_height_bits{};
  bool reduced_still_picture_header{};
  bool decoder_model_info_present{};
  bool equal_picture_interval{};
  std::uint32_t frame_presentation_time_length{};
  bool frame_id_numbers_present{};
  std::uint32_t frame_id_length{};
  bool enable_order_hint{};
  std::uint32_t order_hint_bits{};
  std::uint32_t seq_force_screen_content_tools = kAv1Select;
  std::uint32_t seq_force_integer_mv = kAv1Select;
};

// Parses as far as the payload goes; `reached` tells how far that was. None when not even the
// maximum size was reached.
std::optional<Av1SequenceHeader> parseAv1SequenceHeader(ByteView payload);
std::optional<Av1Size> av1SequenceSize(ByteView access_unit);
std::optional<Av1Size> av1FrameSize(ByteView access_unit);

}  // namespace orvel::media
