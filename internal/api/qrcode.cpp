/*
 * Turns a text into a QR code and returns it as the bytes of a PNG, built entirely in memory.
 * libqrencode chooses the modules, QRCodePNG paints them into a gray pixel buffer, and libpng
 * encodes that buffer row by row, handing its output to appendBytes, which collects it in the
 * returned string. Each failure it detects ends in an Error.
 */
#include "internal/api/qrcode.h"

#include <png.h>
#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "internal/base/errors.h"

namespace kiv::api {
namespace {

constexpr int kQuietZone = 4;

// Frees both libpng structures on every way out, exceptions included. Members that are still null
// are fine for png_destroy_write_struct.
struct PngWriter {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~PngWriter() { png_destroy_write_struct(&png, &info); }
};

// The pointer is the string given to png_set_write_fn, which has to outlive the writing.
void appendBytes(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), length);
}

void noFlush(png_structp) {}

}  // namespace

std::string QRCodePNG(std::string_view text, int size) {
  // The library needs a terminated string, which a view does not promise.
  std::string input(text);
  // Version 0 lets the library pick the smallest symbol that holds the text.
  std::unique_ptr<QRcode, void (*)(QRcode*)> code(
      QRcode_encodeString8bit(input.c_str(), 0, QR_ECLEVEL_M), QRcode_free);
  if (!code) throw Error(std::string("code QR : ") + std::strerror(errno));

  const int modules = code->width + 2 * kQuietZone;
  // For a size of 256 and a 45-module code, modules is 53 and scale 4. That covers 212 pixels, so
  // offset is 22 + 16 = 38.
  const int scale = size / modules;
  if (scale < 1) throw Error("code QR : texte trop long pour l'image");
  const int offset = (size - modules * scale) / 2 + kQuietZone * scale;

  // One byte per pixel, 0 black, 255 white.
  std::vector<unsigned char> pixels(static_cast<size_t>(size) * size, 255);
  for (int y = 0; y < code->width; ++y) {
    for (int x = 0; x < code->width; ++x) {
      // The lowest bit of a module byte is its colour, 1 for black; the other bits describe its
      // role.
      if ((code->data[y * code->width + x] & 1) == 0) continue;
      for (int dy = 0; dy < scale; ++dy) {
        unsigned char* row = &pixels[static_cast<size_t>(offset + y * scale + dy) * size];
        std::memset(row + offset + x * scale, 0, static_cast<size_t>(scale));
      }
    }
  }

  std::string out;
  PngWriter w;
  w.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (w.png) w.info = png_create_info_struct(w.png);
  if (!w.png || !w.info) throw Error("code QR : écriture PNG impossible");
  // libpng reports errors by jumping back here, so this must come before the calls below. A jump
  // runs no destructors, so create no owning objects between here and the end of writing.
  if (setjmp(png_jmpbuf(w.png))) throw Error("code QR : écriture PNG impossible");
  png_set_write_fn(w.png, &out, appendBytes, noFlush);
  png_set_IHDR(w.png, w.info, static_cast<png_uint_32>(size), static_cast<png_uint_32>(size), 8,
               PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(w.png, w.info);
  for (int y = 0; y < size; ++y) {
    png_write_row(w.png, &pixels[static_cast<size_t>(y) * size]);
  }
  png_write_end(w.png, nullptr);
  return out;
}

}  // namespace kiv::api
