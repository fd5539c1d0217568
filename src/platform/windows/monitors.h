#pragma once
// The monitor list and one monitor's current rectangle.

#include <cstdint>
#include <optional>
#include <vector>

#include "host/desktop.h"
#include "platform/windows/geometry.h"

namespace quillmar::platform {

// One monitor's full rectangle (not its work area) and primary flag; nullopt
// when Windows does not know the handle.
std::optional<MonitorBounds> readMonitorBounds(uintptr_t handle);

// Every monitor in the order Windows enumerates them; empty on failure.
std::vector<MonitorBounds> enumerateMonitors();

// Primary first, then by left and top edge; empty when enumeration fails.
std::vector<host::Display> DisplayInventory();

// nullopt when the handle is gone or its rectangle is empty.
std::optional<host::Rect> DisplayBounds(uintptr_t handle);

}  // namespace quillmar::platform
