#include <gtest/gtest.h>

#include "native/ptt_keys.hpp"

namespace orvel::native {
namespace {

// Keycodes of the evdev rules: the key right of Tab, the fourth on the home row, ...
constexpr std::uint32_t kKeyQ = 24, kKeyY = 29, kKeyA = 38, kKeySemicolon = 47, kKeyM = 58,
                        kKeyF1 = 67, kKeyKp4 = 83, kLeftCtrl = 37, kRightAlt = 108, kSpace = 65;

TEST(PttKeys, CodesFollowTheLayoutLikeWindowsDoes) {
  const auto us = KeyLayout::fromNames("us");
  const auto de = KeyLayout::fromNames("de");
  const auto ru = KeyLayout::fromNames("ru");
  ASSERT_TRUE(us && de && ru);
  struct Case {
    const KeyLayout* layout;
    std::uint32_t keycode;
    std::uint16_t vk;
    const char* label;
  };
  const Case cases[] = {
      {us.get(), kKeyA, 'A', "A"},
      {us.get(), kKeyM, 'M', "M"},
      {us.get(), kKeyF1, 0x70, "F1"},
      {us.get(), kKeyKp4, 0x64, "Num 4"},  // whatever Num Lock says
      {us.get(), kLeftCtrl, 0xA2, "Left Ctrl"},
      {us.get(), kSpace, 0x20, "Space"},
      {us.get(), kKeySemicolon, 0xBA, ";"},
      {de.get(), kKeyY, 'Z', "Z"},  // German keyboards swap Y and Z
      {de.get(), kKeySemicolon, 0xBA, "Ö"},
      {de.get(), kRightAlt, 0xA5, "Right Alt"},  // AltGr
      {ru.get(), kKeyQ, 'Q', "Й"},  // Latin codes, the layout's own letters
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " at " + std::to_string(c.keycode));
    EXPECT_EQ(c.layout->vkOf(c.keycode), c.vk);
    const auto back = c.layout->keycodeOf(c.vk);  // some code's first key (AltGr has two)
    ASSERT_TRUE(back);
    EXPECT_EQ(c.layout->vkOf(*back), c.vk);
    EXPECT_EQ(c.layout->label(PttKey{PttKeyCode{c.vk}}), c.label);
  }
  // The generic modifier codes of the settings find the left key.
  EXPECT_EQ(us->keycodeOf(0x11), kLeftCtrl);
  EXPECT_EQ(us->label(PttKey{PttMiddle{}}), "Middle mouse");
}

TEST(PttKeys, FallbackLabelsWithoutALayout) {
  const std::pair<PttKey, const char*> cases[] = {
      {PttKeyCode{27}, "Key 0x1B"}, {PttKeyCode{5}, "Key 0x05"}, {PttKeyCode{112}, "F1"},
      {PttKeyCode{100}, "Num 4"},   {PttKeyCode{65}, "A"},       {PttKeyCode{0x39}, "9"},
      {PttKeyCode{135}, "F24"},     {PttMiddle{}, "Middle mouse"}, {PttX1{}, "Mouse 4"},
      {PttX2{}, "Mouse 5"},         {PttKeyCode{0x1234}, "Key 0x1234"},
  };
  for (const auto& [key, label] : cases) EXPECT_EQ(fallbackLabel(key), label);
}

TEST(PttKeys, GenericModifierSettingsMatchEitherSide) {
  EXPECT_TRUE(vkMatches(0x11, 0xA2));
  EXPECT_TRUE(vkMatches(0x11, 0xA3));
  EXPECT_TRUE(vkMatches(0xA2, 0xA2));
  EXPECT_FALSE(vkMatches(0xA2, 0xA3));
  EXPECT_FALSE(vkMatches(0x41, 0x42));
}

}  // namespace
}  // namespace orvel::native
