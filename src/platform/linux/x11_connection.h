#pragma once
// One Xlib connection owned by one user at a time. A lost X server marks the
// connection dead instead of ending the process; the owner then reopens.

#include <atomic>
#include <memory>
#include <string>

#include "base/error.h"

typedef struct _XDisplay Display;

namespace quillmar::platform {

class X11Connection {
 public:
  // Empty name: $DISPLAY. Fails with "display unavailable".
  static base::Result<std::unique_ptr<X11Connection>> open(const std::string& name);
  ~X11Connection();
  X11Connection(const X11Connection&) = delete;
  X11Connection& operator=(const X11Connection&) = delete;

  ::Display* get() const { return dpy_; }
  bool dead() const { return dead_->load(std::memory_order_acquire); }

 private:
  X11Connection() = default;
  ::Display* dpy_ = nullptr;
  // Shared with the exit handler, which may run while Xlib tears down.
  std::shared_ptr<std::atomic<bool>> dead_ = std::make_shared<std::atomic<bool>>(false);
};

// Records X protocol errors raised on this thread between construction and
// check(); Xlib's default handler would end the process instead.
class ErrorTrap {
 public:
  ErrorTrap();
  ~ErrorTrap();
  // Syncs dpy and returns the first error code seen (0 when none).
  int check(::Display* dpy);

 private:
  int saved_ = 0;
};

}  // namespace quillmar::platform
