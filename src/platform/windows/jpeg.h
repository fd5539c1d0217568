#pragma once
// JPEG encoding of captured pixels: Windows' own GDI+ encoder when it can be
// started, and a built-in baseline encoder for every frame it cannot take.

#include <cstdint>
#include <optional>

#include "base/error.h"
#include "host/desktop.h"

namespace quillmar::platform {

// Starts GDI+ on first use, once per process (never shut down); false when a
// procedure is missing or start-up failed, for the rest of the process.
bool gdiplusAvailable();

// Pixels are blue, green, red, unused, rows top to bottom without padding.
// nullopt on any failure, including an image above 8 MiB; the caller falls
// back to the built-in encoder.
std::optional<host::Bytes> windowsJPEG(const uint8_t* pixels, int width, int height, int64_t quality);

// Converts the pixels in place to red, green, blue, alpha (255) and encodes
// them as a baseline JPEG at quality (limited to 1..100) into out, which is
// emptied first.
base::Result<void> builtinJPEG(uint8_t* pixels, int width, int height, int64_t quality, host::Bytes& out);

}  // namespace quillmar::platform
