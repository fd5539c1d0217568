#include "platform/windows/monitors.h"

#include "platform/windows/win32.h"

namespace quillmar::platform {
namespace {

// The enumeration callback: the list under construction comes as its data.
// No exception may unwind through user32's frames: running out of memory
// stops the enumeration, and the caller gets no list.
struct Collected {
  std::vector<MonitorBounds> list;
  bool failed = false;
};

BOOL CALLBACK collectMonitor(HMONITOR monitor, HDC, LPRECT, LPARAM data) {
  auto* c = reinterpret_cast<Collected*>(data);
  try {
    if (auto m = readMonitorBounds(reinterpret_cast<uintptr_t>(monitor))) c->list.push_back(*m);
  } catch (...) {
    c->failed = true;
    return FALSE;
  }
  return TRUE;  // always on to the next monitor
}

}  // namespace

std::optional<MonitorBounds> readMonitorBounds(uintptr_t handle) {
  MONITORINFO info{};
  info.cbSize = sizeof info;  // 40: the plain record, without the device name
  if (!GetMonitorInfoW(reinterpret_cast<HMONITOR>(handle), &info)) return std::nullopt;
  const RECT& r = info.rcMonitor;
  return MonitorBounds{.bounds = {r.left, r.top, r.right, r.bottom},
                       .primary = (info.dwFlags & MONITORINFOF_PRIMARY) != 0,
                       .handle = handle};
}

std::vector<MonitorBounds> enumerateMonitors() {
  Collected c;
  if (!EnumDisplayMonitors(nullptr, nullptr, collectMonitor, reinterpret_cast<LPARAM>(&c)) || c.failed) return {};
  return c.list;
}

std::vector<host::Display> DisplayInventory() { return describeDisplays(enumerateMonitors()); }

std::optional<host::Rect> DisplayBounds(uintptr_t handle) {
  auto m = readMonitorBounds(handle);
  if (!m || m->bounds.empty()) return std::nullopt;
  return m->bounds;
}

}  // namespace quillmar::platform
