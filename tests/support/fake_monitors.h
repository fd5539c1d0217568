/*
 * Adds a monitor list that the test edits to FakeDesktop. Inventory and bounds queries read that
 * list under monitorMu_. Captures within bounds are recorded and then answered by Frame, so a
 * subclass overriding Frame changes both whole-desktop and per-monitor pictures. Pointer requests
 * within bounds are recorded, or refused when refusePointer is set. displayIDs pulls the ids out
 * of an inventory JSON message.
 */
#pragma once
// A desktop with monitors the test plugs in, moves and unplugs. Captures of
// one monitor go through Frame, so a subclass's scripted pictures serve both.

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/desktop.h"
#include "support/fake_desktop.h"

namespace quillmar::testing {

struct FakeMonitor {
  // The key that unplug, move and DisplayBounds match on; the inventory reports it as
  // NativeHandle.
  uintptr_t handle = 0;
  host::Rect bounds;
  bool primary = false;
};

class MonitorDesktop : public FakeDesktop,
                       public host::displaySwitchDesktop,
                       public host::displayInventoryProvider {
 public:
  // One recorded pointer request: the bounds it targeted and the control's X, Y and Click.
  struct Pointer {
    host::Rect bounds;
    double x = 0, y = 0;
    bool click = false;
  };

  void setMonitors(std::vector<FakeMonitor> m) {
    std::lock_guard lock(monitorMu_);
    monitors_ = std::move(m);
  }
  // An unplugged monitor is gone from the list; a moved one has new bounds.
  void unplug(uintptr_t handle) {
    std::lock_guard lock(monitorMu_);
    // Removes every entry with that handle; an unknown handle changes nothing.
    std::erase_if(monitors_, [&](const FakeMonitor& m) { return m.handle == handle; });
  }
  void move(uintptr_t handle, host::Rect bounds) {
    std::lock_guard lock(monitorMu_);
    for (auto& m : monitors_) {
      // Updates every entry with a matching handle; an unknown handle is ignored.
      if (m.handle == handle) m.bounds = bounds;
    }
  }

  std::vector<host::Display> DisplayInventory() override {
    std::lock_guard lock(monitorMu_);
    std::vector<host::Display> out;
    for (const auto& m : monitors_) {
      out.push_back({.Width = m.bounds.width(), .Height = m.bounds.height(), .Primary = m.primary,
                     .NativeHandle = m.handle});
    }
    return out;
  }
  std::optional<host::Rect> DisplayBounds(uintptr_t handle) override {
    std::lock_guard lock(monitorMu_);
    for (const auto& m : monitors_) {
      // A monitor whose bounds are empty is reported the same way as an unplugged one.
      if (m.handle == handle && !m.bounds.empty()) return m.bounds;
    }
    return std::nullopt;
  }
  base::Result<host::Bytes> FrameInBounds(const base::ContextPtr& ctx, const host::Preset& preset,
                                          const host::Rect& bounds) override {
    {
      std::lock_guard lock(monitorMu_);
      // Recorded before Frame runs, so a failing capture still shows up in capturedBounds().
      captured_.push_back(bounds);
    }
    return Frame(ctx, preset);
  }
  base::Result<void> PointerInBounds(const base::ContextPtr& ctx, const host::Rect& bounds,
                                     const host::Control& m) override {
    // Cancellation is checked before refusePointer, so a done context fails with its own error; in
    // neither case is the request recorded.
    if (ctx->done()) return base::fail(*ctx->err());
    std::lock_guard lock(monitorMu_);
    if (refusePointer) return base::fail("input refused");
    pointers_.push_back({bounds, m.X, m.Y, m.Click});
    return {};
  }

  std::vector<host::Rect> capturedBounds() const {
    std::lock_guard lock(monitorMu_);
    return captured_;
  }
  std::vector<Pointer> pointers() const {
    std::lock_guard lock(monitorMu_);
    return pointers_;
  }

  // Read under monitorMu_ but written without it.
  bool refusePointer = false;  // set before use

 private:
  mutable std::mutex monitorMu_;
  std::vector<FakeMonitor> monitors_;
  std::vector<host::Rect> captured_;
  std::vector<Pointer> pointers_;
};

// The ids of a "display_inventory" message, in its order.
inline std::vector<std::string> displayIDs(const nlohmann::json& inventory) {
  std::vector<std::string> ids;
  // at() throws if the message lacks "displays" or an entry lacks "id".
  for (const auto& d : inventory.at("displays")) ids.push_back(d.at("id").get<std::string>());
  return ids;
}

}  // namespace quillmar::testing
