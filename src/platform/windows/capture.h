#pragma once
// One screen capture with GDI: a blit (or a HALFTONE stretch) of a virtual
// screen rectangle into a top-down 32-bit DIB, the pointer drawn in, and the
// pixels handed to an encoder while the bitmap still exists. Every object the
// capture creates is given back on every path.

#include <cstdint>
#include <functional>

#include "base/error.h"
#include "host/desktop.h"
#include "platform/windows/geometry.h"
#include "platform/windows/win32.h"

namespace quillmar::platform {

// The GDI and user32 calls a capture makes, as a table so that tests can
// watch the exact sequence and make any step fail.
struct GdiApi {
  decltype(&::GetDC) getDC;
  decltype(&::ReleaseDC) releaseDC;
  decltype(&::GetSystemMetrics) getSystemMetrics;
  decltype(&::CreateCompatibleDC) createCompatibleDC;
  decltype(&::CreateDIBSection) createDIBSection;
  decltype(&::SelectObject) selectObject;
  decltype(&::BitBlt) bitBlt;
  decltype(&::StretchBlt) stretchBlt;
  decltype(&::SetStretchBltMode) setStretchBltMode;
  decltype(&::SetBrushOrgEx) setBrushOrgEx;
  decltype(&::GdiFlush) gdiFlush;
  decltype(&::DeleteDC) deleteDC;
  decltype(&::DeleteObject) deleteObject;
  decltype(&::GetCursorInfo) getCursorInfo;
  decltype(&::GetIconInfo) getIconInfo;
  decltype(&::DrawIconEx) drawIconEx;
};

// The real calls.
const GdiApi& systemGdi();

// SRCCOPY with CAPTUREBLT, so that layered windows are in the picture.
inline constexpr DWORD captureRop = 0x40CC0020;

// Receives the DIB's pixels (blue, green, red, unused; rows top to bottom,
// no padding) and may change them in place.
using EncodeFn = std::function<base::Result<host::Bytes>(uint8_t* pixels, int width, int height)>;

// A fingerprint of width × height DIB pixels, to tell a changed picture from
// an unchanged one without encoding it. Any one changed word always changes it.
std::uint64_t pixelStamp(const uint8_t* pixels, int width, int height);

// Captures bounds scaled for targetWidth and returns what encode returns.
base::Result<host::Bytes> capture(const GdiApi& gdi, const host::Rect& bounds, int64_t targetWidth,
                                  const EncodeFn& encode);

}  // namespace quillmar::platform
