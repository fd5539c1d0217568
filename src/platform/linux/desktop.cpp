#include "platform/linux/desktop.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <unistd.h>

#include <climits>

#include "base/mix.h"
#include "platform/linux/capture.h"
#include "platform/linux/clipboard.h"
#include "platform/linux/input.h"
#include "platform/linux/x11_connection.h"

namespace quillmar::platform {

namespace {

// The X server's change count and the rectangle captured, as one stamp:
// another rectangle is another picture even when nothing was drawn.
std::uint64_t stampOf(std::uint64_t changes, const host::Rect& b) {
  std::uint64_t h = base::mix64(changes);
  for (const std::int64_t v : {b.MinX, b.MinY, b.MaxX, b.MaxY}) h = base::mix64(h ^ static_cast<std::uint64_t>(v));
  return h;
}

}  // namespace

LinuxDesktop::LinuxDesktop(std::string displayName)
    : displayName_(std::move(displayName)),
      grabber_(std::make_unique<FrameGrabber>(displayName_)),
      input_(std::make_unique<X11Input>(displayName_)),
      clipboard_(std::make_unique<X11Clipboard>(displayName_)) {}

LinuxDesktop::~LinuxDesktop() = default;

std::vector<MonitorBounds> LinuxDesktop::monitors() {
  std::lock_guard lock(queryMu_);
  if (query_ && query_->dead()) query_.reset();
  if (!query_) {
    auto c = X11Connection::open(displayName_);
    if (!c) return {};
    query_ = std::move(*c);
  }
  ::Display* d = query_->get();
  Window root = DefaultRootWindow(d);
  std::vector<MonitorBounds> out;
  int ev = 0, err = 0, major = 0, minor = 0;
  if (XRRQueryExtension(d, &ev, &err) && XRRQueryVersion(d, &major, &minor) &&
      (major > 1 || (major == 1 && minor >= 5))) {
    int n = 0;
    // The monitor's name atom stays the same for as long as the monitor
    // exists, so it serves as the native handle.
    XRRMonitorInfo* list = XRRGetMonitors(d, root, True, &n);
    for (int i = 0; list && i < n; ++i) {
      const XRRMonitorInfo& m = list[i];
      out.push_back(MonitorBounds{.bounds = {m.x, m.y, int64_t{m.x} + m.width, int64_t{m.y} + m.height},
                                  .primary = m.primary != 0,
                                  .handle = static_cast<uintptr_t>(m.name)});
    }
    if (list) XRRFreeMonitors(list);
  }
  if (out.empty()) {
    Window rr;
    int x, y;
    unsigned w = 0, h = 0, bw, depth;
    if (!XGetGeometry(d, root, &rr, &x, &y, &w, &h, &bw, &depth) || query_->dead()) return {};
    out.push_back(MonitorBounds{.bounds = {0, 0, w, h}, .primary = true, .handle = static_cast<uintptr_t>(root)});
  }
  if (query_->dead()) return {};
  // X may name no primary monitor; the one at the origin, else the first,
  // stands in for it.
  bool anyPrimary = false;
  for (const auto& m : out) anyPrimary = anyPrimary || m.primary;
  if (!anyPrimary) {
    auto it = std::find_if(out.begin(), out.end(), [](const MonitorBounds& m) {
      return m.bounds.MinX == 0 && m.bounds.MinY == 0;
    });
    (it == out.end() ? out.front() : *it).primary = true;
  }
  return out;
}

std::vector<host::Display> LinuxDesktop::DisplayInventory() { return describeDisplays(monitors()); }

std::optional<host::Rect> LinuxDesktop::DisplayBounds(uintptr_t handle) {
  for (const auto& m : monitors()) {
    if (m.handle == handle && !m.bounds.empty()) return m.bounds;
  }
  return std::nullopt;
}

std::optional<host::Rect> LinuxDesktop::primaryBounds() {
  for (const auto& m : monitors()) {
    if (m.primary && !m.bounds.empty()) return m.bounds;
  }
  return std::nullopt;
}

Size LinuxDesktop::Dimensions() {
  auto b = primaryBounds();
  if (!b) return {};
  return Size{b->width(), b->height()};
}

base::Result<host::Device> LinuxDesktop::Info() {
  auto size = Dimensions();
  char name[HOST_NAME_MAX + 1] = {};
  std::string host = gethostname(name, sizeof name - 1) == 0 ? name : "";
  return describeDevice(std::move(host), "Linux", size, DisplayInventory());
}

base::Result<host::Bytes> LinuxDesktop::Frame(const base::ContextPtr& ctx, const host::Preset& preset) {
  if (auto e = ctx->err()) return base::fail(*e);
  auto b = primaryBounds();
  if (!b) return base::fail("screen access unavailable");
  return FrameInBounds(ctx, preset, *b);
}

base::Result<host::Bytes> LinuxDesktop::FrameInBounds(const base::ContextPtr& ctx, const host::Preset& preset,
                                                      const host::Rect& bounds) {
  if (auto e = ctx->err()) return base::fail(*e);
  std::lock_guard lock(frameMu_);
  return grabber_->grab(ctx, preset, bounds);
}

base::Result<host::stampedFrame> LinuxDesktop::FrameIfChanged(const base::ContextPtr& ctx,
                                                              const host::Preset& preset,
                                                              const std::optional<host::Rect>& bounds,
                                                              std::optional<std::uint64_t> since) {
  if (auto e = ctx->err()) return base::fail(*e);
  // The primary monitor may move or change without a pixel being drawn.
  const auto b = bounds ? bounds : primaryBounds();
  if (!b) return base::fail("screen access unavailable");
  std::optional<std::uint64_t> stamp;
  {
    std::lock_guard lock(frameMu_);
    if (auto changes = grabber_->stamp()) stamp = stampOf(*changes, *b);
    if (stamp && stamp == since) return host::stampedFrame{{}, stamp};
  }
  // Taken before the pixels: a change while they are read shows up again as
  // a new stamp next time, never as a picture wrongly thought current.
  auto jpeg = FrameInBounds(ctx, preset, *b);
  if (!jpeg) return base::fail(jpeg.error());
  return host::stampedFrame{std::move(*jpeg), stamp};
}

base::Result<void> LinuxDesktop::PointerInBounds(const base::ContextPtr& ctx, const host::Rect& bounds,
                                                 const host::Control& message) {
  if (auto e = ctx->err()) return base::fail(*e);
  auto p = mapPointer(bounds, message.X, message.Y);
  if (!p) return base::fail("pointer position unavailable");
  return input_->pointerAt(p->x, p->y, message.Click);
}

base::Result<void> LinuxDesktop::Control(const base::ContextPtr& ctx, const host::Control& m) {
  if (auto e = ctx->err()) return base::fail(*e);
  const std::string& t = m.Type;
  if (t == "move") return input_->move(roundHalfAway(m.DX), roundHalfAway(m.DY));
  if (t == "pointer") {
    // The primary monitor, wherever X placed it in the root window.
    auto b = primaryBounds();
    if (!b) return base::fail("pointer position unavailable");
    return PointerInBounds(ctx, *b, m);
  }
  if (t == "click") return input_->click(m.Button);
  if (t == "button") return input_->button(m.Button, m.Down.value_or(false));
  if (t == "scroll") return input_->wheel(roundHalfAway(m.DY));
  if (t == "key") return input_->key(m.Key);
  if (t == "shortcut") return input_->shortcut(m.Keys);
  if (t == "text") return input_->text(ctx, m.Text);
  return {};
}

void LinuxDesktop::Release() { input_->release(); }

base::Result<std::string> LinuxDesktop::ClipboardText() { return clipboard_->text(); }

base::Result<void> LinuxDesktop::SetClipboardText(const std::string& text) { return clipboard_->setText(text); }

}  // namespace quillmar::platform
