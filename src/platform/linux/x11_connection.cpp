#include "platform/linux/x11_connection.h"

#include <X11/Xlib.h>

#include <unistd.h>

#include <mutex>
#include <vector>

namespace quillmar::platform {
namespace {

thread_local int trapped = 0;

int recordError(::Display*, XErrorEvent* e) {
  if (trapped == 0) trapped = e->error_code;
  return 0;
}

int quietIOError(::Display*) { return 0; }

void markDead(::Display*, void* data) { static_cast<std::atomic<bool>*>(data)->store(true, std::memory_order_release); }

void installHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(recordError);
    XSetIOErrorHandler(quietIOError);
  });
}

}  // namespace

base::Result<std::unique_ptr<X11Connection>> X11Connection::open(const std::string& name) {
  installHandlers();
  std::unique_ptr<X11Connection> c(new X11Connection());
  c->dpy_ = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (!c->dpy_) return base::fail("display unavailable");
  XSetIOErrorExitHandler(c->dpy_, markDead, c->dead_.get());
  return c;
}

X11Connection::~X11Connection() {
  if (!dpy_) return;
  if (!dead()) {
    XCloseDisplay(dpy_);
    return;
  }
  // After an I/O error Xlib's lock state is broken (the failed call unwinds
  // its locks wrongly), and XCloseDisplay can wait on it forever. Only the
  // socket is closed; the structure stays allocated and reachable, a few
  // kilobytes per lost server.
  static std::mutex keptMu;
  static auto* kept = new std::vector<::Display*>();
  ::close(ConnectionNumber(dpy_));
  std::lock_guard lock(keptMu);
  kept->push_back(dpy_);
}

ErrorTrap::ErrorTrap() : saved_(trapped) { trapped = 0; }
ErrorTrap::~ErrorTrap() { trapped = saved_; }

int ErrorTrap::check(::Display* dpy) {
  XSync(dpy, False);
  return trapped;
}

}  // namespace quillmar::platform
