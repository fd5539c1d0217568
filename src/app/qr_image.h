#pragma once
// The pairing link as a square QR image for the window's QR view.

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace quillmar::app {

struct QrImage {
  int size = 0;
  std::vector<std::uint8_t> gray;  // size × size, rows top down: 0 dark, 255 light
};

// Error correction M, a four-module quiet zone, whole pixels per module,
// centred on white.
base::Result<QrImage> qrImage(const std::string& text, int size);

}  // namespace quillmar::app
