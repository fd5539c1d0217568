// Screen capture: the exact GDI sequence with its clean-ups on every path
// (through a recording table), and real captures of a known window under
// Windows or Wine, decoded back from JPEG.
#include "platform/windows/capture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "platform/windows/desktop.h"
#include "platform/windows/jpeg.h"
#include "platform/windows/test_window.h"

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_JPEG
#include "stb_image.h"

namespace quillmar::platform {
namespace {

// ---- A recording GDI -------------------------------------------------------

HDC const screenDC = reinterpret_cast<HDC>(0x100);
// Distinct handle values that the recording functions compare their arguments with. A call given
// any other handle is recorded with "wrong", so a test's expected call list fails.
HDC const memoryDC = reinterpret_cast<HDC>(0x200);
HBITMAP const dib = reinterpret_cast<HBITMAP>(0x300);
HGDIOBJ const oldObject = reinterpret_cast<HGDIOBJ>(0x400);
HCURSOR const cursorHandle = reinterpret_cast<HCURSOR>(0x500);
HBITMAP const maskBitmap = reinterpret_cast<HBITMAP>(0x600);
HBITMAP const colourBitmap = reinterpret_cast<HBITMAP>(0x700);

// One recording GDI. Each function appends a name to calls. The fields below choose what the
// functions return and keep what they last received, for the tests to inspect.
struct FakeGdi {
  std::vector<std::string> calls;
  // Names as they are recorded. fails() records first and then checks this set, so a failing call
  // still appears in calls.
  std::set<std::string> fail;  // calls that fail
  bool nullBits = false;       // CreateDIBSection returns a bitmap without pixels
  // What a failing SelectObject returns: null by default, or HGDI_ERROR in one case. capture must
  // treat both as failure.
  HGDIOBJ selectFailure = nullptr;
  int screenW = 1920, screenH = 1080;
  // A showing cursor at screen (700, 400). With hot spot (3, 2) and a rectangle at the origin it
  // is drawn at (697, 398).
  CURSORINFO cursor{sizeof(CURSORINFO), CURSOR_SHOWING, cursorHandle, {700, 400}};
  HBITMAP iconColour = colourBitmap;
  DWORD hotX = 3, hotY = 2;

  // What CreateDIBSection was given. usage, section and offset start at non-zero values so a test
  // can see that capture passed 0 and null.
  BITMAPINFOHEADER header{};
  UINT usage = 99;
  HANDLE section = reinterpret_cast<HANDLE>(1);
  DWORD offset = 1;
  // The DIB's memory, width × −height × 4 bytes filled with 0x11. The encoder must receive this
  // very pointer.
  std::vector<uint8_t> pixels;
  std::vector<int> blit;  // destination x, y, w, h, source x, y, w, h
  DWORD rop = 0;
  std::vector<int> icon;  // x, y, w, h, step, flags
  HBRUSH iconBrush = reinterpret_cast<HBRUSH>(1);
  // Runs inside a successful BitBlt, before capture goes on. Tests use it to cancel a context or
  // to change a pixel during a capture.
  std::function<void()> onBlit;
};
// Plain function pointers cannot carry state, so the fakes reach the current FakeGdi through this.
// GdiSequence sets it for each test and clears it afterwards.
FakeGdi* fake = nullptr;

// Records call, then answers whether the test asked it to fail.
bool fails(const std::string& call) {
  fake->calls.push_back(call);
  return fake->fail.contains(call);
}

// A DC asked for a window is recorded under another name, so only the screen's DC matches the
// expected calls.
HDC WINAPI fakeGetDC(HWND window) { return fails(window ? "GetDC window" : "GetDC") ? nullptr : screenDC; }
// Right only for the screen DC released with no window. It always reports success.
int WINAPI fakeReleaseDC(HWND window, HDC dc) {
  fake->calls.push_back(!window && dc == screenDC ? "ReleaseDC" : "ReleaseDC wrong");
  return 1;
}
// The screen size can be set per test. The cursor is 32×32, so the records show "GetSystemMetrics
// 13" and "14" for the cursor width and height.
int WINAPI fakeGetSystemMetrics(int index) {
  fake->calls.push_back("GetSystemMetrics " + std::to_string(index));
  switch (index) {
    case SM_CXSCREEN: return fake->screenW;
    case SM_CYSCREEN: return fake->screenH;
    case SM_CXCURSOR: return 32;
    case SM_CYCURSOR: return 32;
  }
  return 0;
}
// The memory DC must be made compatible with the screen DC.
HDC WINAPI fakeCreateCompatibleDC(HDC dc) {
  return fails(dc == screenDC ? "CreateCompatibleDC" : "CreateCompatibleDC wrong") ? nullptr : memoryDC;
}
HBITMAP WINAPI fakeCreateDIBSection(HDC dc, const BITMAPINFO* info, UINT usage, void** bits, HANDLE section,
                                    DWORD offset) {
  if (fails(dc == screenDC ? "CreateDIBSection" : "CreateDIBSection wrong")) return nullptr;
  fake->header = info->bmiHeader;
  fake->usage = usage;
  fake->section = section;
  fake->offset = offset;
  // biHeight is negative for a top-down DIB, so it is negated to count rows. For example 1920 ×
  // 1080 × 4 = 8294400 bytes.
  fake->pixels.assign(static_cast<size_t>(info->bmiHeader.biWidth) * -info->bmiHeader.biHeight * 4, 0x11);
  *bits = fake->nullBits ? nullptr : fake->pixels.data();
  return dib;
}
// Reselecting oldObject into the memory DC is the clean-up and gives back the DIB. Selecting the
// DIB returns oldObject, or selectFailure when it is set to fail.
HGDIOBJ WINAPI fakeSelectObject(HDC dc, HGDIOBJ object) {
  if (dc != memoryDC) {
    fake->calls.push_back("SelectObject wrong");
    return nullptr;
  }
  if (object == oldObject) {
    fake->calls.push_back("SelectObject old");
    return dib;
  }
  if (fails(object == dib ? "SelectObject bitmap" : "SelectObject wrong")) return fake->selectFailure;
  return oldObject;
}
// BitBlt has no separate source size, so w and h are stored twice. onBlit runs only when it
// succeeds.
BOOL WINAPI fakeBitBlt(HDC dst, int x, int y, int w, int h, HDC src, int sx, int sy, DWORD rop) {
  if (fails(dst == memoryDC && src == screenDC ? "BitBlt" : "BitBlt wrong")) return FALSE;
  if (fake->onBlit) fake->onBlit();
  fake->blit = {x, y, w, h, sx, sy, w, h};
  fake->rop = rop;
  return TRUE;
}
// StretchBlt keeps the source width and height apart from the destination's.
BOOL WINAPI fakeStretchBlt(HDC dst, int x, int y, int w, int h, HDC src, int sx, int sy, int sw, int sh, DWORD rop) {
  if (fails(dst == memoryDC && src == screenDC ? "StretchBlt" : "StretchBlt wrong")) return FALSE;
  fake->blit = {x, y, w, h, sx, sy, sw, sh};
  fake->rop = rop;
  return TRUE;
}
int WINAPI fakeSetStretchBltMode(HDC dc, int mode) {
  fake->calls.push_back(dc == memoryDC ? "SetStretchBltMode " + std::to_string(mode) : "SetStretchBltMode wrong");
  return 1;
}
BOOL WINAPI fakeSetBrushOrgEx(HDC dc, int x, int y, LPPOINT) {
  fake->calls.push_back(dc == memoryDC ? "SetBrushOrgEx " + std::to_string(x) + "," + std::to_string(y)
                                       : "SetBrushOrgEx wrong");
  return TRUE;
}
BOOL WINAPI fakeGdiFlush() { return !fails("GdiFlush"); }
BOOL WINAPI fakeDeleteDC(HDC dc) {
  fake->calls.push_back(dc == memoryDC ? "DeleteDC" : "DeleteDC wrong");
  return TRUE;
}
BOOL WINAPI fakeDeleteObject(HGDIOBJ object) {
  fake->calls.push_back(object == dib            ? "DeleteObject bitmap"
                        : object == maskBitmap   ? "DeleteObject mask"
                        : object == colourBitmap ? "DeleteObject colour"
                                                 : "DeleteObject wrong");
  return TRUE;
}
BOOL WINAPI fakeGetCursorInfo(PCURSORINFO info) {
  // capture must fill in cbSize before calling. The fake accepts only 24 and otherwise records
  // "unsized".
  bool sized = info->cbSize == 24;
  if (fails(sized ? "GetCursorInfo" : "GetCursorInfo unsized")) return FALSE;
  *info = fake->cursor;
  return TRUE;
}
BOOL WINAPI fakeGetIconInfo(HICON icon, PICONINFO info) {
  if (fails(icon == cursorHandle ? "GetIconInfo" : "GetIconInfo wrong")) return FALSE;
  *info = ICONINFO{FALSE, fake->hotX, fake->hotY, maskBitmap, fake->iconColour};
  return TRUE;
}
// Keeps position, size, step, flags and brush so tests check where and how big the pointer was
// drawn.
BOOL WINAPI fakeDrawIconEx(HDC dc, int x, int y, HICON icon, int w, int h, UINT step, HBRUSH brush, UINT flags) {
  if (fails(dc == memoryDC && icon == cursorHandle ? "DrawIconEx" : "DrawIconEx wrong")) return FALSE;
  fake->icon = {x, y, w, h, static_cast<int>(step), static_cast<int>(flags)};
  fake->iconBrush = brush;
  return TRUE;
}

// The table capture uses in place of the system's GDI functions.
const GdiApi fakeApi{
    .getDC = fakeGetDC,
    .releaseDC = fakeReleaseDC,
    .getSystemMetrics = fakeGetSystemMetrics,
    .createCompatibleDC = fakeCreateCompatibleDC,
    .createDIBSection = fakeCreateDIBSection,
    .selectObject = fakeSelectObject,
    .bitBlt = fakeBitBlt,
    .stretchBlt = fakeStretchBlt,
    .setStretchBltMode = fakeSetStretchBltMode,
    .setBrushOrgEx = fakeSetBrushOrgEx,
    .gdiFlush = fakeGdiFlush,
    .deleteDC = fakeDeleteDC,
    .deleteObject = fakeDeleteObject,
    .getCursorInfo = fakeGetCursorInfo,
    .getIconInfo = fakeGetIconInfo,
    .drawIconEx = fakeDrawIconEx,
};

using Calls = std::vector<std::string>;

// Each test owns a FakeGdi reached through fake.
class GdiSequence : public ::testing::Test {
 protected:
  void SetUp() override { fake = &gdi; }
  void TearDown() override { fake = nullptr; }

  // Captures bounds for targetWidth; the encoder records its call and what it saw.
  base::Result<host::Bytes> run(host::Rect bounds, int64_t targetWidth, bool encodeFails = false) {
    // The encoder records "encode" in the same list as GDI, so its place after GdiFlush and before
    // the clean-ups is checked. It keeps the pointer and size it got.
    return capture(fakeApi, bounds, targetWidth, [&](uint8_t* pixels, int w, int h) -> base::Result<host::Bytes> {
      gdi.calls.push_back("encode");
      encodedPixels = pixels;
      encodedSize = {w, h};
      if (encodeFails) return base::fail("encoder broke");
      return host::Bytes{1, 2, 3};
    });
  }

  FakeGdi gdi;
  uint8_t* encodedPixels = nullptr;
  Size encodedSize;
};

// Drawing the pointer: cursor info, icon info, cursor width and height, draw, then both icon
// bitmaps deleted.
const Calls pointerCalls = {"GetCursorInfo",      "GetIconInfo",          "GetSystemMetrics 13", "GetSystemMetrics 14",
                            "DrawIconEx",         "DeleteObject mask",    "DeleteObject colour"};
// Release in reverse order of creation: put back the old object, delete the DIB, delete the memory
// DC, release the screen DC.
const Calls cleanUps = {"SelectObject old", "DeleteObject bitmap", "DeleteDC", "ReleaseDC"};

// Concatenates call lists so the expected sequences are built from the shared pieces.
Calls join(std::initializer_list<Calls> parts) {
  Calls out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Output width equals source width, so there is a single BitBlt and no stretch mode is set.
TEST_F(GdiSequence, SameSizeIsOneBlitIntoATopDownDIB) {
  auto r = run({0, 0, 1920, 1080}, 1920);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, (host::Bytes{1, 2, 3}));
  EXPECT_EQ(gdi.calls, join({{"GetDC", "CreateCompatibleDC", "CreateDIBSection", "SelectObject bitmap", "BitBlt"},
                             pointerCalls,
                             {"GdiFlush", "encode"},
                             cleanUps}));
  // 40 bytes is the header's size. The negative height makes rows run top to bottom. There are 32
  // bits per pixel, no compression and zero sizes left for GDI to fill.
  EXPECT_EQ(gdi.header.biSize, 40u);
  EXPECT_EQ(gdi.header.biWidth, 1920);
  EXPECT_EQ(gdi.header.biHeight, -1080);
  EXPECT_EQ(gdi.header.biPlanes, 1);
  EXPECT_EQ(gdi.header.biBitCount, 32);
  EXPECT_EQ(gdi.header.biCompression, 0u);
  EXPECT_EQ(gdi.header.biSizeImage, 0u);
  EXPECT_EQ(gdi.header.biXPelsPerMeter, 0);
  EXPECT_EQ(gdi.header.biClrUsed, 0u);
  EXPECT_EQ(gdi.usage, 0u);  // DIB_RGB_COLORS
  EXPECT_EQ(gdi.section, nullptr);
  EXPECT_EQ(gdi.offset, 0u);
  EXPECT_EQ(gdi.blit, (std::vector<int>{0, 0, 1920, 1080, 0, 0, 1920, 1080}));
  EXPECT_EQ(gdi.rop, 0x40CC0020u);
  // The encoder reads the DIB's own memory, at the output size.
  EXPECT_EQ(encodedPixels, gdi.pixels.data());
  EXPECT_EQ(encodedSize, (Size{1920, 1080}));
  // The pointer: position minus rectangle origin minus hot spot, unscaled.
  EXPECT_EQ(gdi.icon, (std::vector<int>{697, 398, 32, 32, 0, DI_NORMAL}));
  EXPECT_EQ(gdi.iconBrush, nullptr);
}

// A 3840×2160 monitor at x 2560 is scaled to width 1920. Halftone mode (4) and a brush origin
// reset come before StretchBlt.
TEST_F(GdiSequence, LargerSourceIsStretchedWithHalftone) {
  gdi.cursor.ptScreenPos = {2560 + 1000, 600};
  auto r = run({2560, 0, 2560 + 3840, 2160}, 1920);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(gdi.calls, join({{"GetDC", "CreateCompatibleDC", "CreateDIBSection", "SelectObject bitmap",
                              "SetStretchBltMode 4", "SetBrushOrgEx 0,0", "StretchBlt"},
                             pointerCalls,
                             {"GdiFlush", "encode"},
                             cleanUps}));
  // The height keeps the aspect ratio: 2160 × 1920 / 3840 = 1080. The source rectangle starts at
  // the monitor's x.
  EXPECT_EQ(gdi.blit, (std::vector<int>{0, 0, 1920, 1080, 2560, 0, 3840, 2160}));
  EXPECT_EQ(gdi.rop, 0x40CC0020u);
  EXPECT_EQ(gdi.header.biWidth, 1920);
  EXPECT_EQ(gdi.header.biHeight, -1080);
  EXPECT_EQ(encodedSize, (Size{1920, 1080}));
  // The pointer's screen x 3560 is 1000 inside the rectangle. Minus hot spot 3 gives 997, halved
  // to 498, and y gives (600 − 2) / 2 = 299. The 32-pixel cursor is drawn at 16.
  EXPECT_EQ(gdi.icon, (std::vector<int>{(1000 - 3) / 2, (600 - 2) / 2, 16, 16, 0, DI_NORMAL}));
}

// Each case fails one step. Only what was made is released, newest first, and the error text names
// the step. A bitmap without pixels is deleted even though CreateDIBSection succeeded.
TEST_F(GdiSequence, EveryFailureReleasesWhatWasMadeInReverseOrder) {
  const Calls made = {"GetDC", "CreateCompatibleDC", "CreateDIBSection", "SelectObject bitmap"};
  struct Case {
    const char* name;
    std::function<void(FakeGdi&)> arrange;
    bool scaled;
    std::string error;
    Calls calls;
  };
  const Case cases[] = {
      {"no screen", [](FakeGdi& g) { g.fail = {"GetDC"}; }, false, "screen access unavailable", {"GetDC"}},
      {"no memory context", [](FakeGdi& g) { g.fail = {"CreateCompatibleDC"}; }, false, "screen memory unavailable",
       {"GetDC", "CreateCompatibleDC", "ReleaseDC"}},
      {"no bitmap", [](FakeGdi& g) { g.fail = {"CreateDIBSection"}; }, false, "screen bitmap unavailable",
       {"GetDC", "CreateCompatibleDC", "CreateDIBSection", "DeleteDC", "ReleaseDC"}},
      {"bitmap without pixels", [](FakeGdi& g) { g.nullBits = true; }, false, "screen bitmap unavailable",
       {"GetDC", "CreateCompatibleDC", "CreateDIBSection", "DeleteObject bitmap", "DeleteDC", "ReleaseDC"}},
      {"select returns null", [](FakeGdi& g) { g.fail = {"SelectObject bitmap"}; }, false,
       "screen bitmap could not be selected", join({made, {"DeleteObject bitmap", "DeleteDC", "ReleaseDC"}})},
      {"select returns HGDI_ERROR",
       [](FakeGdi& g) {
         // Both null and HGDI_ERROR from SelectObject mean failure, and neither is ever put back.
         g.fail = {"SelectObject bitmap"};
         g.selectFailure = HGDI_ERROR;
       },
       false, "screen bitmap could not be selected", join({made, {"DeleteObject bitmap", "DeleteDC", "ReleaseDC"}})},
      {"blit", [](FakeGdi& g) { g.fail = {"BitBlt"}; }, false, "Windows could not capture this desktop",
       join({made, {"BitBlt"}, cleanUps})},
      {"stretch", [](FakeGdi& g) { g.fail = {"StretchBlt"}; }, true, "Windows could not capture this desktop",
       join({made, {"SetStretchBltMode 4", "SetBrushOrgEx 0,0", "StretchBlt"}, cleanUps})},
      {"flush", [](FakeGdi& g) { g.fail = {"GdiFlush"}; }, false, "Windows could not finish the screen capture",
       join({made, {"BitBlt"}, pointerCalls, {"GdiFlush"}, cleanUps})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Resets the state for each case, while fake still points at gdi.
    gdi = FakeGdi{};
    c.arrange(gdi);
    // The scaled case needs a source wider than 1920 to reach StretchBlt.
    auto r = run(c.scaled ? host::Rect{0, 0, 3840, 2160} : host::Rect{0, 0, 1920, 1080}, 1920);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_EQ(gdi.calls, c.calls);
  }
}

TEST_F(GdiSequence, AnEncoderErrorIsReturnedAfterTheCleanUps) {
  // targetWidth 0 still captures at the source size, as the BitBlt in the calls shows. The
  // encoder's error comes back unchanged, after every clean-up.
  auto r = run({0, 0, 1920, 1080}, 0, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "encoder broke");
  EXPECT_EQ(gdi.calls, join({{"GetDC", "CreateCompatibleDC", "CreateDIBSection", "SelectObject bitmap", "BitBlt"},
                             pointerCalls,
                             {"GdiFlush", "encode"},
                             cleanUps}));
}

// Pointer problems are not errors. The frame is still captured and encoded, and only the pointer
// calls differ.
TEST_F(GdiSequence, PointerTroubleLeavesTheFrameWithoutAPointer) {
  const Calls before = {"GetDC", "CreateCompatibleDC", "CreateDIBSection", "SelectObject bitmap", "BitBlt"};
  const Calls after = join({{"GdiFlush", "encode"}, cleanUps});
  struct Case {
    const char* name;
    std::function<void(FakeGdi&)> arrange;
    Calls pointer;
  };
  const Case cases[] = {
      {"hidden", [](FakeGdi& g) { g.cursor.flags = 0; }, {"GetCursorInfo"}},
      {"no cursor info", [](FakeGdi& g) { g.fail = {"GetCursorInfo"}; }, {"GetCursorInfo"}},
      {"no icon info", [](FakeGdi& g) { g.fail = {"GetIconInfo"}; }, {"GetCursorInfo", "GetIconInfo"}},
      // A monochrome cursor has no colour bitmap: only the mask is deleted.
      {"monochrome", [](FakeGdi& g) { g.iconColour = nullptr; },
       {"GetCursorInfo", "GetIconInfo", "GetSystemMetrics 13", "GetSystemMetrics 14", "DrawIconEx",
        "DeleteObject mask"}},
      // A failed draw still deletes the icon's bitmaps.
      {"draw fails", [](FakeGdi& g) { g.fail = {"DrawIconEx"}; }, pointerCalls},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gdi = FakeGdi{};
    c.arrange(gdi);
    auto r = run({0, 0, 1920, 1080}, 1920);
    ASSERT_TRUE(r) << r.error().text();
    // before, the pointer calls and after must follow one another exactly, so a skipped or extra
    // clean-up shows.
    EXPECT_EQ(gdi.calls, join({before, c.pointer, after}));
  }
}

TEST_F(GdiSequence, UnsupportedSizesTouchNoGdi) {
  // Rectangles are left, top, right, bottom. These are 40000 wide, 10000×9000, and zero wide; each
  // is refused before any GDI call.
  for (host::Rect bad : {host::Rect{0, 0, 40000, 1}, host::Rect{0, 0, 10000, 9000}, host::Rect{5, 5, 5, 100}}) {
    gdi.calls.clear();
    auto r = run(bad, 1920);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "unsupported display size");
    EXPECT_TRUE(gdi.calls.empty());
  }
  // The upper edge of what is accepted.
  EXPECT_TRUE(run({0, 0, 10000, 8000}, 1920));
}

// A context cancelled beforehand returns canceled without touching GDI.
TEST_F(GdiSequence, DesktopChecksTheContextBeforeCapturingAndBeforeEncoding) {
  WindowsDesktop desktop(WindowsDesktop::Hooks{.gdi = &fakeApi, .windowsJPEG = false});
  auto [ctx, cancel] = base::withCancel(base::background());
  cancel();
  auto r = desktop.FrameInBounds(ctx, host::Preset{.FPS = 10, .Width = 1920, .Quality = 80}, {0, 0, 1920, 1080});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(base::ErrorKind::canceled));
  EXPECT_TRUE(gdi.calls.empty());
}

TEST_F(GdiSequence, CancellingDuringTheCaptureStopsBeforeEncodingAndStillCleansUp) {
  WindowsDesktop desktop(WindowsDesktop::Hooks{.gdi = &fakeApi, .windowsJPEG = false});
  auto [ctx, cancel] = base::withCancel(base::background());
  // Cancelling inside BitBlt lets the capture finish through GdiFlush but skips encode, and the
  // clean-ups still all run.
  gdi.onBlit = cancel;
  auto r = desktop.FrameInBounds(ctx, host::Preset{.FPS = 10, .Width = 1920, .Quality = 80}, {0, 0, 1920, 1080});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(base::ErrorKind::canceled));
  EXPECT_EQ(gdi.calls, join({{"GetDC", "CreateCompatibleDC", "CreateDIBSection", "SelectObject bitmap", "BitBlt"},
                             pointerCalls,
                             {"GdiFlush"},
                             cleanUps}));
}

// Frame uses the origin and the primary screen's metrics. A preset width of 1920 above 1280 does
// not stretch, so the JPEG stays 1280×720.
TEST_F(GdiSequence, FrameCapturesThePrimaryMonitorFromTheOrigin) {
  gdi.screenW = 1280;
  gdi.screenH = 720;
  WindowsDesktop desktop(WindowsDesktop::Hooks{.gdi = &fakeApi, .windowsJPEG = false});
  auto r = desktop.Frame(base::background(), host::Preset{.FPS = 10, .Width = 1920, .Quality = 80});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(gdi.blit, (std::vector<int>{0, 0, 1280, 720, 0, 0, 1280, 720}));
  // The built-in encoder made a JPEG of the output size.
  int w = 0, h = 0, n = 0;
  // Decoded to three channels to check that it is a JPEG and to read its size.
  stbi_uc* img = stbi_load_from_memory(r->data(), static_cast<int>(r->size()), &w, &h, &n, 3);
  ASSERT_NE(img, nullptr);
  stbi_image_free(img);
  EXPECT_EQ(w, 1280);
  EXPECT_EQ(h, 720);
}

// GDI cannot say what changed, so the pixels are fingerprinted: the same
// picture again is not encoded, and any changed pixel is.
TEST_F(GdiSequence, AnUnchangedPictureIsNotEncodedAgain) {
  // A small screen keeps the repeated captures and encodes cheap.
  gdi.screenW = 640;
  gdi.screenH = 360;
  WindowsDesktop desktop(WindowsDesktop::Hooks{.gdi = &fakeApi, .windowsJPEG = false});
  const host::Preset p{.FPS = 10, .Width = 1920, .Quality = 80};
  auto first = desktop.FrameIfChanged(base::background(), p, std::nullopt, std::nullopt);
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_FALSE(first->jpeg.empty());
  ASSERT_TRUE(first->stamp);

  // Passing the previous stamp: an equal fingerprint gives empty jpeg and the same stamp back.
  auto same = desktop.FrameIfChanged(base::background(), p, std::nullopt, first->stamp);
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->jpeg.empty());
  EXPECT_EQ(same->stamp, first->stamp);
  EXPECT_EQ(gdi.calls.back(), "ReleaseDC") << "the capture still cleans up";

  // One pixel of the last row differs.
  gdi.onBlit = [&] { fake->pixels[fake->pixels.size() - 2] = 0x99; };
  // onBlit changes one byte near the end of the DIB during this capture.
  auto changed = desktop.FrameIfChanged(base::background(), p, std::nullopt, first->stamp);
  ASSERT_TRUE(changed);
  EXPECT_FALSE(changed->jpeg.empty());
  EXPECT_NE(changed->stamp, first->stamp);

  // A rectangle of the screen is compared like the whole.
  auto part = desktop.FrameIfChanged(base::background(), p, host::Rect{0, 0, 320, 180}, std::nullopt);
  ASSERT_TRUE(part);
  // The stamp of the partial capture is compared with a second capture of the same rectangle.
  auto partAgain = desktop.FrameIfChanged(base::background(), p, host::Rect{0, 0, 320, 180}, part->stamp);
  ASSERT_TRUE(partAgain);
  EXPECT_TRUE(partAgain->jpeg.empty());
}

TEST(PixelStamp, AnyChangedByteOrSizeChangesIt) {
  // 37 × 5 pixels is 740 bytes, filled with i × 7 so neighbouring bytes differ.
  std::vector<uint8_t> px(37 * 5 * 4);
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(i * 7);
  const auto base = pixelStamp(px.data(), 37, 5);
  EXPECT_EQ(pixelStamp(px.data(), 37, 5), base);
  // Every position, each of the four lanes and the tail past them included.
  for (std::size_t i = 0; i < px.size(); ++i) {
    // Flips the top bit and then restores it, so each position is tested against the base picture.
    px[i] ^= 0x80;
    EXPECT_NE(pixelStamp(px.data(), 37, 5), base) << i;
    px[i] ^= 0x80;
  }
  // The same bytes in another shape are another picture.
  EXPECT_NE(pixelStamp(px.data(), 5, 37), base);
  // Two equal changes in one lane do not cancel out.
  px[0] ^= 1;
  px[32] ^= 1;
  EXPECT_NE(pixelStamp(px.data(), 37, 5), base);
}

// The resolution uses the multiplication sign, and the platform is the constant "Windows".
TEST_F(GdiSequence, InfoDescribesTheComputer) {
  gdi.screenW = 2560;
  gdi.screenH = 1440;
  WindowsDesktop desktop(WindowsDesktop::Hooks{.gdi = &fakeApi});
  auto info = desktop.Info();
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->Resolution, "2560 \u00d7 1440");
  EXPECT_EQ(info->Platform, "Windows");
  EXPECT_FALSE(info->Name.empty());
  EXPECT_FALSE(info->Displays.empty());
  EXPECT_TRUE(info->DisplayRefresh);
  EXPECT_TRUE(info->PresentationStart);
  EXPECT_TRUE(info->KeyboardFunctionKeys);

  // A zero or negative screen size makes Info fail with one message.
  for (auto [w, h] : {std::pair{0, 1080}, std::pair{1920, 0}, std::pair{-1, -1}}) {
    gdi.screenW = w;
    gdi.screenH = h;
    auto bad = desktop.Info();
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "desktop unavailable");
  }
}

// ---- Encoders ----------------------------------------------------------------

struct Decoded {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
  bool ok() const { return width > 0; }
  // Red, green, blue at (x, y).
  std::array<int, 3> at(int x, int y) const {
    // stb_image rows are packed with three bytes per pixel and no padding.
    const uint8_t* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
    return {p[0], p[1], p[2]};
  }
};

Decoded decode(const host::Bytes& jpeg) {
  Decoded d;
  int n = 0;
  stbi_uc* img = stbi_load_from_memory(jpeg.data(), static_cast<int>(jpeg.size()), &d.width, &d.height, &n, 3);
  // Undecodable bytes give width 0, which ok() reports.
  if (!img) return {};
  d.rgb.assign(img, img + static_cast<size_t>(d.width) * d.height * 3);
  stbi_image_free(img);
  return d;
}

// JPEG is lossy, so each channel may be off by up to tolerance, 12 by default.
bool closeTo(std::array<int, 3> got, std::array<int, 3> want, int tolerance = 12) {
  for (int i = 0; i < 3; ++i) {
    if (std::abs(got[i] - want[i]) > tolerance) return false;
  }
  return true;
}

// Formats a colour for failure messages.
std::string text(std::array<int, 3> c) {
  return std::to_string(c[0]) + "," + std::to_string(c[1]) + "," + std::to_string(c[2]);
}

// Blue-green-red-unused pixels: left half a colour, right half noise.
std::vector<uint8_t> testPixels(int w, int h, std::array<uint8_t, 3> rgb) {
  // Four bytes per pixel in blue, green, red order, as the capture DIB holds them.
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
  uint32_t seed = 12345;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &px[(static_cast<size_t>(y) * w + x) * 4];
      if (x < w / 2) {
        p[0] = rgb[2], p[1] = rgb[1], p[2] = rgb[0];
      } else {
        // A fixed-seed linear congruential step, so the noise is the same each run and JPEG size
        // depends on quality.
        seed = seed * 1103515245 + 12345;
        p[0] = static_cast<uint8_t>(seed >> 16), p[1] = static_cast<uint8_t>(seed >> 8), p[2] = static_cast<uint8_t>(seed >> 24);
      }
      p[3] = 0;  // the unused byte carries nothing
    }
  }
  return px;
}

TEST(BuiltinJPEG, SwapsToRGBAAndEncodesAValidBaselineImage) {
  auto px = testPixels(64, 48, {220, 30, 40});
  // Starts non-empty so the test sees builtinJPEG replace the contents, not append to them.
  host::Bytes out{9, 9, 9};  // emptied before use
  ASSERT_TRUE(builtinJPEG(px.data(), 64, 48, 90, out));
  ASSERT_GE(out.size(), 4u);
  // 0xFF 0xD8 is the JPEG start-of-image marker.
  EXPECT_EQ(out[0], 0xFF);
  EXPECT_EQ(out[1], 0xD8);
  auto d = decode(out);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d.width, 64);
  EXPECT_EQ(d.height, 48);
  EXPECT_TRUE(closeTo(d.at(8, 24), {220, 30, 40})) << text(d.at(8, 24));
  // In place: red and blue swapped, the fourth byte set.
  EXPECT_EQ(px[0], 220);
  EXPECT_EQ(px[2], 40);
  EXPECT_EQ(px[3], 255);
}

TEST(BuiltinJPEG, QualityChangesTheSize) {
  auto low = testPixels(128, 96, {10, 120, 250});
  auto high = low;
  host::Bytes small, large;
  ASSERT_TRUE(builtinJPEG(low.data(), 128, 96, 10, small));
  ASSERT_TRUE(builtinJPEG(high.data(), 128, 96, 95, large));
  // Quality 10 must give less than half the bytes of quality 95.
  EXPECT_LT(small.size() * 2, large.size());
  // Out-of-range qualities are limited, not refused.
  auto edge = testPixels(16, 16, {1, 2, 3});
  host::Bytes out;
  // Qualities 0 and 1000 still encode to a valid image.
  EXPECT_TRUE(builtinJPEG(edge.data(), 16, 16, 0, out));
  EXPECT_TRUE(decode(out).ok());
  EXPECT_TRUE(builtinJPEG(edge.data(), 16, 16, 1000, out));
  EXPECT_TRUE(decode(out).ok());
}

TEST(WindowsJPEG, EncodesWithGdiplusWhenItStarts) {
  if (!quillmar::testing::onWine()) {
    ASSERT_TRUE(gdiplusAvailable()) << "GDI+ is part of every Windows";
  }
  // Under Wine GDI+ may not start; then windowsJPEG must return nothing rather than bytes.
  if (!gdiplusAvailable()) {
    EXPECT_FALSE(windowsJPEG(testPixels(8, 8, {0, 0, 0}).data(), 8, 8, 80));
    return;
  }
  auto px = testPixels(96, 64, {30, 200, 90});
  auto jpeg = windowsJPEG(px.data(), 96, 64, 85);
  ASSERT_TRUE(jpeg);
  auto d = decode(*jpeg);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d.width, 96);
  EXPECT_EQ(d.height, 64);
  EXPECT_TRUE(closeTo(d.at(10, 30), {30, 200, 90})) << text(d.at(10, 30));
  // GDI+ reads the pixels and leaves them as they were.
  EXPECT_EQ(px[0], 90);
  if (!quillmar::testing::onWine()) {
    // Wine's GDI+ ignores the quality; Windows' follows it.
    auto small = windowsJPEG(px.data(), 96, 64, 5);
    ASSERT_TRUE(small);
    EXPECT_LT(small->size(), jpeg->size());
  }
}

// ---- Real captures -----------------------------------------------------------

constexpr COLORREF windowColour = RGB(20, 200, 60);
// Left, top, right, bottom: the window covers x 100 to 399 and y 80 to 279.
constexpr RECT windowPlace = {100, 80, 400, 280};

class RealCapture : public ::testing::Test {
 protected:
  // Waits until the window's middle shows its colour on the screen DC; the result is not asserted,
  // so a slow window makes later checks fail instead.
  void SetUp() override {
    // Away from the window, so that only the pointer test sees a pointer there.
    SetCursorPos(1000, 900);
    testing::pumpUntil([&] {
      COLORREF c = GetPixel(screen_, 250, 180);
      return c == windowColour;
    }, std::chrono::seconds(5));
  }
  // Releases the DC that screen_ got when the fixture was made.
  void TearDown() override { ReleaseDC(nullptr, screen_); }

  // The raw pixels of one capture of bounds.
  struct Pixels {
    int width = 0, height = 0;
    std::vector<uint8_t> bgrx;
    // Pixels are blue, green, red and a fourth byte, so red is at offset 2.
    std::array<int, 3> rgbAt(int x, int y) const {
      const uint8_t* p = &bgrx[(static_cast<size_t>(y) * width + x) * 4];
      return {p[2], p[1], p[0]};
    }
  };
  // Uses the system GDI with an encoder that copies the pixels out and returns empty bytes.
  base::Result<Pixels> grab(host::Rect bounds, int64_t targetWidth) {
    Pixels out;
    auto r = capture(systemGdi(), bounds, targetWidth, [&](uint8_t* px, int w, int h) -> base::Result<host::Bytes> {
      out.width = w;
      out.height = h;
      out.bgrx.assign(px, px + static_cast<size_t>(w) * h * 4);
      return host::Bytes{};
    });
    if (!r) return base::fail(r.error());
    return out;
  }

  // Declared before screen_, so the window exists before the DC is taken.
  testing::TestWindow window_{windowPlace, windowColour};
  HDC screen_ = GetDC(nullptr);
};

const std::array<int, 3> green = {20, 200, 60};

TEST_F(RealCapture, FindsTheWindowInThePixelsAndInTheJPEG) {
  const int screenW = GetSystemMetrics(SM_CXSCREEN), screenH = GetSystemMetrics(SM_CYSCREEN);
  auto px = grab({0, 0, screenW, screenH}, 0);
  ASSERT_TRUE(px) << px.error().text();
  ASSERT_EQ(px->width, screenW);
  ASSERT_EQ(px->height, screenH);
  // The corners (100, 80) and (399, 279) are inside; one pixel past either edge is not.
  EXPECT_EQ(px->rgbAt(100, 80), green);
  EXPECT_EQ(px->rgbAt(399, 279), green);
  EXPECT_EQ(px->rgbAt(250, 180), green);
  EXPECT_NE(px->rgbAt(99, 80), green);
  EXPECT_NE(px->rgbAt(400, 279), green);

  // A rectangle that starts inside the window: the window is at its origin.
  auto part = grab({300, 200, 500, 300}, 0);
  ASSERT_TRUE(part) << part.error().text();
  // Bounds start at (300, 200), so the window's last pixel (399, 279) is at (99, 79).
  EXPECT_EQ(part->rgbAt(0, 0), green);
  EXPECT_EQ(part->rgbAt(99, 79), green);
  EXPECT_NE(part->rgbAt(100, 80), green);

  // Both encoders must show the window in the decoded JPEG.
  for (bool gdiplus : {true, false}) {
    SCOPED_TRACE(gdiplus ? "GDI+ when available" : "built-in encoder");
    WindowsDesktop desktop(WindowsDesktop::Hooks{.windowsJPEG = gdiplus});
    // Width 0 keeps the screen width.
    auto jpeg = desktop.Frame(base::background(), host::Preset{.FPS = 10, .Width = 0, .Quality = 90});
    ASSERT_TRUE(jpeg) << jpeg.error().text();
    auto d = decode(*jpeg);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d.width, screenW);
    EXPECT_EQ(d.height, screenH);
    EXPECT_TRUE(closeTo(d.at(250, 180), green)) << text(d.at(250, 180));
    EXPECT_TRUE(closeTo(d.at(110, 90), green)) << text(d.at(110, 90));
  }
}

TEST_F(RealCapture, HalftoneScalingKeepsTheWindow) {
  const int screenW = GetSystemMetrics(SM_CXSCREEN), screenH = GetSystemMetrics(SM_CYSCREEN);
  // Half the screen width; the height halves with it.
  auto px = grab({0, 0, screenW, screenH}, screenW / 2);
  ASSERT_TRUE(px) << px.error().text();
  ASSERT_EQ(px->width, screenW / 2);
  ASSERT_EQ(px->height, screenH / 2);
  // The window's middle, halved; its edges blend with what surrounds it.
  EXPECT_TRUE(closeTo(px->rgbAt(125, 90), green, 4)) << text(px->rgbAt(125, 90));
  EXPECT_TRUE(closeTo(px->rgbAt(60, 50), green, 4)) << text(px->rgbAt(60, 50));
  // (210, 150) is screen (420, 300), beyond the window, so even a wide tolerance must fail.
  EXPECT_FALSE(closeTo(px->rgbAt(210, 150), green, 40)) << text(px->rgbAt(210, 150));

  // Default hooks use the system GDI.
  WindowsDesktop desktop;
  auto jpeg = desktop.FrameInBounds(base::background(),
                                    host::Preset{.FPS = 10, .Width = screenW / 2, .Quality = 80},
                                    {0, 0, screenW, screenH});
  ASSERT_TRUE(jpeg) << jpeg.error().text();
  auto d = decode(*jpeg);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d.width, screenW / 2);
  EXPECT_TRUE(closeTo(d.at(125, 90), green)) << text(d.at(125, 90));
}

TEST_F(RealCapture, DrawsThePointer) {
  // Left, top, right, bottom: 200×160 pixels, all of them the window's colour.
  const host::Rect area{150, 100, 350, 260};  // inside the window
  auto count = [&](const Pixels& p) {
    int differing = 0;
    for (int y = 0; y < p.height; ++y)
      for (int x = 0; x < p.width; ++x) differing += p.rgbAt(x, y) != green;
    return differing;
  };
  auto without = grab(area, 0);
  ASSERT_TRUE(without) << without.error().text();
  // With the pointer moved away, every pixel is the window's colour.
  EXPECT_EQ(count(*without), 0);

  // Sets an arrow cursor, then waits until it shows at x 250, since the move is not seen at once.
  SetCursorPos(250, 180);
  SetCursor(LoadCursorW(nullptr, IDC_ARROW));
  CURSORINFO info{};
  info.cbSize = sizeof info;
  ASSERT_TRUE(testing::pumpUntil([&] {
    return GetCursorInfo(&info) && (info.flags & CURSOR_SHOWING) && info.ptScreenPos.x == 250;
  }, std::chrono::seconds(5)));
  auto with = grab(area, 0);
  ASSERT_TRUE(with) << with.error().text();
  // More than 20 pixels differ from the window's colour.
  EXPECT_GT(count(*with), 20);
  // The arrow's tip is at its hot spot: the pixel there is the pointer's, the
  // window shows left of and above it.
  EXPECT_NE(with->rgbAt(100, 80), green);
  // Area (100, 80) is screen (250, 180), the hot spot. (90, 70) lies up and to the left of the
  // arrow's tip.
  EXPECT_EQ(with->rgbAt(90, 70), green);
  // Moves the pointer away again so later captures see no pointer in the window.
  SetCursorPos(1000, 900);
}

}  // namespace
}  // namespace quillmar::platform
