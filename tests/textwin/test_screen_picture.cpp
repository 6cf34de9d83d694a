// The screen as front-ends show it: the attribute map, and the picture the VGA makes of text
// mode 3 (9-pixel cells, line characters joined, blink bit as blink).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "sim/screen.h"
#include "tests/support/host_tool.h"
#include "tests/support/scenario.h"

namespace {

// A font whose glyphs are easy to tell apart: glyph n has row y = 0xFF when y == n % 16,
// and nothing else.
sim::CharacterFont stripe_font() {
  sim::CharacterFont f;
  f.height = 16;
  f.glyphs.assign(256 * 16, 0);
  for (int g = 0; g < 256; ++g) f.glyphs[size_t(g * 16 + g % 16)] = 0xFF;
  return f;
}

void put(sim::Machine& m, int row, int column, uint8_t ch, uint8_t attribute) {
  const uint32_t at = sim::TEXT_BUFFER + uint32_t((row - 1) * 160 + (column - 1) * 2);
  m.poke(at, ch);
  m.poke(at + 1, attribute);
}

TEST(ScreenPicture, CellsAreNinePixelsWideAndTakeTheirColours) {
  testkit::Scenario s(sim::Family::Standard);
  sim::Machine& m = s.machine();
  put(m, 1, 1, 0x41, 0x1E);    // yellow on blue
  put(m, 25, 80, 0x42, 0x4F);  // bright white on red
  const sim::ScreenPicture pic = sim::render_screen(sim::ScreenCapture(m), stripe_font());
  ASSERT_EQ(pic.width, 720);
  ASSERT_EQ(pic.height, 400);
  const int a_row = 0x41 % 16, b_row = 0x42 % 16;
  for (int x = 0; x < 8; ++x) EXPECT_EQ(pic.pixel(x, a_row), 0xFFFF55u) << x;
  EXPECT_EQ(pic.pixel(8, a_row), 0x0000AAu);  // the ninth column shows the background
  EXPECT_EQ(pic.pixel(0, a_row + 1), 0x0000AAu);
  EXPECT_EQ(pic.pixel(9, a_row), 0x000000u);  // the next cell: blank, black
  EXPECT_EQ(pic.pixel(711, 384 + b_row), 0xFFFFFFu);
  EXPECT_EQ(pic.pixel(718, 384 + b_row), 0xFFFFFFu);
  EXPECT_EQ(pic.pixel(719, 384 + b_row), 0xAA0000u);
  EXPECT_EQ(pic.pixel(710, 384 + b_row), 0x000000u);
}

TEST(ScreenPicture, OnlyLineCharactersFillTheNinthColumn) {
  const struct {
    uint8_t ch;
    bool joined;
  } cases[] = {{0xB3, false}, {0xBF, false}, {0xC0, true}, {0xC4, true}, {0xCD, true}, {0xDF, true}, {0xE0, false}, {'-', false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << int(c.ch));
    testkit::Scenario s(sim::Family::Standard);
    put(s.machine(), 3, 2, c.ch, 0x71);
    const sim::ScreenPicture pic = sim::render_screen(sim::ScreenCapture(s.machine()), stripe_font());
    const int y = 32 + c.ch % 16;
    EXPECT_EQ(pic.pixel(9 + 7, y), 0x0000AAu);
    EXPECT_EQ(pic.pixel(9 + 8, y), c.joined ? 0x0000AAu : 0xAAAAAAu);
  }
}

TEST(ScreenPicture, BlinkBitIsNotABrightBackground) {
  testkit::Scenario s(sim::Family::Standard);
  put(s.machine(), 1, 1, ' ', 0xF0);  // the busy window's body: black on grey, blinking
  put(s.machine(), 1, 2, 0x20, 0x8F);
  const sim::ScreenPicture pic = sim::render_screen(sim::ScreenCapture(s.machine()), stripe_font());
  EXPECT_EQ(pic.pixel(0, 5), 0xAAAAAAu);
  EXPECT_EQ(pic.pixel(9, 5), 0x000000u);
  EXPECT_EQ(pic.pixel(9, 0x20 % 16), 0xFFFFFFu);
}

TEST(ScreenPicture, Psf1FontsAreChecked) {
  std::string error;
  EXPECT_FALSE(sim::parse_psf1({0x72, 0xB5, 0x4A, 0x86}, &error));  // a PSF2 header
  EXPECT_FALSE(error.empty());
  std::vector<uint8_t> bytes = {0x36, 0x04, 0x02, 16};
  bytes.resize(4 + 256 * 16 - 1, 0x18);
  EXPECT_FALSE(sim::parse_psf1(bytes, &error));
  bytes.push_back(0x3C);
  bytes.insert(bytes.end(), {0xFF, 0xFF, 0x41, 0x00});  // a Unicode table may follow
  const auto font = sim::parse_psf1(bytes, &error);
  ASSERT_TRUE(font);
  EXPECT_EQ(font->height, 16);
  ASSERT_EQ(font->glyphs.size(), 256u * 16);
  EXPECT_EQ(font->glyphs.front(), 0x18);
  EXPECT_EQ(font->glyphs.back(), 0x3C);
}

TEST(ScreenAttributes, MapHasTwoDigitsPerCell) {
  testkit::Scenario s(sim::Family::Standard);
  put(s.machine(), 1, 1, 'x', 0x4F);
  put(s.machine(), 25, 80, 'y', 0xF0);
  const std::string map = sim::ScreenCapture(s.machine()).attribute_map();
  std::istringstream in(map);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 25u);
  for (const std::string& l : lines) EXPECT_EQ(l.size(), 160u);
  EXPECT_EQ(lines[0].substr(0, 4), "4F07");
  EXPECT_EQ(lines[24].substr(156), "07F0");
}

using testkit::slurp;

// romflash-sim as a user runs it: the attribute map in its report and the picture file.
TEST(ScreenAttributes, FrontEndPrintsTheMapAndWritesThePicture) {
  testkit::Scenario s(sim::Family::Standard);
  s.run("");
  const std::string png = s.dir.path() + "/screen.png", out = s.dir.path() + "/out.txt";
  const std::string command = std::string("'") + ROMFLASH_SIM_BINARY + "' --dir '" + s.dir.path() +
                              "' --keys '' --screen-attrs --png '" + png + "' >'" + out + "' 2>&1";
  const int raw = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(raw));
  EXPECT_EQ(WEXITSTATUS(raw), 3) << slurp(out);  // the program waits for a key

  // The same run in this process gives the same attributes.
  const std::string report = slurp(out);
  const std::string expected = sim::ScreenCapture(s.machine()).attribute_map();
  EXPECT_EQ(report.substr(0, expected.size()), expected);
  EXPECT_NE(report.find("machine time: "), std::string::npos);

  const std::string picture = slurp(png);
  ASSERT_GE(picture.size(), 33u);
  EXPECT_EQ(picture.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(picture.substr(12, 4), "IHDR");
  EXPECT_EQ(picture.substr(16, 8), std::string("\0\0\x02\xD0\0\0\x01\x90", 8));  // 720 x 400
  EXPECT_EQ(picture[24], 8);  // 8 bits a sample
  EXPECT_EQ(picture[25], 2);  // RGB
}

}  // namespace
