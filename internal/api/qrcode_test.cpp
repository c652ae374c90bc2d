/*
 * Checks the picture by reading it back: Decode turns the PNG into gray pixels, and these are
 * compared with a symbol that libqrencode makes separately from the same text and level. A second
 * test covers a text that needs more modules than the image has pixels.
 */
#include "internal/api/qrcode.h"

#include <png.h>
#include <qrencode.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace kiv::api {
namespace {

struct Gray {
  int width = 0, height = 0;
  std::vector<unsigned char> pixels;
  unsigned char at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};

// A failed read returns an empty Gray, whose zero width then fails the size assertion. The format
// is set after the header is read, because reading it fills that field in.
Gray Decode(const std::string& png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return {};
  image.format = PNG_FORMAT_GRAY;
  Gray g{static_cast<int>(image.width), static_cast<int>(image.height), {}};
  g.pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, g.pixels.data(), 0, nullptr)) return {};
  return g;
}

TEST(QRCode, ModulesScaledAndCentredOnWhite) {
  const std::string uri =
      "otpauth://totp/Kiv:alice?algorithm=SHA1&digits=6&issuer=Kiv&period=30&secret="
      "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP";
  std::string png = QRCodePNG(uri, 256);
  ASSERT_TRUE(png.starts_with("\x89PNG\r\n\x1a\n"));
  Gray g = Decode(png);
  ASSERT_EQ(g.width, 256);
  ASSERT_EQ(g.height, 256);

  std::unique_ptr<QRcode, void (*)(QRcode*)> want(
      QRcode_encodeString8bit(uri.c_str(), 0, QR_ECLEVEL_M), QRcode_free);
  const int w = want->width;
  const int scale = 256 / (w + 8);
  ASSERT_GE(scale, 2);
  // Repeats the layout arithmetic of QRCodePNG, with 8 for the two quiet zones, so both have to
  // change together.
  const int origin = (256 - (w + 8) * scale) / 2 + 4 * scale;
  int mismatches = 0;
  for (int y = 0; y < w; ++y) {
    for (int x = 0; x < w; ++x) {
      bool dark = want->data[y * w + x] & 1;
      // Samples the middle pixel of each module.
      unsigned char px = g.at(origin + x * scale + scale / 2, origin + y * scale + scale / 2);
      mismatches += (px == 0) != dark;
    }
  }
  EXPECT_EQ(mismatches, 0);
  // The quiet zone and the margin are white.
  for (int i = 0; i < origin; ++i) {
    EXPECT_EQ(g.at(i, i), 255);
    EXPECT_EQ(g.at(255 - i, 255 - i), 255);
  }
}

TEST(QRCode, TextTooLongForTheImage) {
  // 1000 bytes are 8000 bits, more than the 4096 modules a 64-pixel square could show at one pixel
  // each, so the scale falls to 0.
  EXPECT_THROW(QRCodePNG(std::string(1000, 'a'), 64), std::exception);
}

}  // namespace
}  // namespace kiv::api
