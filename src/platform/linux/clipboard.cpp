/*
 * Reads and sets the X CLIPBOARD as UTF-8 text on a dedicated thread that owns its own X
 * connection and a hidden window. X11Clipboard::call hands one request at a time to the Worker
 * through fields guarded by mu, wakes its poll loop through a pipe and waits on cv for the reply.
 * The worker starts the request, drains X events, and answers other clients' SelectionRequest
 * events while it owns text. It finishes a read when SelectionNotify arrives or its deadline
 * passes. A worker whose thread has stopped is replaced on the next call.
 */
#include "platform/linux/clipboard.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "base/utf8.h"
#include "platform/linux/x11_connection.h"

namespace quillmar::platform {

using Clock = std::chrono::steady_clock;

struct X11Clipboard::Worker {
  std::unique_ptr<X11Connection> conn;
  Window window = 0;
  Atom clipboard = 0, utf8 = 0, targets = 0, incr = 0, property = 0;
  int wake[2] = {-1, -1};
  std::thread thread;
  std::chrono::milliseconds readLimit;

  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  bool finished = false;  // the thread has left its loop
  // The one request in flight.
  bool pending = false, isSet = false, done = false;
  std::string request;
  base::Result<std::string> reply;

  // Thread-only state.
  std::optional<std::string> owned;
  bool reading = false;
  Clock::time_point readDeadline;

  // Stop is set and the loop woken before joining; the window and connection are torn down only
  // after the join because the thread uses them.
  ~Worker() {
    {
      std::lock_guard lock(mu);
      stop = true;
    }
    poke();
    if (thread.joinable()) thread.join();
    if (conn && !conn->dead() && window) XDestroyWindow(conn->get(), window);
    conn.reset();
    for (int fd : wake) {
      if (fd >= 0) close(fd);
    }
  }

  // The pipe is non-blocking, so a write to a full pipe just fails; the pipe is then already
  // readable and poll wakes anyway.
  void poke() {
    char c = 0;
    if (wake[1] >= 0) (void)!write(wake[1], &c, 1);
  }

  bool start(const std::string& name) {
    auto c = X11Connection::open(name);
    if (!c) return false;
    conn = std::move(*c);
    ::Display* d = conn->get();
    // A 1×1 window, never mapped here, that owns the selection and receives converted text into
    // its property.
    window = XCreateSimpleWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, 0);
    clipboard = XInternAtom(d, "CLIPBOARD", False);
    utf8 = XInternAtom(d, "UTF8_STRING", False);
    targets = XInternAtom(d, "TARGETS", False);
    incr = XInternAtom(d, "INCR", False);
    property = XInternAtom(d, "QUILLMAR_CLIPBOARD", False);
    XFlush(d);
    // O_NONBLOCK lets run drain the pipe until it is empty without blocking.
    if (conn->dead() || pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    thread = std::thread([this] { run(); });
    return true;
  }

  void finish(base::Result<std::string> r) {
    std::lock_guard lock(mu);
    reply = std::move(r);
    pending = false;
    done = true;
    reading = false;
    cv.notify_all();
  }

  // Setting claims ownership and confirms it with XGetSelectionOwner, keeping the text in owned to
  // serve later requests. Reading answers locally when this window owns the text. Otherwise it
  // asks the owner to convert to UTF8_STRING into property and leaves the answer to run's
  // SelectionNotify handling.
  void begin(bool set, const std::string& text) {
    ::Display* d = conn->get();
    if (set) {
      XSetSelectionOwner(d, clipboard, window, CurrentTime);
      if (XGetSelectionOwner(d, clipboard) != window || conn->dead()) {
        owned.reset();
        return finish(base::fail("X server did not accept clipboard text"));
      }
      owned = text;
      return finish(std::string());
    }
    Window owner = XGetSelectionOwner(d, clipboard);
    if (owner == window && owned) return finish(*owned);
    if (owner == None) return finish(base::fail("clipboard has no text"));
    XDeleteProperty(d, window, property);
    XConvertSelection(d, clipboard, utf8, property, window, CurrentTime);
    XFlush(d);
    reading = true;
    readDeadline = Clock::now() + readLimit;
  }

  base::Result<std::string> readProperty() {
    ::Display* d = conn->get();
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // One byte beyond the limit tells an oversized text apart.
    long words = static_cast<long>(maxClipboardBytes / 4 + 1);
    if (XGetWindowProperty(d, window, property, 0, words, True, AnyPropertyType, &type, &format, &count, &after,
                           &data) != Success) {
      return base::fail("clipboard text unavailable");
    }
    std::string text;
    if (data && format == 8) text.assign(reinterpret_cast<char*>(data), count);
    if (data) XFree(data);
    // XGetWindowProperty deletes the property only when it was read whole, so an oversized or INCR
    // reply is deleted here explicitly.
    if (type == incr || after > 0 || text.size() > maxClipboardBytes) {
      XDeleteProperty(d, window, property);
      return base::fail("clipboard text exceeds 4 KB");
    }
    if (type != utf8 || format != 8) return base::fail("clipboard has no text");
    if (auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
    text = base::repairUTF8(text);
    // Repair may change the length, so the limit is checked again.
    if (text.size() > maxClipboardBytes) return base::fail("clipboard text exceeds 4 KB");
    return text;
  }

  void serve(const XSelectionRequestEvent& req) {
    ::Display* d = conn->get();
    XSelectionEvent ev{};
    ev.type = SelectionNotify;
    ev.requestor = req.requestor;
    ev.selection = req.selection;
    ev.target = req.target;
    ev.time = req.time;
    ev.property = None;
    // A requestor that gives no property gets the reply in a property named after the target. Any
    // other target, or a request while nothing is owned, is refused with property None.
    Atom prop = req.property == None ? req.target : req.property;
    if (req.selection == clipboard && owned) {
      if (req.target == targets) {
        Atom list[] = {targets, utf8};
        XChangeProperty(d, req.requestor, prop, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(list), 2);
        ev.property = prop;
      } else if (req.target == utf8) {
        XChangeProperty(d, req.requestor, prop, utf8, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(owned->data()), static_cast<int>(owned->size()));
        ev.property = prop;
      }
    }
    XSendEvent(d, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&ev));
    XFlush(d);
  }

  void run() {
    ::Display* d = conn->get();
    while (true) {
      {
        std::unique_lock lock(mu);
        if (stop) break;
        // Only a request not yet started: reading marks one in progress and done one already
        // answered.
        if (pending && !reading && !done) {
          bool set = isSet;
          std::string text = request;
          // The lock is released before begin, which does X round trips and calls finish, which
          // takes mu itself.
          lock.unlock();
          begin(set, text);
        }
      }
      while (!conn->dead() && XPending(d) > 0) {
        XEvent ev;
        XNextEvent(d, &ev);
        if (ev.type == SelectionRequest) {
          serve(ev.xselectionrequest);
        } else if (ev.type == SelectionClear && ev.xselectionclear.selection == clipboard) {
          owned.reset();
        } else if (ev.type == SelectionNotify && reading && ev.xselection.selection == clipboard) {
          if (ev.xselection.property == None) {
            finish(base::fail("clipboard has no text"));
          } else {
            finish(readProperty());
          }
        }
      }
      if (conn->dead()) break;
      int timeout = -1;
      if (reading) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(readDeadline - Clock::now()).count();
        if (left <= 0) {
          // An owner that does not answer in time is as good as busy.
          finish(base::fail("clipboard is busy"));
          continue;
        }
        // One extra millisecond because duration_cast truncates: 1.7 ms left becomes a 2 ms
        // timeout, not 1.
        timeout = static_cast<int>(left) + 1;
      }
      pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake[0], POLLIN, 0}};
      poll(fds, 2, timeout);
      if (fds[1].revents & POLLIN) {
        char buf[64];
        while (read(wake[0], buf, sizeof buf) > 0) {
        }
      }
    }
    // The loop ends on stop or a dead connection; a request still pending is answered busy, so
    // call() does not wait out its hang guard.
    std::lock_guard lock(mu);
    finished = true;
    if (pending) {
      reply = base::fail("clipboard is busy");
      pending = false;
      done = true;
    }
    cv.notify_all();
  }
};

X11Clipboard::X11Clipboard(std::string displayName, std::chrono::milliseconds readLimit)
    : displayName_(std::move(displayName)), readLimit_(readLimit) {}

X11Clipboard::~X11Clipboard() = default;

base::Result<std::string> X11Clipboard::call(bool set, const std::string& text) {
  std::lock_guard callLock(callMu_);
  if (worker_) {
    std::lock_guard lock(worker_->mu);
    if (worker_->finished) {
      // The connection died; a fresh one may work again.
      worker_->stop = true;
    }
  }
  // Dropping the worker runs its destructor, which joins the thread and locks mu, so this happens
  // after the lock above is released.
  if (worker_ && worker_->stop) worker_.reset();
  if (!worker_) {
    auto w = std::make_unique<Worker>();
    w->readLimit = readLimit_;
    if (!w->start(displayName_)) return base::fail("clipboard is busy");
    worker_ = std::move(w);
  }
  Worker& w = *worker_;
  std::unique_lock lock(w.mu);
  w.pending = true;
  w.done = false;
  w.isSet = set;
  w.request = text;
  lock.unlock();
  w.poke();
  lock.lock();
  // Hang guard only: the worker answers within its own read limit.
  if (!w.cv.wait_for(lock, readLimit_ + std::chrono::seconds(5), [&] { return w.done; })) {
    // Marks the worker stopped so the next call replaces it.
    w.stop = true;
    return base::fail("clipboard is busy");
  }
  return std::move(w.reply);
}

base::Result<std::string> X11Clipboard::text() { return call(false, {}); }

base::Result<void> X11Clipboard::setText(const std::string& text) {
  // Over-limit text and text containing NUL are refused before any X work.
  if (text.size() > maxClipboardBytes || text.find('\0') != std::string::npos) {
    return base::fail("invalid clipboard text");
  }
  auto r = call(true, text);
  if (!r) return base::fail(r.error());
  return {};
}

}  // namespace quillmar::platform
