/*
 * Renders text as a grayscale QR bitmap with libqrencode. It picks a whole-pixel scale so that the
 * modules plus a four-module quiet zone on each side fit in size, then paints each dark module as
 * a black square on a white canvas, centred.
 */
#include "app/qr_image.h"

#include <qrencode.h>

#include <memory>

namespace quillmar::app {

base::Result<QrImage> qrImage(const std::string& text, int size) {
  // Version 0 lets libqrencode choose the smallest version that fits, and the unique_ptr frees the
  // code on every return path.
  std::unique_ptr<QRcode, void (*)(QRcode*)> code(QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1),
                                                  &QRcode_free);
  if (!code) return base::fail("qr code could not be made");
  const int modules = code->width, quiet = 4;
  // For example, 25 modules in 300 pixels give 300 / 33 = 9 pixels per module and an origin of
  // (300 - 225) / 2 = 37, which leaves at least the 36-pixel quiet zone on each side.
  const int scale = size / (modules + 2 * quiet);
  if (scale < 1) return base::fail("qr code does not fit");
  QrImage image{size, std::vector<std::uint8_t>(static_cast<std::size_t>(size) * size, 255)};
  const int origin = (size - modules * scale) / 2;
  for (int y = 0; y < modules; ++y)
    for (int x = 0; x < modules; ++x) {
      // The low bit of each libqrencode data byte marks a dark module.
      if (!(code->data[y * modules + x] & 1)) continue;
      for (int dy = 0; dy < scale; ++dy) {
        auto* row = image.gray.data() + static_cast<std::size_t>(origin + y * scale + dy) * size;
        std::fill_n(row + origin + x * scale, scale, std::uint8_t{0});
      }
    }
  return image;
}

}  // namespace quillmar::app
