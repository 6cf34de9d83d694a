// Pictures of the simulated screen: the final text screen drawn as the VGA draws mode 3,
// with the code page 437 console font, written as a PNG.
#include <png.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "sim/screen.h"
#include "tools/romflash_sim/options.h"

namespace romflash_sim {

namespace {

// The 8x16 code page 437 font of the Linux console (Debian package console-data).
constexpr const char* CONSOLE_FONT = "/usr/share/consolefonts/default8x16.psf.gz";
constexpr int FONT_HEIGHT = 16;  // 25 rows of 16 scan lines: the 400 lines of mode 3

bool read_gzip_file(const char* path, std::vector<uint8_t>* out) {
  gzFile f = gzopen(path, "rb");
  if (!f) return false;
  uint8_t buffer[4096];
  int n;
  while ((n = gzread(f, buffer, sizeof buffer)) > 0) out->insert(out->end(), buffer, buffer + n);
  const bool ok = n == 0;
  gzclose(f);
  return ok;
}

bool load_console_font(sim::CharacterFont* font, std::string* error) {
  std::vector<uint8_t> bytes;
  if (!read_gzip_file(CONSOLE_FONT, &bytes)) {
    *error = std::string("cannot read the console font ") + CONSOLE_FONT +
             " needed for --png (Debian package console-data)";
    return false;
  }
  std::string why;
  auto parsed = sim::parse_psf1(bytes, &why);
  if (!parsed) {
    *error = std::string("console font ") + CONSOLE_FONT + ": " + why;
    return false;
  }
  if (parsed->height != FONT_HEIGHT) {
    *error = std::string("console font ") + CONSOLE_FONT + " has " + std::to_string(parsed->height) +
             "-line glyphs, not 16";
    return false;
  }
  *font = std::move(*parsed);
  return true;
}

bool write_png(const sim::ScreenPicture& pic, const std::string& path, std::string* error) {
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (!out) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!png || !info) {
    png_destroy_write_struct(&png, &info);
    std::fclose(out);
    *error = "cannot set up the PNG encoder";
    return false;
  }
  std::vector<png_bytep> rows(size_t(pic.height));
  for (int y = 0; y < pic.height; ++y)
    rows[size_t(y)] = const_cast<png_bytep>(pic.rgb.data() + size_t(y) * size_t(pic.width) * 3);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(out);
    *error = path + ": cannot write the picture";
    return false;
  }
  png_init_io(png, out);
  png_set_IHDR(png, info, png_uint_32(pic.width), png_uint_32(pic.height), 8, PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  if (std::fclose(out) != 0) {
    *error = path + ": cannot write the picture";
    return false;
  }
  return true;
}

}  // namespace

bool screen_png_ready(std::string* error) {
  sim::CharacterFont font;
  return load_console_font(&font, error);
}

bool write_screen_png(const sim::Machine& machine, const std::string& path, std::string* error) {
  sim::CharacterFont font;
  if (!load_console_font(&font, error)) return false;
  return write_png(sim::render_screen(sim::ScreenCapture(machine), font), path, error);
}

}  // namespace romflash_sim
