#include "platform/linux/capture.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "libyuv/convert_from_argb.h"
#include "libyuv/scale.h"
#include "platform/geometry.h"
#include "platform/linux/x11_connection.h"

namespace quillmar::platform {

namespace {

// Full-range YCbCr 4:2:0 as JPEG stores it, in the layout TurboJPEG reads:
// the luma plane padded to even width and height.
struct Planes {
  int width = 0, height = 0;
  std::vector<uint8_t> y, u, v;

  int yStride() const { return (width + 1) & ~1; }
  int cStride() const { return (width + 1) / 2; }

  void resize(int w, int h) {
    width = w;
    height = h;
    size_t ch = static_cast<size_t>(h + 1) / 2;
    y.resize(static_cast<size_t>(yStride()) * ch * 2);
    u.resize(static_cast<size_t>(cStride()) * ch);
    v.resize(u.size());
  }

  // libyuv writes only width × height luma samples; repeat the edge into the
  // padding so the encoder sees no stray values there.
  void padLuma() {
    auto stride = static_cast<size_t>(yStride());
    auto w = static_cast<size_t>(width), h = static_cast<size_t>(height);
    if (stride != w) {
      for (size_t row = 0; row < h; ++row) y[row * stride + w] = y[row * stride + w - 1];
    }
    if (h % 2 != 0) std::memcpy(&y[h * stride], &y[(h - 1) * stride], stride);
  }
};

}  // namespace

struct FrameGrabber::State {
  std::string displayName;
  std::unique_ptr<X11Connection> conn;
  bool shmAllowed = true;
  bool shmOk = false;
  bool fixesOk = false;
  int fixesEvent = 0;

  // Damage on the root window, reported once when it stops being empty and
  // subtracted after every report, so each report costs one event.
  bool damageOk = false;
  int damageEvent = 0;
  Damage damage = 0;
  std::uint64_t changes = 0;  // reports and pointer moves seen; also moves on every new connection
  int pointerX = 0, pointerY = 0;

  XImage* shmImage = nullptr;
  XShmSegmentInfo shm{};
  int shmWidth = 0, shmHeight = 0;

  std::vector<uint8_t> full;  // source pixels when they cannot stay in the segment
  Planes source;              // the source as YCbCr 4:2:0
  Planes scaled;              // the output when it is smaller than the source
  tjhandle tj = nullptr;
  unsigned char* jpeg = nullptr;
  unsigned long jpegCap = 0;

  ~State() {
    dropShm();
    if (jpeg) tjFree(jpeg);
    if (tj) tjDestroy(tj);
  }

  void dropShm() {
    if (!shmImage) return;
    if (conn && !conn->dead()) XShmDetach(conn->get(), &shm);
    XDestroyImage(shmImage);  // frees the XImage only; data is the segment
    shmdt(shm.shmaddr);
    shmImage = nullptr;
    shmWidth = shmHeight = 0;
  }

  base::Result<void> connect() {
    if (conn && conn->dead()) {
      dropShm();
      conn.reset();
    }
    if (conn) return {};
    auto c = X11Connection::open(displayName);
    if (!c) return base::fail("screen access unavailable");
    conn = std::move(*c);
    ::Display* d = conn->get();
    int major = 0, minor = 0;
    Bool pixmaps = False;
    shmOk = shmAllowed && XShmQueryVersion(d, &major, &minor, &pixmaps);
    int err = 0;
    fixesOk = XFixesQueryExtension(d, &fixesEvent, &err);
    damageOk = XDamageQueryExtension(d, &damageEvent, &err);
    damage = damageOk ? XDamageCreate(d, DefaultRootWindow(d), XDamageReportNonEmpty) : 0;
    // The pointer's shape is in the picture too. Only stamp() reads events,
    // so none are asked for without it.
    if (damageOk && fixesOk) XFixesSelectCursorInput(d, DefaultRootWindow(d), XFixesDisplayCursorNotifyMask);
    ++changes;
    return {};
  }

  // Reads the queued reports after one round trip, which also gives the
  // pointer's place: everything drawn before it is in the queue by then.
  std::optional<std::uint64_t> stamp() {
    if (!connect() || !damageOk) return std::nullopt;
    ::Display* d = conn->get();
    Window root = DefaultRootWindow(d), child = 0;
    int x = 0, y = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    if (!XQueryPointer(d, root, &root, &child, &x, &y, &wx, &wy, &mask) || conn->dead()) return std::nullopt;
    bool changed = false;
    while (XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      const bool drawn = ev.type == damageEvent + XDamageNotify;
      const bool newShape = fixesOk && ev.type == fixesEvent + XFixesCursorNotify;
      changed = changed || drawn || newShape;
    }
    changed = changed || x != pointerX || y != pointerY;
    pointerX = x;
    pointerY = y;
    if (changed) {
      ++changes;
      XDamageSubtract(d, damage, None, None);
      XFlush(d);
    }
    if (conn->dead()) return std::nullopt;
    return changes;
  }

  // A segment of exactly w × h; recreated only when the size changes.
  bool ensureShm(int w, int h) {
    if (shmImage && shmWidth == w && shmHeight == h) return true;
    dropShm();
    ::Display* d = conn->get();
    int scr = DefaultScreen(d);
    XImage* img = XShmCreateImage(d, DefaultVisual(d, scr), DefaultDepth(d, scr), ZPixmap, nullptr, &shm, w, h);
    if (!img) return false;
    int id = shmget(IPC_PRIVATE, static_cast<size_t>(img->bytes_per_line) * h, IPC_CREAT | 0600);
    if (id < 0) {
      XDestroyImage(img);
      return false;
    }
    shm.shmid = id;
    shm.shmaddr = img->data = static_cast<char*>(shmat(id, nullptr, 0));
    shmctl(id, IPC_RMID, nullptr);  // gone once both sides detach
    if (shm.shmaddr == reinterpret_cast<char*>(-1)) {
      img->data = nullptr;
      XDestroyImage(img);
      return false;
    }
    shm.readOnly = False;
    ErrorTrap trap;
    XShmAttach(d, &shm);
    if (trap.check(d) != 0) {
      // A remote server cannot share our memory; stay with XGetImage.
      XDestroyImage(img);
      shmdt(shm.shmaddr);
      shmOk = false;
      return false;
    }
    shmImage = img;
    shmWidth = w;
    shmHeight = h;
    return true;
  }

  static bool usableFormat(const XImage* img) {
    return img->bits_per_pixel == 32 && img->byte_order == LSBFirst && img->red_mask == 0xff0000 &&
           img->green_mask == 0xff00 && img->blue_mask == 0xff;
  }

  // Premultiplied ARGB from XFixes over BGRX; silently skipped on failure.
  void drawPointer(uint8_t* px, int stride, const host::Rect& b) {
    if (!fixesOk) return;
    XFixesCursorImage* cur = XFixesGetCursorImage(conn->get());
    if (!cur) return;
    int64_t left = cur->x - cur->xhot - b.MinX;
    int64_t top = cur->y - cur->yhot - b.MinY;
    int64_t w = b.width(), h = b.height();
    for (int cy = 0; cy < cur->height; ++cy) {
      int64_t y = top + cy;
      if (y < 0 || y >= h) continue;
      for (int cx = 0; cx < cur->width; ++cx) {
        int64_t x = left + cx;
        if (x < 0 || x >= w) continue;
        auto argb = static_cast<uint32_t>(cur->pixels[static_cast<size_t>(cy) * cur->width + cx]);
        uint32_t a = argb >> 24;
        if (a == 0) continue;
        uint8_t* p = px + y * stride + x * 4;
        uint32_t inv = 255 - a;
        p[0] = static_cast<uint8_t>(std::min<uint32_t>(255, (argb & 0xff) + (p[0] * inv + 127) / 255));
        p[1] = static_cast<uint8_t>(std::min<uint32_t>(255, ((argb >> 8) & 0xff) + (p[1] * inv + 127) / 255));
        p[2] = static_cast<uint8_t>(std::min<uint32_t>(255, ((argb >> 16) & 0xff) + (p[2] * inv + 127) / 255));
      }
    }
    XFree(cur);
  }

  // Source pixels of bounds as BGRX; parts outside the root window stay black.
  base::Result<std::pair<uint8_t*, int>> readPixels(const host::Rect& b) {
    ::Display* d = conn->get();
    Window root = DefaultRootWindow(d);
    int w = static_cast<int>(b.width()), h = static_cast<int>(b.height());
    // The usual case in one round trip: the server refuses a rectangle that
    // leaves the screen, and only then do we look at the screen's size.
    if (shmOk && b.MinX >= 0 && b.MinY >= 0 && ensureShm(w, h)) {
      ErrorTrap trap;
      Bool ok = XShmGetImage(d, root, shmImage, static_cast<int>(b.MinX), static_cast<int>(b.MinY), AllPlanes);
      if (conn->dead()) return base::fail("X server could not capture this desktop");
      if (ok && usableFormat(shmImage)) {
        return std::pair{reinterpret_cast<uint8_t*>(shmImage->data), shmImage->bytes_per_line};
      }
    }
    Window rr;
    int rx, ry;
    unsigned rw = 0, rh = 0, bw, depth;
    if (!XGetGeometry(d, root, &rr, &rx, &ry, &rw, &rh, &bw, &depth) || conn->dead()) {
      return base::fail("X server could not capture this desktop");
    }
    int64_t x0 = std::max<int64_t>(b.MinX, 0), y0 = std::max<int64_t>(b.MinY, 0);
    int64_t x1 = std::min<int64_t>(b.MaxX, rw), y1 = std::min<int64_t>(b.MaxY, rh);
    if (x1 <= x0 || y1 <= y0) return base::fail("X server could not capture this desktop");
    bool whole = x0 == b.MinX && y0 == b.MinY && x1 == b.MaxX && y1 == b.MaxY;

    ErrorTrap trap;
    XImage* img = XGetImage(d, root, static_cast<int>(x0), static_cast<int>(y0), static_cast<unsigned>(x1 - x0),
                            static_cast<unsigned>(y1 - y0), AllPlanes, ZPixmap);
    if (!img) return base::fail("X server could not capture this desktop");
    if (!usableFormat(img)) {
      XDestroyImage(img);
      return base::fail("unsupported display format");
    }
    size_t stride = static_cast<size_t>(w) * 4;
    full.resize(stride * h);
    if (!whole) std::fill(full.begin(), full.end(), 0);
    for (int64_t y = y0; y < y1; ++y) {
      std::memcpy(full.data() + (y - b.MinY) * stride + (x0 - b.MinX) * 4,
                  img->data + (y - y0) * img->bytes_per_line, static_cast<size_t>(x1 - x0) * 4);
    }
    XDestroyImage(img);
    return std::pair{full.data(), static_cast<int>(stride)};
  }

  // BGRX to 4:2:0 with libyuv, about twice as fast as TurboJPEG's own colour
  // conversion. Scaling the planes rather than BGRX is faster still: 1.5
  // bytes a pixel instead of 4, through better vectorised scalers.
  base::Result<const Planes*> toPlanes(const uint8_t* px, int stride, int w, int h, int ow, int oh) {
    source.resize(w, h);
    if (libyuv::ARGBToJ420(px, stride, source.y.data(), source.yStride(), source.u.data(), source.cStride(),
                           source.v.data(), source.cStride(), w, h) != 0) {
      return base::fail("colour conversion failed");
    }
    Planes* out = &source;
    if (ow != w || oh != h) {
      scaled.resize(ow, oh);
      if (libyuv::I420Scale(source.y.data(), source.yStride(), source.u.data(), source.cStride(), source.v.data(),
                            source.cStride(), w, h, scaled.y.data(), scaled.yStride(), scaled.u.data(),
                            scaled.cStride(), scaled.v.data(), scaled.cStride(), ow, oh, libyuv::kFilterBox) != 0) {
        return base::fail("scaling failed");
      }
      out = &scaled;
    }
    out->padLuma();
    return out;
  }

  base::Result<host::Bytes> encode(const Planes& p, int quality) {
    if (!tj && !(tj = tjInitCompress())) return base::fail("JPEG encoder unavailable");
    unsigned long need = tjBufSize(p.width, p.height, TJSAMP_420);
    if (need > jpegCap) {
      if (jpeg) tjFree(jpeg);
      jpeg = tjAlloc(static_cast<int>(need));
      jpegCap = jpeg ? need : 0;
      if (!jpeg) return base::fail("JPEG encoder unavailable");
    }
    const unsigned char* planes[] = {p.y.data(), p.u.data(), p.v.data()};
    int strides[] = {p.yStride(), p.cStride(), p.cStride()};
    unsigned long size = jpegCap;
    if (tjCompressFromYUVPlanes(tj, planes, p.width, strides, p.height, TJSAMP_420, &jpeg, &size,
                                std::clamp(quality, 1, 100), TJFLAG_NOREALLOC) != 0) {
      return base::fail("JPEG encoding failed");
    }
    return host::Bytes(jpeg, jpeg + size);
  }
};

FrameGrabber::FrameGrabber(std::string displayName) : s_(std::make_unique<State>()) {
  s_->displayName = std::move(displayName);
}
FrameGrabber::~FrameGrabber() = default;

std::optional<std::uint64_t> FrameGrabber::stamp() { return s_->stamp(); }

void FrameGrabber::disableShm() {
  s_->dropShm();
  s_->shmAllowed = false;
  s_->shmOk = false;
}

base::Result<host::Bytes> FrameGrabber::grab(const base::ContextPtr& ctx, const host::Preset& preset,
                                             const host::Rect& bounds) {
  auto out = outputSize(bounds.width(), bounds.height(), preset.Width);
  if (!out) return base::fail(out.error());
  if (auto r = s_->connect(); !r) return base::fail(r.error());
  auto src = s_->readPixels(bounds);
  if (!src) return base::fail(src.error());
  auto [px, stride] = *src;
  s_->drawPointer(px, stride, bounds);
  if (auto e = ctx->err()) return base::fail(*e);

  int ow = static_cast<int>(out->width), oh = static_cast<int>(out->height);
  auto planes = s_->toPlanes(px, stride, static_cast<int>(bounds.width()), static_cast<int>(bounds.height()), ow, oh);
  if (!planes) return base::fail(planes.error());
  return s_->encode(**planes, static_cast<int>(std::clamp<int64_t>(preset.Quality, 1, 100)));
}

}  // namespace quillmar::platform
