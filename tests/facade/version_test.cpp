// The version text and the two routines that read it.
#include <gtest/gtest.h>

#include <tuple>

#include "facade/version.hpp"

using namespace Ulmara;

namespace {

// The numbers of the library's own text are checked once, through the public
// GetLibraryVersion (lifecycle test); here only how its text is searched.
TEST(Version, TheLibraryTextIsSearchedAndAbsentOutputsAreSkipped) {
  uint32_t b = 9;
  VER_GetSWVersionAndName(nullptr, nullptr, nullptr, &b);
  EXPECT_NE(b, 9u);
  EXPECT_EQ(VER_GetSectionPointer("ver_build:"), VER_FindSection(kVersionText, "ver_build:"));
  EXPECT_NE(VER_GetSectionPointer("ver_hver:"), nullptr);
  EXPECT_EQ(VER_GetSectionPointer("ver_missing:"), nullptr);
}

TEST(Version, SearchAndNumbersOfOtherTexts) {
  struct Case {
    const char* text;
    uint16_t h, l, s;
    uint32_t b;
  };
  const Case cases[] = {
      {"ver_hver:3 Ver_LVer:4 VER_sver:5 vEr_BuIlD:6", 3, 4, 5, 6},  // any case in the text
      {"VER_HVER:  7 VER_BUILD:\t8", 7, 0, 0, 8},                    // blanks skipped; missing keys 0
      {"VER_HVER:65537 VER_BUILD:4294967295", 1, 0, 0, 4294967295u}, // 16-bit outputs keep the low bits
      {"VVER_HVER:9 VER_HVER:1", 9, 0, 0, 0},                        // a partial match restarts; first wins
      {"VER_HVER:x VER_BUILD:", 0, 0, 0, 0},                         // no digits read as 0
  };
  for (const Case& c : cases) {
    uint16_t h = 9, l = 9, s = 9;
    uint32_t b = 9;
    VER_ReadVersion(c.text, &h, &l, &s, &b);
    EXPECT_EQ(std::make_tuple(h, l, s, b), std::make_tuple(c.h, c.l, c.s, c.b)) << c.text;
  }
  // The key is not converted: an upper-case key never matches.
  EXPECT_EQ(VER_FindSection("VER_HVER:1", "VER_HVER:"), nullptr);
}

}  // namespace
