// A whole JPEG session, measured: quillmar-host (the real program, in its own
// process) shares a 1920x1080 Xvfb screen showing one of the moving scenes of
// support/screen_scenes.h, the same ones the browser runs (tests/e2e/perf.mjs)
// show; the test controller on our transport pairs through a real
// quillmar-relay on loopback, allows, and acknowledges every frame. Per scene
// and quality it prints the frames per second delivered (the mean and the
// 5th percentile of the per-second counts), bytes per frame, where a frame's
// time goes and the host's CPU per frame; at the end the host's peak memory.
// Asserts nothing.
//
//   session_bench [--scene pattern|office|still] [--quality saver,smooth,fast] [--seconds N]
//                 [--fast-seconds N] [--json] [--wine-host EXE] [--without-damage]
//
// By default both scenes and all three qualities, 20 s each and 60 s at
// "fast". --json prints one JSON object a line per scene and quality instead
// of the table (perf.mjs reads them); a row whose session failed has "error".
// "still" never changes after its first picture: the host's CPU as a share
// of one core ("host %core") is the figure there. --without-damage starts the
// X server without its DAMAGE extension, so the host cannot tell a still
// screen and captures every frame, as it did before it could.
// --wine-host runs the Windows host (quillmar-host.exe) under Wine instead,
// in the environment's Wine prefix, capturing the same screen through Wine.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "cpu_time.h"
#include "platform/linux/xvfb.h"
#include "support/child_process.h"
#include "proc_status.h"
#include "support/relay_fixture.h"
#include "support/screen_scenes.h"
#include "support/temp_dir.h"
#include "support/test_controller.h"
#include "support/paths.h"

using namespace quillmar;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int width = 1920, height = 1080;

// One scene on a full-screen window, repainted sceneFps times a second on
// its own X connection and thread.
class SceneWindow {
 public:
  SceneWindow(const std::string& display, const std::string& scene) {
    d_ = XOpenDisplay(display.c_str());
    if (!d_) return;
    const int screen = DefaultScreen(d_);
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.event_mask = ExposureMask;
    win_ = XCreateWindow(d_, RootWindow(d_, screen), 0, 0, width, height, 0, CopyFromParent, InputOutput,
                         CopyFromParent, CWOverrideRedirect | CWEventMask, &a);
    gc_ = XCreateGC(d_, win_, 0, nullptr);
    scene_ = testing::makeScene(scene, d_, win_, gc_, width, height);
    XMapRaised(d_, win_);
    XSync(d_, False);
    if (scene_) thread_ = std::thread([this] { run(); });
  }
  ~SceneWindow() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    scene_.reset();
    if (d_) XCloseDisplay(d_);  // takes the window and the GC with it
  }
  bool ok() const { return d_ && scene_; }

 private:
  void run() {
    const auto start = Clock::now();
    auto next = start;
    bool whole = true;
    while (!stop_) {
      // Nothing else covers the window, but an Expose still means repaint it all.
      while (XPending(d_) > 0) {
        XEvent ev;
        XNextEvent(d_, &ev);
        if (ev.type == Expose) whole = true;
      }
      scene_->paint(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start), whole);
      whole = false;
      XSync(d_, False);
      next += std::chrono::microseconds(1000000 / testing::sceneFps);
      if (next < Clock::now()) next = Clock::now();  // no burst after a stall
      std::this_thread::sleep_until(next);
    }
  }

  Display* d_ = nullptr;
  Window win_ = 0;
  GC gc_ = nullptr;
  std::unique_ptr<testing::Scene> scene_;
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

// The nearest-rank percentile p (0..100); 0 for none.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto rank = static_cast<std::size_t>(std::ceil(p / 100 * static_cast<double>(v.size())));
  return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
}

struct Figures {
  double fps = 0, fpsP5 = 0, bytesPerFrame = 0, captureMs = 0, hostAckWaitMs = 0, deliveryMs = 0, hostCpuMs = 0,
         xCpuMs = 0, controllerCpuMs = 0, hostCorePercent = 0;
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
  // A ping every 5 s, as the web app sends: on a still screen there are no
  // acknowledgements to show the host that the controller is there.
  for (auto until = start + std::chrono::seconds(seconds); Clock::now() < until;) {
    std::this_thread::sleep_until(std::min(until, Clock::now() + std::chrono::seconds(5)));
    (void)ctl.say({{"type", "ping"}});
  }
  const auto frames = ctl.frames();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const double hostCPU = processCPU(host.pid()) - hostStart, xCPU = processCPU(xvfb) - xStart,
               ownCPU = bench::processCpuSeconds() - selfStart;
  auto after = streamStats(ctl);
  (void)ctl.say({{"type", "disconnect"}});
  ctl.close();
  if (!before || !after) return std::nullopt;

  Figures f;
  f.hostCorePercent = hostCPU / elapsed * 100;
  const std::size_t n = frames.size() - firstIndex;
  if (n == 0) {
    lines.waitFor("Ready to pair", std::chrono::seconds(10));
    return f;
  }
  std::vector<double> delivery;
  // Frames whole in each full second of the run: how steady the rate is.
  std::vector<double> perSecond(static_cast<std::size_t>(elapsed), 0.0);
  double bytes = 0;
  for (std::size_t i = firstIndex; i < frames.size(); ++i) {
    bytes += static_cast<double>(frames[i].size);
    delivery.push_back(std::chrono::duration<double, std::milli>(frames[i].lastChunk - frames[i].firstChunk).count());
    const auto second = std::chrono::duration_cast<std::chrono::seconds>(frames[i].lastChunk - start).count();
    if (second >= 0 && static_cast<std::size_t>(second) < perSecond.size())
      perSecond[static_cast<std::size_t>(second)] += 1;
  }
  auto delta = [&](const char* key) { return (*after)[key].get<double>() - (*before)[key].get<double>(); };
  f.fps = static_cast<double>(n) / elapsed;
  f.fpsP5 = percentile(perSecond, 5);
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

struct Options {
  std::vector<std::string> scenes{"pattern", "office"};
  std::vector<std::string> qualities{"saver", "smooth", "fast"};
  int seconds = 20, fastSeconds = 60;
  bool json = false;
  bool withoutDamage = false;
  std::vector<std::string> program{testing::hostBinary()};
};

std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

// The options, or a sentence saying what is wrong with them.
std::variant<Options, std::string> parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--json") {
      o.json = true;
      continue;
    }
    if (a == "--without-damage") {
      o.withoutDamage = true;
      continue;
    }
    if (i + 1 >= argc) return "The option " + a + " needs a value.";
    const std::string v = argv[++i];
    if (a == "--seconds") {
      o.seconds = std::max(1, std::atoi(v.c_str()));
    } else if (a == "--fast-seconds") {
      o.fastSeconds = std::max(1, std::atoi(v.c_str()));
    } else if (a == "--wine-host") {
      o.program = {"wine", v};
    } else if (a == "--scene") {
      o.scenes = splitList(v);
      for (const auto& name : o.scenes) {
        if (std::ranges::find(testing::sceneNames, name) == std::end(testing::sceneNames))
          return "There is no scene called \"" + name + "\"; the scenes are pattern, office and still.";
      }
    } else if (a == "--quality") {
      o.qualities = splitList(v);
      for (const auto& q : o.qualities) {
        if (q != "saver" && q != "smooth" && q != "fast")
          return "There is no quality called \"" + q + "\"; the qualities are saver, smooth and fast.";
      }
    } else {
      return "The option " + a + " is not known.";
    }
  }
  if (o.scenes.empty() || o.qualities.empty()) return "Name at least one scene and one quality.";
  return o;
}

const char* sceneWords(const std::string& scene) {
  if (scene == "still") return "the office desktop, never changing";
  return scene == "office" ? "office desktop: scrolling text, a 320x180 video at 30 Hz, a moving pointer"
                           : "a picture scrolled across the whole screen";
}

}  // namespace

int main(int argc, char** argv) {
  auto parsed = parseOptions(argc, argv);
  if (auto* why = std::get_if<std::string>(&parsed)) {
    std::fprintf(stderr,
                 "%s\nUsage: session_bench [--scene pattern|office|still] [--quality saver,smooth,fast] [--seconds N] "
                 "[--fast-seconds N] [--json] [--wine-host EXE] [--without-damage]\n",
                 why->c_str());
    return 2;
  }
  Options opt = std::get<Options>(std::move(parsed));
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    char load[64] = {};
    if (std::fgets(load, sizeof load, f) && !opt.json) std::printf("load average: %s", load);
    std::fclose(f);
  }

  // Also sets DISPLAY for the host.
  testing::Xvfb xvfb(width, height,
                     opt.withoutDamage ? std::vector<std::string>{"-extension", "DAMAGE"} : std::vector<std::string>{});
  if (!xvfb.ok()) {
    std::fprintf(stderr, "Xvfb did not start.\n");
    return 1;
  }
  testing::RunningRelay relay(testing::relayBinary());
  testing::TempDir data;
  if (!relay.ready()) {
    std::fprintf(stderr, "The connection service did not start.\n");
    return 1;
  }
  // Under Wine the same Unix paths name the same files (drive Z:).
  std::vector<std::string> program = opt.program;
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
    for (const auto& scene : opt.scenes) {
      SceneWindow shown(xvfb.display(), scene);
      if (!shown.ok()) {
        std::fprintf(stderr, "The %s scene could not be shown on the test screen.\n", scene.c_str());
        status = 1;
        break;
      }
      if (!opt.json) {
        std::printf("\n%dx%d, %s; per frame in ms unless named\n", width, height, sceneWords(scene));
        std::printf("%-7s %6s %6s %9s %9s %9s %9s %9s %9s %9s %10s\n", "quality", "fps", "p5", "KB/frame", "capture",
                    "ack wait", "delivery", "host CPU", "X CPU", "ctl CPU", "host %core");
      }
      for (const auto& q : opt.qualities) {
        const int seconds = q == "fast" ? opt.fastSeconds : opt.seconds;
        auto f = measure(host, lines, xvfb.pid(), q, seconds);
        if (opt.json) {
          json row = {{"scene", scene}, {"quality", q}, {"seconds", seconds}};
          if (f) {
            row.update({{"fps", f->fps}, {"fps_p5", f->fpsP5}, {"bytes_per_frame", f->bytesPerFrame},
                        {"capture_ms", f->captureMs}, {"ack_wait_ms", f->hostAckWaitMs},
                        {"delivery_ms", f->deliveryMs}, {"host_cpu_ms", f->hostCpuMs}, {"x_cpu_ms", f->xCpuMs},
                        {"controller_cpu_ms", f->controllerCpuMs}, {"host_core_percent", f->hostCorePercent}});
          } else {
            row["error"] = "the session did not start or ended early";
          }
          std::printf("%s\n", row.dump().c_str());
        } else if (f) {
          std::printf("%-7s %6.1f %6.0f %9.1f %9.1f %9.1f %9.1f %9.1f %9.1f %9.1f %10.2f\n", q.c_str(), f->fps,
                      f->fpsP5, f->bytesPerFrame / 1024, f->captureMs, f->hostAckWaitMs, f->deliveryMs, f->hostCpuMs,
                      f->xCpuMs, f->controllerCpuMs, f->hostCorePercent);
        } else {
          std::printf("%-7s the session did not start or ended early\n", q.c_str());
        }
        std::fflush(stdout);
        if (!f) {
          status = 1;
          break;
        }
      }
      if (status != 0) break;
    }
    const double peakMB = static_cast<double>(bench::procStatusKB(host.pid(), "VmHWM")) / 1024;
    if (opt.json) {
      std::printf("%s\n", json({{"host_peak_memory_mb", peakMB}}).dump().c_str());
    } else {
      std::printf("\nfps: mean, and p5 the 5th percentile of the frames whole in each second; capture: the\n"
                  "host's capture, scale and JPEG encode (mean); ack wait: the host's time waiting for\n"
                  "acknowledgements (mean per frame sent); delivery: first to last chunk at the controller\n"
                  "(median); CPU: the host process, the X server and this program (controller and scene),\n"
                  "per frame; host %%core: the host's CPU time as a share of one core over the run\n");
      std::printf("host peak memory: %.1f MB\n", peakMB);
    }
    host.write("q\n");
    host.wait();
  }
  return status;
}
