// The host's monitor selection on a real X server with two RandR monitors of
// different sizes: the pictures, a click, a monitor unplugged while selected
// and plugged in again.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// The host's headers before X11's, whose macros (Status, Bool) they would
// not survive.
#include "host/displays.h"
#include "host/frames.h"
#include "host/input.h"
#include "host/service.h"
#include "support/active_session.h"
#include "support/service_internals.h"
#include "support/frames_channel.h"
#include "support/eventually.h"

#include <X11/Xlib.h>
#include <turbojpeg.h>

#include "platform/linux/desktop.h"
#include "platform/linux/xvfb.h"

namespace quillmar::platform {
namespace {

using host::Control;
using host::Rect;
using nlohmann::json;

constexpr unsigned long green = 0x00ff00, red = 0xff0000;

struct Picture {
  int width = 0, height = 0;
  std::array<int, 3> sample{};  // a quarter in from the top left, clear of the pointer
};

Picture decode(const host::Bytes& jpeg) {
  Picture p;
  tjhandle tj = tjInitDecompress();
  int sub = 0, space = 0;
  tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &p.width, &p.height, &sub, &space);
  std::vector<unsigned char> rgb(static_cast<std::size_t>(p.width) * p.height * 3);
  tjDecompress2(tj, jpeg.data(), jpeg.size(), rgb.data(), p.width, 0, p.height, TJPF_RGB, 0);
  tjDestroy(tj);
  const auto* c = &rgb[(static_cast<std::size_t>(p.height / 4) * p.width + p.width / 4) * 3];
  p.sample = {c[0], c[1], c[2]};
  return p;
}

bool near(std::array<int, 3> got, unsigned long rgb) {
  const int want[3] = {static_cast<int>(rgb >> 16 & 0xff), static_cast<int>(rgb >> 8 & 0xff),
                       static_cast<int>(rgb & 0xff)};
  for (int i = 0; i < 3; ++i) {
    if (std::abs(got[i] - want[i]) > 24) return false;
  }
  return true;
}

// A 1920×1080 primary on the left, green, and a 1280×1024 monitor on its
// right, red, that the test can unplug.
class HostDisplays : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb_.ok());
    client_ = XOpenDisplay(xvfb_.display().c_str());
    ASSERT_NE(client_, nullptr);
    testing::addMonitor(client_, "MAIN", 0, 0, 1920, 1080, true);
    plugRight();
    testing::colourWindow(client_, 0, 0, 1920, 1080, green);
    window_ = testing::colourWindow(client_, 1920, 0, 1280, 1024, red);
    XSelectInput(client_, window_, ButtonPressMask | ButtonReleaseMask);
    XSync(client_, False);

    desktop_ = std::make_shared<LinuxDesktop>(xvfb_.display());
    testing::openSharingSession(desktop_, svc_, s_, [this](const json& v) {
      std::lock_guard lock(mu_);
      sent_.push_back(v);
    });
    display_ = std::make_unique<host::localDisplayStream>(*desktop_, false);
  }
  void TearDown() override {
    if (svc_) {
      internals(*svc_).cleanup(s_);
      svc_->Close();
    }
    XCloseDisplay(client_);
  }

  void plugRight() { right_ = testing::addMonitor(client_, "SIDE", 1920, 0, 1280, 1024, false); }
  void unplugRight() {
    XRRDeleteMonitor(client_, DefaultRootWindow(client_), right_);
    XSync(client_, False);
  }

  json last() {
    std::lock_guard lock(mu_);
    return sent_.empty() ? json() : sent_.back();
  }
  // The session id of the 1280-pixel monitor in a fresh list.
  std::string sideID() {
    EXPECT_TRUE(host::refreshDisplays(*svc_, *s_));
    const json list = last();
    for (const auto& d : list.at("displays")) {
      if (d.at("width") == 1280) return d.at("id").get<std::string>();
    }
    return "";
  }
  host::capturedFrame capture() {
    auto shot = host::captureLocalFrame(*svc_, *s_, display_.get(), {10, 1920, 90});
    EXPECT_TRUE(shot);
    return shot ? *shot : host::capturedFrame{};
  }
  base::Result<void> input(const Control& c) {
    std::lock_guard lock(svc_->input);
    return host::controlLocalInput(*svc_, s_, display_.get(), c);
  }
  // Button presses that reached the red window, in root coordinates.
  std::vector<std::pair<int, int>> presses() {
    std::vector<std::pair<int, int>> out;
    XSync(client_, False);
    while (XPending(client_) > 0) {
      XEvent ev;
      XNextEvent(client_, &ev);
      if (ev.type == ButtonPress) out.emplace_back(ev.xbutton.x_root, ev.xbutton.y_root);
    }
    return out;
  }

  testing::Xvfb xvfb_{3200, 1080};
  Display* client_ = nullptr;
  Window window_ = 0;
  Atom right_ = 0;
  std::shared_ptr<LinuxDesktop> desktop_;
  std::shared_ptr<host::Service> svc_;
  std::shared_ptr<host::session> s_;
  std::unique_ptr<host::localDisplayStream> display_;
  testing::CountingChannel channel_;
  std::mutex mu_;
  std::vector<json> sent_;
};

TEST_F(HostDisplays, SelectedMonitorIsShownAndClickedAndPausedWhenUnplugged) {
  // Before any selection: the whole primary screen.
  Picture whole = decode(capture().jpeg);
  EXPECT_EQ(whole.width, 1920);
  EXPECT_TRUE(near(whole.sample, green));

  const std::string id = sideID();
  ASSERT_EQ(id.size(), 43u);
  ASSERT_TRUE(host::selectLocalDisplay(*svc_, *s_, *display_, id));
  EXPECT_EQ(last(), (json{{"type", "display_selected"}, {"display_id", id}, {"display_generation", 1}}));

  auto shot = capture();
  Picture side = decode(shot.jpeg);
  EXPECT_EQ(side.width, 1280);
  EXPECT_EQ(side.height, 1024);
  EXPECT_TRUE(near(side.sample, red));

  // The tap counts once the controller has shown this monitor.
  ASSERT_TRUE(host::sendRTCJPEG(*svc_, *s_, channel_, display_.get(), 1, shot.jpeg, shot.selection));
  EXPECT_EQ(channel_.magics().front(), "MBF2");
  ASSERT_TRUE(input({.DisplayGeneration = 1, .Type = "pointer", .X = 0.5, .Y = 0.5, .Click = true}));
  EXPECT_TRUE(presses().empty()) << "not acknowledged yet";
  host::acknowledge(*display_, *s_, 1);
  ASSERT_TRUE(input({.DisplayGeneration = 1, .Type = "pointer", .X = 0.5, .Y = 0.5, .Click = true}));
  std::vector<std::pair<int, int>> seen;
  ASSERT_TRUE(testing::eventually([&] {
    for (auto p : presses()) seen.push_back(p);
    return !seen.empty();
  }));
  EXPECT_NEAR(seen[0].first, 1920 + 640, 1);
  EXPECT_NEAR(seen[0].second, 512, 1);

  // Unplugged while selected: paused, no picture, the tap is not performed.
  unplugRight();
  EXPECT_TRUE(capture().jpeg.empty());
  EXPECT_EQ(last(), (json{{"type", "display_unavailable"}, {"display_id", id}, {"display_generation", 1}}));
  ASSERT_TRUE(input({.DisplayGeneration = 1, .Type = "pointer", .X = 0.5, .Y = 0.5, .Click = true}));
  EXPECT_TRUE(presses().empty());

  // Plugged in again it is listed anew and can be selected.
  plugRight();
  const std::string again = sideID();
  ASSERT_EQ(again.size(), 43u);
  ASSERT_TRUE(host::selectLocalDisplay(*svc_, *s_, *display_, again));
  EXPECT_EQ(last().at("display_generation"), 2);
  EXPECT_TRUE(near(decode(capture().jpeg).sample, red));
}

}  // namespace
}  // namespace quillmar::platform
