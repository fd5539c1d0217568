/*
 * Encodes captured frames as JPEG in two ways: through GDI+ procedures looked up by name once per
 * process, or with the bundled stb encoder. gdiplus() resolves the procedures and starts GDI+ in a
 * function-local static, and windowsJPEG uses them to wrap the pixels in a bitmap, save it into a
 * memory stream and copy the stream out. Any GDI+ failure gives nullopt so the caller can try
 * builtinJPEG, which rewrites the pixels in place before encoding and so must run second.
 */
#include "platform/windows/jpeg.h"

#include "platform/windows/win32.h"

#include <objidl.h>

#include <algorithm>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#define STBI_WRITE_NO_STDIO
#include "stb_image_write.h"

namespace quillmar::platform {
namespace {

// The flat GDI+ API, declared here because it is bound by name at run time.
struct GdiplusStartupInput {
  // These layouts mirror the flat GDI+ API's records field for field; GDI+ reads them directly.
  UINT32 GdiplusVersion;
  void* DebugEventCallback;
  BOOL SuppressBackgroundThread;
  BOOL SuppressExternalCodecs;
};
struct EncoderParameter {
  GUID Guid;
  ULONG NumberOfValues;
  ULONG Type;
  void* Value;
};
struct EncoderParameters {
  UINT Count;
  EncoderParameter Parameter[1];
};

using GdiplusStartupFn = int(WINAPI*)(ULONG_PTR*, const GdiplusStartupInput*, void*);
using CreateBitmapFromScan0Fn = int(WINAPI*)(INT, INT, INT, INT, BYTE*, void**);
using SaveImageToStreamFn = int(WINAPI*)(void*, IStream*, const CLSID*, const EncoderParameters*);
using DisposeImageFn = int(WINAPI*)(void*);
using CreateMemStreamFn = IStream*(WINAPI*)(const BYTE*, UINT);

constexpr INT pixelFormat32bppRGB = 0x00022009;
constexpr ULONG encoderParameterValueTypeLong = 4;
constexpr GUID encoderQuality = {0x1D5BE4B5, 0xFA4A, 0x452D, {0x9C, 0xDD, 0x5D, 0xB3, 0x51, 0x05, 0xE7, 0xEB}};
constexpr CLSID jpegEncoder = {0x557CF401, 0x1A04, 0x11D3, {0x9A, 0x73, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E}};
// 8 * 1024 * 1024 = 8388608 bytes; larger results are refused.
constexpr ULONGLONG maxJPEGBytes = 8 * 1024 * 1024;

// ok is true only when all five procedures were found and GdiplusStartup returned 0.
struct Gdiplus {
  bool ok = false;
  CreateBitmapFromScan0Fn createBitmap = nullptr;
  SaveImageToStreamFn save = nullptr;
  DisposeImageFn dispose = nullptr;
  CreateMemStreamFn memStream = nullptr;
};

const Gdiplus& gdiplus() {
  // A function-local static starts GDI+ exactly once, also under concurrent
  // first use.
  static const Gdiplus g = [] {
    Gdiplus g;
    auto startup = systemProc<GdiplusStartupFn>(L"gdiplus.dll", "GdiplusStartup");
    g.createBitmap = systemProc<CreateBitmapFromScan0Fn>(L"gdiplus.dll", "GdipCreateBitmapFromScan0");
    g.save = systemProc<SaveImageToStreamFn>(L"gdiplus.dll", "GdipSaveImageToStream");
    g.dispose = systemProc<DisposeImageFn>(L"gdiplus.dll", "GdipDisposeImage");
    g.memStream = systemProc<CreateMemStreamFn>(L"shlwapi.dll", "SHCreateMemStream");
    // Returning here leaves ok false, and because g is static it stays false for the process.
    if (!startup || !g.createBitmap || !g.save || !g.dispose || !g.memStream) return g;
    GdiplusStartupInput input{.GdiplusVersion = 1, .DebugEventCallback = nullptr, .SuppressBackgroundThread = FALSE,
                              .SuppressExternalCodecs = TRUE};
    ULONG_PTR token = 0;
    g.ok = startup(&token, &input, nullptr) == 0;
    return g;
  }();
  return g;
}

}  // namespace

bool gdiplusAvailable() { return gdiplus().ok; }

std::optional<host::Bytes> windowsJPEG(const uint8_t* pixels, int width, int height, int64_t quality) {
  const Gdiplus& g = gdiplus();
  if (!g.ok) return std::nullopt;

  void* bitmap = nullptr;
  // GDI+ only reads the pixels when it saves; the cast is its API's.
  if (g.createBitmap(width, height, width * 4, pixelFormat32bppRGB, const_cast<BYTE*>(pixels), &bitmap) != 0 ||
      !bitmap) {
    return std::nullopt;
  }
  // The bitmap is disposed on every return from here on; the stream, guarded later, is released
  // before it.
  ScopeExit dispose([&] { g.dispose(bitmap); });

  IStream* raw = g.memStream(nullptr, 0);
  if (!raw) return std::nullopt;
  ScopeExit release([&] { raw->Release(); });

  // q must stay alive until save returns, since the parameter holds only its address.
  ULONG q = static_cast<ULONG>(quality);
  EncoderParameters params{};
  params.Count = 1;
  params.Parameter[0] = EncoderParameter{
      .Guid = encoderQuality, .NumberOfValues = 1, .Type = encoderParameterValueTypeLong, .Value = &q};
  if (g.save(bitmap, raw, &jpegEncoder, &params) != 0) return std::nullopt;

  LARGE_INTEGER zero{};
  ULARGE_INTEGER end{};
  // Seeking to the end yields the encoded size; the stream must be rewound before reading.
  if (FAILED(raw->Seek(zero, STREAM_SEEK_END, &end))) return std::nullopt;
  // An empty stream or one above the 8 MiB cap counts as failure.
  if (end.QuadPart < 1 || end.QuadPart > maxJPEGBytes) return std::nullopt;
  if (FAILED(raw->Seek(zero, STREAM_SEEK_SET, nullptr))) return std::nullopt;
  host::Bytes out(static_cast<size_t>(end.QuadPart));
  ULONG read = 0;
  // One Read must return the whole stream; a short read is a failure.
  if (FAILED(raw->Read(out.data(), static_cast<ULONG>(out.size()), &read)) || read != out.size()) {
    return std::nullopt;
  }
  return out;
}

base::Result<void> builtinJPEG(uint8_t* pixels, int width, int height, int64_t quality, host::Bytes& out) {
  // Clearing keeps the capacity, so the reused buffer holds only this frame.
  out.clear();
  const size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);
  // Worked example: a pixel stored as 10, 20, 30, 0 becomes 30, 20, 10, 255.
  for (size_t i = 0; i < n; ++i) {
    uint8_t* p = pixels + i * 4;
    std::swap(p[0], p[2]);
    p[3] = 255;
  }
  // stb calls this repeatedly with successive chunks, each appended to out.
  auto append = [](void* context, void* data, int size) {
    auto* buffer = static_cast<host::Bytes*>(context);
    auto* bytes = static_cast<const uint8_t*>(data);
    buffer->insert(buffer->end(), bytes, bytes + size);
  };
  // Quality 0 becomes 1 and 150 becomes 100.
  int q = static_cast<int>(std::clamp<int64_t>(quality, 1, 100));
  if (!stbi_write_jpg_to_func(append, &out, width, height, 4, pixels, q)) {
    return base::fail("JPEG encoding failed");
  }
  return {};
}

}  // namespace quillmar::platform
