#pragma once
// A private X server for one test suite: Xvfb on a free display number that
// it picks itself (-displayfd), killed when the suite ends. DISPLAY is set
// for helper programs (xclip) started by the tests.

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace quillmar::testing {

class Xvfb {
 public:
  // extra: more of Xvfb's options, such as "-extension DAMAGE".
  Xvfb(int width, int height, const std::vector<std::string>& extra = {}) {
    int fds[2];
    if (pipe(fds) != 0) return;
    std::vector<std::string> argv = {"Xvfb",   "-displayfd", std::to_string(fds[1]),
                                     "-screen", "0",          std::to_string(width) + "x" + std::to_string(height) + "x24",
                                     "-nolisten", "tcp",      "+extension", "RANDR", "-br", "-noreset"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, "Xvfb", &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string number;
    // Hang guard only: Xvfb writes its display number once it listens.
    pollfd p{fds[0], POLLIN, 0};
    while (pid_ > 0 && poll(&p, 1, 20000) > 0) {
      char c;
      if (read(fds[0], &c, 1) != 1 || c == '\n') break;
      number.push_back(c);
    }
    close(fds[0]);
    if (!number.empty()) {
      display_ = ":" + number;
      setenv("DISPLAY", display_.c_str(), 1);
    }
  }
  ~Xvfb() { stop(); }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  bool ok() const { return !display_.empty(); }
  pid_t pid() const { return pid_; }
  const std::string& display() const { return display_; }

  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// A plain window of one colour, override-redirect so that it appears where
// it is put without a window manager.
inline Window colourWindow(Display* d, int x, int y, unsigned w, unsigned h, unsigned long rgb) {
  XSetWindowAttributes a{};
  a.override_redirect = True;
  a.background_pixel = rgb;
  Window win = XCreateWindow(d, DefaultRootWindow(d), x, y, w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
                             CWOverrideRedirect | CWBackPixel, &a);
  XMapRaised(d, win);
  XSync(d, False);
  return win;
}

// A RandR monitor named name at (x, y), primary when it takes the screen's
// first output. It lasts while d stays connected.
inline Atom addMonitor(Display* d, const char* name, int x, int y, int w, int h, bool withOutput) {
  Window root = DefaultRootWindow(d);
  RROutput output = 0;
  if (withOutput) {
    XRRScreenResources* res = XRRGetScreenResources(d, root);
    if (res && res->noutput > 0) output = res->outputs[0];
    if (res) XRRFreeScreenResources(res);
  }
  XRRMonitorInfo* m = XRRAllocateMonitor(d, output ? 1 : 0);
  m->name = XInternAtom(d, name, False);
  m->x = x;
  m->y = y;
  m->width = w;
  m->height = h;
  m->mwidth = w * 254 / 960;  // 96 dpi, in millimetres
  m->mheight = h * 254 / 960;
  m->primary = output != 0;
  if (output) m->outputs[0] = output;
  XRRSetMonitor(d, root, m);
  Atom a = m->name;
  XRRFreeMonitors(m);
  XSync(d, False);
  return a;
}

}  // namespace quillmar::testing
