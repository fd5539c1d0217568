/*
 * Encodes the text as a QR symbol with libqrencode at error-correction level L in 8-bit mode. It
 * then adds a light border two modules wide and draws two module rows per terminal line with
 * half-block characters. A failed encoding becomes an error result.
 */
#include "cli/qr.h"

#include <qrencode.h>

#include <memory>

namespace quillmar::cli {

base::Result<std::string> terminalQR(const std::string& text) {
  std::unique_ptr<QRcode, void (*)(QRcode*)> code(QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_L, QR_MODE_8, 1),
                                                  &QRcode_free);
  if (!code) return base::fail("qr code could not be made");
  const int width = code->width, quiet = 2, size = width + 2 * quiet;
  auto dark = [&](int x, int y) {
    x -= quiet;
    y -= quiet;
    if (x < 0 || y < 0 || x >= width || y >= width) return false;
    return (code->data[y * width + x] & 1) != 0;
  };
  // Light modules are drawn as blocks so the code reads on a dark terminal.
  std::string out;
  for (int y = 0; y < size; y += 2) {
    for (int x = 0; x < size; ++x) {
      // When size is odd, the last pass has no second row, so its missing bottom half counts as
      // light.
      bool top = !dark(x, y), bottom = y + 1 >= size || !dark(x, y + 1);
      out += top && bottom ? "\u2588" : top ? "\u2580" : bottom ? "\u2584" : " ";
    }
    out += '\n';
  }
  return out;
}

}  // namespace quillmar::cli
