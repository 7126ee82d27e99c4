/*
 * Checks the naming helpers against tables of input and expected output, along with the UTF-8 and
 * white-space helpers. The table tests run each pair through one loop and print the input when it
 * fails, so a new case is just a new row.
 */
#include "helper/sources/game_name.hpp"

#include <gtest/gtest.h>

#include "helper/sources/unicode_text.hpp"
#include "base/utf8.hpp"

namespace orvel::helper::sources {
namespace {

TEST(CleanGameTitle, Table) {
  // Several endings can go from one title, but each needs a separator before it: "Skyward Dreams
  // (Demo)" keeps its bracket. "1.0" counts as a version and "2023" does not, and an ending stays
  // when no name would be left in front of it.
  const std::pair<const char*, const char*> cases[] = {
      {"Skyward Dreams - V1.2.3", "Skyward Dreams"},
      {"Skyward Dreams | Early Access Build 0.9 - DX12", "Skyward Dreams"},
      {"Skyward Dreams - (Demo)", "Skyward Dreams"},
      {"Skyward Dreams - Build 1234", "Skyward Dreams"},
      {"Skyward Dreams - 1.0", "Skyward Dreams"},
      {"Skyward Dreams - 2023", "Skyward Dreams - 2023"},
      {"Skyward Dreams - Steamworks", "Skyward Dreams - Steamworks"},
      {"Notes - Editor", "Notes - Editor"},
      {"Skyward Dreams\u2122 (Demo)", "Skyward Dreams (Demo)"},
      {"- DX12", "- DX12"},
      {" - DX12", "- DX12"},
      {"Skyward\tDreams  \n Online", "Skyward Dreams Online"},
      // the other separators, brackets, keywords and noise words
      {"Skyward Dreams \u2013 [Vulkan]", "Skyward Dreams"},
      {"Skyward Dreams \u2014 dx12 build", "Skyward Dreams"},
      {"Skyward Dreams - 2.0-rc_1", "Skyward Dreams"},
      {"Skyward Dreams - v2", "Skyward Dreams"},
      {"Skyward Dreams - Version 3", "Skyward Dreams"},
      {"Skyward Dreams - Version three", "Skyward Dreams - Version three"},
      {"Skyward Dreams - Demos", "Skyward Dreams - Demos"},
      {"Skyward Dreams - early access (beta)", "Skyward Dreams"},
      {"Skyward Dreams - 64-bit | Steam", "Skyward Dreams"},
      {"Skyward Dreams - Shipping - Multiplayer", "Skyward Dreams"},
      {"Ski - Steam", "Ski"},
      {"Ski©® - Update 5", "Ski"},
      {"A\x01"
       "B",
       "A B"},
      {"", ""},
      {"   ", ""},
      // the prefix must not be blank
      {"  - Demo", "- Demo"},
      // a noise word needs a non-letter after it, Unicode letters included
      {"Game - Demoé", "Game - Demoé"},
      {"Game - Demo2", "Game - Demo2"},
      {"Game - Demo!", "Game"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(cleanGameTitle(in), out) << in;
}

TEST(CleanGameTitle, LongNamesAreCut) {
  // 47 letters and the "…" make the 48 characters allowed. In the next case the cut after 47
  // characters would end in the space, which is dropped, so 46 letters remain before the "…".
  const std::string sixty(60, 'a');
  EXPECT_EQ(cleanGameTitle(sixty), std::string(47, 'a') + "\u2026");
  // Trailing spaces before the cut go; characters, not bytes, are counted.
  EXPECT_EQ(shortenName(std::string(46, 'a') + " " + std::string(10, 'b')),
            std::string(46, 'a') + "\u2026");
  // 48 characters but 96 bytes: counting bytes would cut this.
  const std::string umlauts = [] {
    std::string s;
    for (int i = 0; i < 48; ++i) s += "\u00e4";
    return s;
  }();
  EXPECT_EQ(shortenName(umlauts), umlauts) << "48 characters stay";
  // The 49th character forces a cut: 47 letters of 2 bytes each and the 3-byte "…" make 97 bytes.
  EXPECT_EQ(shortenName(umlauts + "x").size(), 47 * 2 + 3u);
}

TEST(NameFromExe, Table) {
  // Folders and a final ".exe" go, underscores part words and each word gets a capital. Names with
  // nothing before the dot stay whole, and "ß" grows to "SS", so the text can get longer.
  const std::pair<const char*, const char*> cases[] = {
      {"deep_cave.exe", "Deep Cave"},
      {"game.exe", "Game"},
      {"deep_cave", "Deep Cave"},
      {"README", "README"},
      {".hidden", ".hidden"},
      {"my.game.exe", "My.game"},
      {"__x__y.exe", "X Y"},
      {"straße_ünd", "Straße Ünd"},
      {"ßig.exe", "SSig"},
      {"c:\\games\\deep_cave.exe", "Deep Cave"},
      {"/opt/games/deep cave", "Deep Cave"},
      {"", ""},
      {".exe", ".exe"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(nameFromExe(in), out) << in;
}

TEST(UnicodeText, WellFormedUtf8Only) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the length, so "a\0b" is tested as three bytes and not cut at the zero.
  for (auto ok : {""sv, "abc"sv, "\u00e4\u2122\U0001F600"sv, "a\0b"sv}) {
    EXPECT_TRUE(base::isValidUtf8(ok)) << ok;
  }
  // In order: a byte UTF-8 never uses, a sequence cut short, a surrogate, an overlong form and a
  // value above U+10FFFF.
  for (auto bad : {"\xff"sv, "a\xc3"sv, "\xed\xa0\x80"sv, "\xc0\xaf"sv, "\xf4\x90\x80\x80"sv}) {
    EXPECT_FALSE(base::isValidUtf8(bad)) << bad;
  }
  // The literals are split because a "b" right after \xff would be read as another hex digit.
  EXPECT_EQ(toUtf8(toU32("a\xff"
                           "b")),
            "a\uFFFD"
            "b");
  EXPECT_EQ(trim(" \u00a0\u3000x y\t"), "x y") << "Unicode white space";
}

}  // namespace
}  // namespace orvel::helper::sources
