#pragma once
// A QR code drawn with Unicode half blocks, two modules per character cell.

#include <string>

#include "base/error.h"

namespace quillmar::cli {

base::Result<std::string> terminalQR(const std::string& text);

}  // namespace quillmar::cli
