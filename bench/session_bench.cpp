// A whole JPEG session, measured: quillmar-host (the real program, in its own
// process) shares a 1920x1080 Xvfb screen whose test pattern moves at 60 Hz;
// the test controller on our transport pairs through a real quillmar-relay on
// loopback, allows, and acknowledges every frame. Per quality it prints the
// frames per second delivered, bytes per frame, where a frame's time goes and
// the host's CPU per frame; at the end the host's peak memory. Asserts nothing.
//
//   session_bench [--seconds N] [--fast-seconds N] [--wine-host EXE]    (defaults 20 and 60)
//
// --wine-host runs the Windows host (quillmar-host.exe) under Wine instead,
// in the environment's Wine prefix, capturing the same screen through Wine.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cpu_time.h"
#include "platform/linux/xvfb.h"
#include "support/child_process.h"
#include "proc_status.h"
#include "support/relay_fixture.h"
#include "support/temp_dir.h"
#include "support/test_controller.h"
#include "support/paths.h"

using namespace quillmar;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int width = 1920, height = 1080;

// A pattern that repeats every `width` pixels across, so that sliding it
// sideways never shows a seam: colour bars over a vertical gradient, rows of
// text-like dashes, and a smooth "photo" band. Every pixel changes as it moves.
std::vector<std::uint32_t> testPattern() {
  std::vector<std::uint32_t> px(static_cast<std::size_t>(width) * height);
  const std::uint32_t bars[8] = {0xd0d0d0, 0xd0d000, 0x00d0d0, 0x00d000, 0xd000d0, 0xd00000, 0x0000d0, 0x202020};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint32_t c = bars[x * 8 / width];
      const double shade = 0.55 + 0.45 * y / height;
      auto ch = [&](int shift) { return static_cast<std::uint32_t>(((c >> shift) & 0xff) * shade) << shift; };
      c = ch(16) | ch(8) | ch(0);
      if (y >= height * 6 / 10 && y < height * 8 / 10) {
        const double u = 2 * M_PI * x / width, v = y * 0.05;
        auto wave = [](double t) { return static_cast<std::uint32_t>(127.5 + 127.5 * std::sin(t)); };
        c = wave(3 * u + v) << 16 | wave(5 * u - v * 0.7) << 8 | wave(7 * u + v * 1.3);
      } else if (y % 36 >= 10 && y % 36 < 22) {
        // "Words": dark runs whose lengths come from a fixed hash of the column.
        const unsigned word = static_cast<unsigned>(x / 48 + y / 36 * 131) * 2654435761u;
        const int len = 16 + static_cast<int>(word >> 27);
        if (x % 48 < len && (x + y) % 3 != 0) c = 0x101010;
      }
      px[static_cast<std::size_t>(y) * width + x] = c;
    }
  }
  return px;
}

// Slides the pattern by a few pixels 60 times a second on a full-screen
// window, on its own X connection and thread.
class MovingPattern {
 public:
  explicit MovingPattern(const std::string& display) {
    d_ = XOpenDisplay(display.c_str());
    if (!d_) return;
    const int screen = DefaultScreen(d_);
    XSetWindowAttributes a{};
    a.override_redirect = True;
    win_ = XCreateWindow(d_, RootWindow(d_, screen), 0, 0, width, height, 0, CopyFromParent, InputOutput,
                         CopyFromParent, CWOverrideRedirect, &a);
    XMapRaised(d_, win_);
    gc_ = XCreateGC(d_, win_, 0, nullptr);
    pixmap_ = XCreatePixmap(d_, win_, 2 * width, height, DefaultDepth(d_, screen));
    auto px = testPattern();
    XImage* img = XCreateImage(d_, DefaultVisual(d_, screen), DefaultDepth(d_, screen), ZPixmap, 0,
                               reinterpret_cast<char*>(px.data()), width, height, 32, 0);
    XPutImage(d_, pixmap_, gc_, img, 0, 0, 0, 0, width, height);
    XPutImage(d_, pixmap_, gc_, img, 0, 0, width, 0, width, height);
    img->data = nullptr;  // owned by px
    XDestroyImage(img);
    XSync(d_, False);
    thread_ = std::thread([this] { run(); });
  }
  ~MovingPattern() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (d_) XCloseDisplay(d_);
  }
  bool ok() const { return d_ != nullptr; }

 private:
  void run() {
    auto next = Clock::now();
    int offset = 0;
    while (!stop_) {
      XCopyArea(d_, pixmap_, win_, gc_, offset, 0, width, height, 0, 0);
      XSync(d_, False);
      offset = (offset + 6) % width;
      next += std::chrono::microseconds(16667);
      std::this_thread::sleep_until(next);
    }
  }

  Display* d_ = nullptr;
  Window win_ = 0;
  GC gc_ = nullptr;
  Pixmap pixmap_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The host's output, a line at a time, read on a thread of its own.
class Lines {
 public:
  explicit Lines(testing::ChildProcess& p) : thread_([this, &p] {
    for (std::string line; !(line = p.readLine()).empty() || p.timedOut();) {
      if (line.empty()) continue;  // a quiet minute, not the end
      if (line.ends_with('\r')) line.pop_back();  // the Windows host's line ends
      std::lock_guard lock(mu_);
      lines_.push_back(std::move(line));
      cv_.notify_all();
    }
  }) {}
  ~Lines() { thread_.join(); }  // after the host's output ended

  // The rest of the first line from now on that starts with prefix.
  std::optional<std::string> waitFor(const std::string& prefix, std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    std::optional<std::string> found;
    cv_.wait_for(lock, limit, [&] {
      while (!lines_.empty()) {
        std::string line = std::move(lines_.front());
        lines_.pop_front();
        if (line.starts_with(prefix)) {
          found = line.substr(prefix.size());
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  std::thread thread_;
};

// User + system CPU seconds of a process.
double processCPU(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), {});
  auto paren = text.rfind(')');
  if (paren == std::string::npos) return 0;
  std::istringstream rest(text.substr(paren + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
    if (i == 15) break;
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// The stream counters from a "pong".
std::optional<json> streamStats(testing::TestController& ctl) {
  const auto from = ctl.messages().size();
  if (!ctl.say({{"type", "ping"}})) return std::nullopt;
  auto pong = ctl.waitType("pong", from);
  if (!pong || !pong->contains("stream")) return std::nullopt;
  return (*pong)["stream"];
}

struct Figures {
  double fps = 0, bytesPerFrame = 0, captureMs = 0, hostAckWaitMs = 0, deliveryMs = 0, hostCpuMs = 0,
         xCpuMs = 0, controllerCpuMs = 0;
};

std::optional<Figures> measure(testing::ChildProcess& host, Lines& lines, pid_t xvfb, const std::string& quality,
                               int seconds) {
  host.write("n\n");
  auto link = lines.waitFor("Pairing link: ");
  if (!link) return std::nullopt;
  testing::TestController ctl({.quality = quality, .keepJpegs = false});
  if (!ctl.sendOffer(*link)) return std::nullopt;
  if (!lines.waitFor("[a]llow")) return std::nullopt;
  host.write("a\n");
  auto answer = ctl.takeAnswer();
  if (!answer || !answer->contains("sdp") || !ctl.waitType("approved")) return std::nullopt;

  std::this_thread::sleep_for(std::chrono::seconds(2));  // past the first frames and the quality ramp
  auto before = streamStats(ctl);
  const auto start = Clock::now();
  const double hostStart = processCPU(host.pid()), xStart = processCPU(xvfb), selfStart = bench::processCpuSeconds();
  const auto firstIndex = ctl.frames().size();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const auto frames = ctl.frames();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const double hostCPU = processCPU(host.pid()) - hostStart, xCPU = processCPU(xvfb) - xStart,
               ownCPU = bench::processCpuSeconds() - selfStart;
  auto after = streamStats(ctl);
  (void)ctl.say({{"type", "disconnect"}});
  ctl.close();
  if (!before || !after) return std::nullopt;

  Figures f;
  const std::size_t n = frames.size() - firstIndex;
  if (n == 0) return f;
  std::vector<double> delivery;
  double bytes = 0;
  for (std::size_t i = firstIndex; i < frames.size(); ++i) {
    bytes += static_cast<double>(frames[i].size);
    delivery.push_back(std::chrono::duration<double, std::milli>(frames[i].lastChunk - frames[i].firstChunk).count());
  }
  auto delta = [&](const char* key) { return (*after)[key].get<double>() - (*before)[key].get<double>(); };
  f.fps = static_cast<double>(n) / elapsed;
  f.bytesPerFrame = bytes / static_cast<double>(n);
  f.deliveryMs = median(delivery);
  f.captureMs = delta("jpeg_capture_ms") / std::max(delta("jpeg_captures"), 1.0);
  f.hostAckWaitMs = delta("jpeg_ack_wait_ms") / std::max(delta("jpeg_frames"), 1.0);
  f.hostCpuMs = hostCPU * 1000 / static_cast<double>(n);
  f.xCpuMs = xCPU * 1000 / static_cast<double>(n);
  f.controllerCpuMs = ownCPU * 1000 / static_cast<double>(n);
  lines.waitFor("Ready to pair", std::chrono::seconds(10));
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 20, fastSeconds = 60;
  std::vector<std::string> program{testing::hostBinary()};
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--fast-seconds") == 0) fastSeconds = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--wine-host") == 0) program = {"wine", argv[i + 1]};
  }
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    char load[64] = {};
    if (std::fgets(load, sizeof load, f)) std::printf("load average: %s", load);
    std::fclose(f);
  }

  testing::Xvfb xvfb(width, height);  // also sets DISPLAY for the host
  if (!xvfb.ok()) {
    std::fprintf(stderr, "Xvfb did not start.\n");
    return 1;
  }
  MovingPattern pattern(xvfb.display());
  testing::RunningRelay relay(testing::relayBinary());
  testing::TempDir data;
  if (!pattern.ok() || !relay.ready()) {
    std::fprintf(stderr, "The test screen or the connection service did not start.\n");
    return 1;
  }
  // Under Wine the same Unix paths name the same files (drive Z:).
  program.insert(program.end(), {"--relay", relay.url, "--grant-key", relay.grantKey, "--ca-file",
                                 (relay.data / "dev-ca.pem").string(), "--address", "127.0.0.1", "--data",
                                 data.path().string(), "--no-pair"});
  testing::ChildProcess host(program);
  if (!host.started()) {
    std::fprintf(stderr, "quillmar-host did not start.\n");
    return 1;
  }
  int status = 0;
  {
    Lines lines(host);
    std::printf("\n%dx%d, pattern sliding 6 px per 1/60 s; per frame in ms unless named\n", width, height);
    std::printf("%-7s %6s %9s %9s %9s %9s %9s %9s %9s\n", "quality", "fps", "KB/frame", "capture", "ack wait",
                "delivery", "host CPU", "X CPU", "ctl CPU");
    for (const char* q : {"saver", "smooth", "fast"}) {
      auto f = measure(host, lines, xvfb.pid(), q, std::strcmp(q, "fast") == 0 ? fastSeconds : seconds);
      if (!f) {
        std::printf("%-7s the session did not start or ended early\n", q);
        status = 1;
        break;
      }
      std::printf("%-7s %6.1f %9.1f %9.1f %9.1f %9.1f %9.1f %9.1f %9.1f\n", q, f->fps, f->bytesPerFrame / 1024,
                  f->captureMs, f->hostAckWaitMs, f->deliveryMs, f->hostCpuMs, f->xCpuMs, f->controllerCpuMs);
      std::fflush(stdout);
    }
    std::printf("\ncapture: the host's capture, scale and JPEG encode (mean); ack wait: the host's time waiting\n"
                "for acknowledgements (mean per frame sent); delivery: first to last chunk at the controller\n"
                "(median); CPU: the host process, the X server and this program (controller and pattern)\n");
    std::printf("host peak memory: %.1f MB\n", static_cast<double>(bench::procStatusKB(host.pid(), "VmHWM")) / 1024);
    host.write("q\n");
    host.wait();
  }
  return status;
}
