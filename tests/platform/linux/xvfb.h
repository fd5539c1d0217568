#pragma once
// A private X server for one test suite: Xvfb on a free display number that
// it picks itself (-displayfd), killed when the suite ends. DISPLAY is set
// for helper programs (xclip) started by the tests.

#include <X11/Xlib.h>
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
  Xvfb(int width, int height) {
    int fds[2];
    if (pipe(fds) != 0) return;
    std::vector<std::string> argv = {"Xvfb",   "-displayfd", std::to_string(fds[1]),
                                     "-screen", "0",          std::to_string(width) + "x" + std::to_string(height) + "x24",
                                     "-nolisten", "tcp",      "+extension", "RANDR", "-br", "-noreset"};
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

}  // namespace quillmar::testing
