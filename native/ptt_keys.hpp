#pragma once

// Keys as the settings hold them (Windows virtual-key codes) and as X delivers them (keycodes of
// the current keyboard layout), and their display names.

#include <xcb/xcb.h>
#include <xkbcommon/xkbcommon.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "native/key_labels.hpp"
#include "native/native_types.hpp"

namespace orvel::native {

namespace vk {
inline constexpr std::uint16_t shift = 0x10;
inline constexpr std::uint16_t control = 0x11;
inline constexpr std::uint16_t menu = 0x12;  // Alt
inline constexpr std::uint16_t leftShift = 0xA0;
inline constexpr std::uint16_t rightShift = 0xA1;
inline constexpr std::uint16_t leftControl = 0xA2;
inline constexpr std::uint16_t rightControl = 0xA3;
inline constexpr std::uint16_t leftMenu = 0xA4;
inline constexpr std::uint16_t rightMenu = 0xA5;
}  // namespace vk

// The virtual-key code of a keysym; 0 when it has none.
std::uint16_t vkOfKeysym(xkb_keysym_t sym);

// The code with its left/right form folded into the generic one (0xA2 → 0x11); others as they are.
std::uint16_t genericVk(std::uint16_t code);

// Whether a pressed key (its specific code) is the key a setting names.
inline bool vkMatches(std::uint16_t setting, std::uint16_t pressed) {
  return setting == pressed || setting == genericVk(pressed);
}


// One keyboard layout, read from the X server: keycode ↔ virtual key, and key names.
class KeyLayout {
 public:
  // None when the server has no XKB.
  static std::shared_ptr<const KeyLayout> read(xcb_connection_t* conn);
  // A layout from rule names (tests without a server).
  static std::shared_ptr<const KeyLayout> fromNames(const char* layout, const char* variant = "");

  std::uint16_t vkOf(std::uint32_t keycode) const {
    return keycode < vkByKeycode_.size() ? vkByKeycode_[keycode] : 0;
  }
  std::optional<std::uint32_t> keycodeOf(std::uint16_t code) const;
  // The name of the key in this layout ("A", "Ä", "Space", "Left Ctrl", "F5", "Num 4").
  std::string label(const PttKey& key) const;

 private:
  // `positions`: the codes of a US layout by keycode, for keys this layout gives none.
  static std::shared_ptr<const KeyLayout> fromKeymap(xkb_keymap* keymap, xkb_layout_index_t group,
                                                     const KeyLayout* positions);
  static const KeyLayout* usPositions();

  std::array<std::uint16_t, 256> vkByKeycode_{};
  std::array<std::string, 256> nameByKeycode_{};
};

}  // namespace orvel::native
