/*
 * Captures one rectangle of the virtual screen through a table of GDI calls, and fingerprints
 * captured pixels. capture sizes the output with outputSize and copies the screen into a top-down
 * 32-bit DIB section, either pixel for pixel or with a HALFTONE stretch. It then draws the pointer
 * on top, flushes GDI and hands the DIB's memory to the encoder. Each GDI object gets a ScopeExit
 * right after it is made, and these run in reverse order. So the bitmap is deselected before it is
 * deleted, and the memory DC is deleted before the screen DC is released.
 */
#include "platform/windows/capture.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "base/mix.h"

namespace quillmar::platform {

const GdiApi& systemGdi() {
  // Built once on the first call and shared afterwards; tests pass their own table to capture
  // instead.
  static const GdiApi api{
      .getDC = ::GetDC,
      .releaseDC = ::ReleaseDC,
      .getSystemMetrics = ::GetSystemMetrics,
      .createCompatibleDC = ::CreateCompatibleDC,
      .createDIBSection = ::CreateDIBSection,
      .selectObject = ::SelectObject,
      .bitBlt = ::BitBlt,
      .stretchBlt = ::StretchBlt,
      .setStretchBltMode = ::SetStretchBltMode,
      .setBrushOrgEx = ::SetBrushOrgEx,
      .gdiFlush = ::GdiFlush,
      .deleteDC = ::DeleteDC,
      .deleteObject = ::DeleteObject,
      .getCursorInfo = ::GetCursorInfo,
      .getIconInfo = ::GetIconInfo,
      .drawIconEx = ::DrawIconEx,
  };
  return api;
}

namespace {

// Failures here are silent: the frame goes on without a pointer.
void drawPointer(const GdiApi& gdi, HDC memory, const host::Rect& source, Size output) {
  CURSORINFO cursor{};
  cursor.cbSize = sizeof cursor;
  // A hidden pointer, or one whose state cannot be read, is simply left out of the frame.
  if (!gdi.getCursorInfo(&cursor) || !(cursor.flags & CURSOR_SHOWING)) return;
  ICONINFO icon{};
  if (!gdi.getIconInfo(cursor.hCursor, &icon)) return;
  // GetIconInfo hands over bitmaps that the caller must delete. A monochrome cursor has no colour
  // bitmap, so only the mask is deleted unconditionally.
  ScopeExit bitmaps([&] {
    gdi.deleteObject(icon.hbmMask);
    if (icon.hbmColor) gdi.deleteObject(icon.hbmColor);
  });
  PointerPlacement p = placePointer({cursor.ptScreenPos.x, cursor.ptScreenPos.y},
                                    {static_cast<int64_t>(icon.xHotspot), static_cast<int64_t>(icon.yHotspot)},
                                    {gdi.getSystemMetrics(SM_CXCURSOR), gdi.getSystemMetrics(SM_CYCURSOR)}, source,
                                    output);
  // placePointer receives the source rectangle and the output size, and its at and size are drawn
  // unchanged into the output bitmap.
  gdi.drawIconEx(memory, static_cast<int>(p.at.x), static_cast<int>(p.at.y), cursor.hCursor,
                 static_cast<int>(p.size.width), static_cast<int>(p.size.height), 0, nullptr, DI_NORMAL);
}

}  // namespace

base::Result<host::Bytes> capture(const GdiApi& gdi, const host::Rect& bounds, int64_t targetWidth,
                                  const EncodeFn& encode) {
  auto size = outputSize(bounds.width(), bounds.height(), targetWidth);
  if (!size) return base::fail(size.error());
  // GDI takes 32-bit coordinates.
  for (int64_t v : {bounds.MinX, bounds.MinY, bounds.MaxX, bounds.MaxY}) {
    // Checked after outputSize succeeds, so that the int casts below cannot wrap.
    if (v < INT32_MIN || v > INT32_MAX) return base::fail("unsupported display size");
  }
  const int outW = static_cast<int>(size->width), outH = static_cast<int>(size->height);
  const int srcX = static_cast<int>(bounds.MinX), srcY = static_cast<int>(bounds.MinY);
  const int srcW = static_cast<int>(bounds.width()), srcH = static_cast<int>(bounds.height());

  HDC screen = gdi.getDC(nullptr);
  if (!screen) return base::fail("screen access unavailable");
  ScopeExit releaseScreen([&] { gdi.releaseDC(nullptr, screen); });

  HDC memory = gdi.createCompatibleDC(screen);
  if (!memory) return base::fail("screen memory unavailable");
  ScopeExit deleteMemory([&] { gdi.deleteDC(memory); });

  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = outW;
  info.bmiHeader.biHeight = -outH;  // top-down: row 0 is the top row
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bitmap = gdi.createDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  // A handle without pixel memory is deleted here by hand, because its ScopeExit does not exist
  // yet.
  if (!bitmap || !bits) {
    if (bitmap) gdi.deleteObject(bitmap);
    return base::fail("screen bitmap unavailable");
  }
  ScopeExit deleteBitmap([&] { gdi.deleteObject(bitmap); });

  HGDIOBJ old = gdi.selectObject(memory, bitmap);
  // SelectObject returns the previous bitmap, which must go back into the DC before the DIB is
  // deleted.
  if (!old || old == HGDI_ERROR) return base::fail("screen bitmap could not be selected");
  ScopeExit restore([&] { gdi.selectObject(memory, old); });

  BOOL copied;
  // Only an unscaled capture takes the plain copy; any scaling goes through StretchBlt with
  // HALFTONE averaging.
  if (outW == srcW && outH == srcH) {
    copied = gdi.bitBlt(memory, 0, 0, outW, outH, screen, srcX, srcY, captureRop);
  } else {
    gdi.setStretchBltMode(memory, HALFTONE);
    gdi.setBrushOrgEx(memory, 0, 0, nullptr);  // required after choosing HALFTONE
    copied = gdi.stretchBlt(memory, 0, 0, outW, outH, screen, srcX, srcY, srcW, srcH, captureRop);
  }
  if (!copied) return base::fail("Windows could not capture this desktop");

  drawPointer(gdi, memory, bounds, *size);

  // GDI may batch drawing calls, and flushing makes sure the blit and the pointer are in bits
  // before the encoder reads them.
  if (!gdi.gdiFlush()) return base::fail("Windows could not finish the screen capture");
  // encode runs before any ScopeExit, so bits points into a live DIB. The pixels are gone once
  // this returns.
  return encode(static_cast<uint8_t*>(bits), outW, outH);
}

// Four independent lanes keep the multiplier busy; each step is a bijection
// of the lane for a given word, so a single changed word cannot cancel out.
std::uint64_t pixelStamp(const uint8_t* pixels, int width, int height) {
  constexpr std::uint64_t k = 0x9e3779b97f4a7c15ULL;
  // n is the byte count at four bytes per pixel; a negative width or height counts as 0, so
  // nothing is read. Example: 3 × 3 gives 36 bytes, which is one 32-byte round over all four lanes
  // plus four tail bytes folded into lane 0.
  const std::size_t n = static_cast<std::size_t>(std::max(width, 0)) * static_cast<std::size_t>(std::max(height, 0)) * 4;
  std::uint64_t lane[4] = {k, k + 1, k + 2, k + 3};
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    for (int j = 0; j < 4; ++j) {
      std::uint64_t word;
      // memcpy reads the word without assuming any alignment of pixels.
      std::memcpy(&word, pixels + i + 8 * j, 8);
      lane[j] = (lane[j] ^ word) * k;
    }
  }
  for (; i < n; ++i) lane[0] = (lane[0] ^ pixels[i]) * k;
  // Bijective folding keeps a difference in any one lane.
  std::uint64_t h = base::mix64(static_cast<std::uint64_t>(static_cast<std::uint32_t>(width)) << 32 |
                                static_cast<std::uint32_t>(height));
  // The width and height seed h, so the frame's shape takes part in the stamp as well as its
  // bytes.
  for (std::uint64_t l : lane) h = base::mix64(h ^ l);
  return h;
}

}  // namespace quillmar::platform
