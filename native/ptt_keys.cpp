/*
 * Translates X keysyms into Windows virtual-key codes and gives keys their display names. A layout
 * is built by walking a keymap once and recording a code and a name by keycode; later lookups only
 * read these two tables. Keymaps come from the X server or from rule names, and both use a US
 * layout, built once, for keys whose own symbols have no code. Labels prefer fixed names, then the
 * layout's own, then a generic one.
 */
#include "native/ptt_keys.hpp"

#include <xkbcommon/xkbcommon-x11.h>

#include <utility>

namespace orvel::native {

namespace {

// Several symbols may share a code, as Return and KP_Enter share 0x0D.
struct SymVk {
  xkb_keysym_t sym;
  std::uint16_t vk;
};

// Keys outside the letter, digit, function and keypad-digit runs.
constexpr SymVk kSymVk[] = {
    {XKB_KEY_BackSpace, 0x08},    {XKB_KEY_Tab, 0x09},          {XKB_KEY_ISO_Left_Tab, 0x09},
    {XKB_KEY_Clear, 0x0C},        {XKB_KEY_Return, 0x0D},       {XKB_KEY_KP_Enter, 0x0D},
    {XKB_KEY_Pause, 0x13},        {XKB_KEY_Caps_Lock, 0x14},    {XKB_KEY_Escape, 0x1B},
    {XKB_KEY_space, 0x20},        {XKB_KEY_Prior, 0x21},        {XKB_KEY_Next, 0x22},
    {XKB_KEY_End, 0x23},          {XKB_KEY_Home, 0x24},         {XKB_KEY_Left, 0x25},
    {XKB_KEY_Up, 0x26},           {XKB_KEY_Right, 0x27},        {XKB_KEY_Down, 0x28},
    {XKB_KEY_Select, 0x29},       {XKB_KEY_Print, 0x2C},        {XKB_KEY_Insert, 0x2D},
    {XKB_KEY_Delete, 0x2E},       {XKB_KEY_Help, 0x2F},         {XKB_KEY_Super_L, 0x5B},
    {XKB_KEY_Super_R, 0x5C},      {XKB_KEY_Menu, 0x5D},         {XKB_KEY_KP_Multiply, 0x6A},
    {XKB_KEY_KP_Add, 0x6B},       {XKB_KEY_KP_Separator, 0x6C}, {XKB_KEY_KP_Subtract, 0x6D},
    {XKB_KEY_KP_Decimal, 0x6E},   {XKB_KEY_KP_Delete, 0x6E},    {XKB_KEY_KP_Divide, 0x6F},
    {XKB_KEY_Num_Lock, 0x90},     {XKB_KEY_Scroll_Lock, 0x91},  {XKB_KEY_Shift_L, vk::leftShift},
    {XKB_KEY_Shift_R, vk::rightShift},                          {XKB_KEY_Control_L, vk::leftControl},
    {XKB_KEY_Control_R, vk::rightControl},                      {XKB_KEY_Alt_L, vk::leftMenu},
    {XKB_KEY_Alt_R, vk::rightMenu},                             {XKB_KEY_ISO_Level3_Shift, vk::rightMenu},
    {XKB_KEY_Meta_L, vk::leftMenu},                             {XKB_KEY_Meta_R, vk::rightMenu},
    {XKB_KEY_XF86Back, 0xA6},     {XKB_KEY_XF86Forward, 0xA7},  {XKB_KEY_XF86Refresh, 0xA8},
    {XKB_KEY_XF86Stop, 0xA9},     {XKB_KEY_XF86Search, 0xAA},   {XKB_KEY_XF86Favorites, 0xAB},
    {XKB_KEY_XF86HomePage, 0xAC}, {XKB_KEY_XF86AudioMute, 0xAD},
    {XKB_KEY_XF86AudioLowerVolume, 0xAE},                       {XKB_KEY_XF86AudioRaiseVolume, 0xAF},
    {XKB_KEY_XF86AudioNext, 0xB0},                              {XKB_KEY_XF86AudioPrev, 0xB1},
    {XKB_KEY_XF86AudioStop, 0xB2},                              {XKB_KEY_XF86AudioPlay, 0xB3},
    {XKB_KEY_XF86Mail, 0xB4},     {XKB_KEY_semicolon, 0xBA},    {XKB_KEY_colon, 0xBA},
    {XKB_KEY_equal, 0xBB},        {XKB_KEY_plus, 0xBB},         {XKB_KEY_comma, 0xBC},
    {XKB_KEY_minus, 0xBD},        {XKB_KEY_period, 0xBE},       {XKB_KEY_slash, 0xBF},
    {XKB_KEY_grave, 0xC0},        {XKB_KEY_dead_grave, 0xC0},   {XKB_KEY_bracketleft, 0xDB},
    {XKB_KEY_backslash, 0xDC},    {XKB_KEY_bracketright, 0xDD}, {XKB_KEY_apostrophe, 0xDE},
    {XKB_KEY_dead_acute, 0xDE},   {XKB_KEY_less, 0xE2},         {XKB_KEY_greater, 0xE2},
};

// Names of keys that print nothing, by virtual key.
constexpr std::pair<std::uint16_t, const char*> kVkNames[] = {
    {0x08, "Backspace"},   {0x09, "Tab"},          {0x0C, "Clear"},       {0x0D, "Enter"},
    {0x10, "Shift"},       {0x11, "Ctrl"},         {0x12, "Alt"},         {0x13, "Pause"},
    {0x14, "Caps Lock"},   {0x1B, "Esc"},          {0x20, "Space"},       {0x21, "Page Up"},
    {0x22, "Page Down"},   {0x23, "End"},          {0x24, "Home"},        {0x25, "Left"},
    {0x26, "Up"},          {0x27, "Right"},        {0x28, "Down"},        {0x2C, "Print Screen"},
    {0x2D, "Insert"},      {0x2E, "Delete"},       {0x5B, "Left Super"},  {0x5C, "Right Super"},
    {0x5D, "Menu"},        {0x6A, "Num *"},        {0x6B, "Num +"},       {0x6D, "Num -"},
    {0x6E, "Num ."},       {0x6F, "Num /"},        {0x90, "Num Lock"},    {0x91, "Scroll Lock"},
    {0xA0, "Left Shift"},  {0xA1, "Right Shift"},  {0xA2, "Left Ctrl"},   {0xA3, "Right Ctrl"},
    {0xA4, "Left Alt"},    {0xA5, "Right Alt"},    {0xAD, "Mute"},        {0xAE, "Volume Down"},
    {0xAF, "Volume Up"},   {0xB0, "Next Track"},   {0xB1, "Previous Track"},
    {0xB2, "Stop"},        {0xB3, "Play/Pause"},
};

// Null for a code without a fixed name, such as a letter, so callers must test the result.
const char* vkName(std::uint16_t code) {
  for (const auto& [vk, name] : kVkNames)
    if (vk == code) return name;
  return nullptr;
}

// Keypad digits are 0x60 to 0x69 and F1 to F24 are 0x70 to 0x87; the gap between them holds the
// keypad operators.
bool numberedKey(std::uint16_t code) { return (code >= 96 && code <= 105) || (code >= 112 && code <= 135); }

// Needs no layout and has an answer for any code, with the hexadecimal label as the last resort.
std::string vkLabel(std::uint16_t code) {
  if ((code >= '0' && code <= '9') || (code >= 'A' && code <= 'Z') || numberedKey(code))
    return fallbackKeyLabel(code);
  if (const char* name = vkName(code)) return name;
  return hexKeyLabel(code);
}

// The upper-case character a key prints, when it prints one that shows.
std::optional<std::string> printedName(xkb_keysym_t sym) {
  // Upper-casing first makes the a key read A. A keysym without a character gives 0, which the
  // test below refuses together with control characters and the space.
  const std::uint32_t cp = xkb_keysym_to_utf32(xkb_keysym_to_upper(sym));
  if (cp <= 0x20 || (cp >= 0x7F && cp < 0xA0)) return std::nullopt;
  char buffer[8];
  const int n = xkb_keysym_to_utf8(xkb_keysym_to_upper(sym), buffer, sizeof buffer);
  // The count includes the closing zero byte, so 1 means an empty string.
  if (n <= 1) return std::nullopt;
  return std::string(buffer);
}

}  // namespace

// Runs of consecutive keysyms are mapped by offset: F5 lies four after F1, giving 0x70 + 4 = 0x74,
// and KP_4 gives 0x64. Small and capital letters share a code, as they share a key. The result 0
// tells fromKeymap() to try its next source.
std::uint16_t vkOfKeysym(xkb_keysym_t sym) {
  if (sym >= XKB_KEY_a && sym <= XKB_KEY_z) return static_cast<std::uint16_t>('A' + (sym - XKB_KEY_a));
  if (sym >= XKB_KEY_A && sym <= XKB_KEY_Z) return static_cast<std::uint16_t>('A' + (sym - XKB_KEY_A));
  if (sym >= XKB_KEY_0 && sym <= XKB_KEY_9) return static_cast<std::uint16_t>('0' + (sym - XKB_KEY_0));
  if (sym >= XKB_KEY_F1 && sym <= XKB_KEY_F24) return static_cast<std::uint16_t>(0x70 + (sym - XKB_KEY_F1));
  if (sym >= XKB_KEY_KP_0 && sym <= XKB_KEY_KP_9) return static_cast<std::uint16_t>(0x60 + (sym - XKB_KEY_KP_0));
  for (const auto& entry : kSymVk)
    if (entry.sym == sym) return entry.vk;
  return 0;
}

// Super's 0x5B and 0x5C have no generic form here and come back unchanged, which is why
// isModifier() lists them.
std::uint16_t genericVk(std::uint16_t code) {
  switch (code) {
    case vk::leftShift:
    case vk::rightShift:
      return vk::shift;
    case vk::leftControl:
    case vk::rightControl:
      return vk::control;
    case vk::leftMenu:
    case vk::rightMenu:
      return vk::menu;
    default:
      return code;
  }
}

// The code and the name of a key may come from different places. The name follows the active
// group's first symbol, while the code may be taken from another group or from positions. A
// Russian key thus gets the name Ф with the code of A. Nothing of the keymap is kept, so the
// caller can release it afterwards.
std::shared_ptr<const KeyLayout> KeyLayout::fromKeymap(xkb_keymap* keymap,
                                                       xkb_layout_index_t group,
                                                       const KeyLayout* positions) {
  auto layout = std::make_shared<KeyLayout>();
  const xkb_layout_index_t groups = xkb_keymap_num_layouts(keymap);
  // The tables hold 256 entries, so higher keycodes of a keymap are left out.
  for (xkb_keycode_t kc = xkb_keymap_min_keycode(keymap);
       kc <= xkb_keymap_max_keycode(keymap) && kc < 256; ++kc) {
    const xkb_keysym_t* syms = nullptr;
    // A group past the last one wraps round: group 3 of 2 becomes 1. A keymap without groups must
    // not reach the modulo.
    const xkb_layout_index_t g = groups ? group % groups : 0;
    xkb_keysym_t first = XKB_KEY_NoSymbol;
    if (xkb_keymap_key_get_syms_by_level(keymap, kc, g, 0, &syms) > 0) first = syms[0];
    // This may still be 0, as for KP_Left. The keypad step below replaces even a code found here;
    // the two steps after it only fill in a missing one.
    std::uint16_t code = vkOfKeysym(first);
    // Keypad digits count as such whatever Num Lock says; they sit on the second level.
    if (xkb_keymap_key_get_syms_by_level(keymap, kc, g, 1, &syms) > 0 &&
        syms[0] >= XKB_KEY_KP_0 && syms[0] <= XKB_KEY_KP_9)
      code = vkOfKeysym(syms[0]);
    // A layout of another script has Latin letters in another group, as the codes do.
    for (xkb_layout_index_t other = 0; code == 0 && other < groups; ++other) {
      if (xkb_keymap_key_get_syms_by_level(keymap, kc, other, 0, &syms) > 0)
        code = vkOfKeysym(syms[0]);
    }
    // A key the layout names with a symbol of its own (Ö, ß) gets the code of its place.
    if (code == 0 && positions) code = positions->vkOf(kc);
    // A key that shows ö in the US semicolon's place has 0xBA by now. A 0 is stored too and means
    // an unknown key.
    layout->vkByKeycode_[kc] = code;
    // A key without a symbol in this group keeps its code but gets no name, so label() has to test
    // for an empty one.
    if (first == XKB_KEY_NoSymbol) continue;
    if (auto printed = printedName(first)) {
      layout->nameByKeycode_[kc] = *printed;
    } else if (code != 0) {
      layout->nameByKeycode_[kc] = vkLabel(code);
    } else {
      char name[64];
      if (xkb_keysym_get_name(first, name, sizeof name) > 0) layout->nameByKeycode_[kc] = name;
    }
  }
  return layout;
}

// Asks the server afresh on each call and waits for its replies. A failure at any step before the
// keymap is read gives null.
std::shared_ptr<const KeyLayout> KeyLayout::read(xcb_connection_t* conn) {
  std::uint16_t major = 0, minor = 0;
  std::uint8_t event = 0, error = 0;
  if (!xkb_x11_setup_xkb_extension(conn, XKB_X11_MIN_MAJOR_XKB_VERSION,
                                   XKB_X11_MIN_MINOR_XKB_VERSION, XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS,
                                   &major, &minor, &event, &error))
    return nullptr;
  const std::int32_t device = xkb_x11_get_core_keyboard_device_id(conn);
  if (device < 0) return nullptr;
  xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  if (!context) return nullptr;
  xkb_keymap* keymap = xkb_x11_keymap_new_from_device(context, conn, device, XKB_KEYMAP_COMPILE_NO_FLAGS);
  std::shared_ptr<const KeyLayout> layout;
  if (keymap) {
    xkb_state* state = xkb_x11_state_new_from_device(keymap, conn, device);
    // The effective group is the one in force now; without a state the first group is used.
    const xkb_layout_index_t group = state ? xkb_state_serialize_layout(state, XKB_STATE_LAYOUT_EFFECTIVE) : 0;
    if (state) xkb_state_unref(state);
    layout = fromKeymap(keymap, group, usPositions());
    xkb_keymap_unref(keymap);
  }
  xkb_context_unref(context);
  return layout;
}

// Built on first use and kept until the program ends. A failure is kept as well: the null then
// means that layouts have no fallback by position.
const KeyLayout* KeyLayout::usPositions() {
  static const std::shared_ptr<const KeyLayout> us = [] {
    std::shared_ptr<const KeyLayout> layout;
    // With environment names ignored, the XKB_DEFAULT variables cannot change the layout meant as
    // the fixed reference.
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
    if (!context) return layout;
    const xkb_rule_names names{"evdev", "pc105", "us", "", nullptr};
    if (xkb_keymap* keymap = xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS)) {
      // No positions are passed, because calling usPositions() here would re-enter its own
      // initializer.
      layout = fromKeymap(keymap, 0, nullptr);
      xkb_keymap_unref(keymap);
    }
    xkb_context_unref(context);
    return layout;
  }();
  return us.get();
}

// Null when the names do not compile into a keymap. The first group is used, as there is no server
// state to ask.
std::shared_ptr<const KeyLayout> KeyLayout::fromNames(const char* layoutName, const char* variant) {
  xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
  if (!context) return nullptr;
  const xkb_rule_names names{"evdev", "pc105", layoutName, variant, nullptr};
  xkb_keymap* keymap = xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
  std::shared_ptr<const KeyLayout> layout;
  if (keymap) {
    layout = fromKeymap(keymap, 0, usPositions());
    xkb_keymap_unref(keymap);
  }
  xkb_context_unref(context);
  return layout;
}

// The tables hold only left and right codes for Shift, Ctrl and Alt, so a generic code is searched
// by its left form: 0x11 looks for 0xA2. When several keys share a code, the lowest keycode wins.
std::optional<std::uint32_t> KeyLayout::keycodeOf(std::uint16_t code) const {
  const std::uint16_t wanted = code == vk::shift     ? vk::leftShift
                               : code == vk::control ? vk::leftControl
                               : code == vk::menu    ? vk::leftMenu
                                                     : code;
  for (std::uint32_t kc = 0; kc < vkByKeycode_.size(); ++kc)
    if (vkByKeycode_[kc] == wanted) return kc;
  return std::nullopt;
}

std::string KeyLayout::label(const PttKey& key) const {
  const auto* k = std::get_if<PttKeyCode>(&key);
  if (!k) return mouseLabel(key);
  // Keys whose name the layout does not change.
  if (const char* name = vkName(k->code)) return name;
  // Asked before the layout, whose printed name for a keypad digit can be a plain 4, the same as
  // the digit row's.
  if (numberedKey(k->code)) return fallbackKeyLabel(k->code);
  // With ö in the semicolon's place, 0xBA finds that key and reads Ö.
  if (const auto kc = keycodeOf(k->code); kc && !nameByKeycode_[*kc].empty())
    return nameByKeycode_[*kc];
  return vkLabel(k->code);
}

}  // namespace orvel::native
