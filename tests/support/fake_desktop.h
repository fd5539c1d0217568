/*
 * Desktop stub that records the Type of each control request, counts Release calls and returns the
 * same few bytes for every frame. It serves a device description that tests can replace through
 * setDevice. A single mutex guards the recorded state so the host may call it from any thread.
 */
#pragma once
// A desktop that records what the host asks of it.

#include <mutex>
#include <string>
#include <vector>

#include "host/desktop.h"
#include "protocol/control.h"

namespace quillmar::testing {

class FakeDesktop : public host::Desktop {
 public:
  base::Result<void> Control(const base::ContextPtr& ctx, const host::Control& m) override {
    std::lock_guard lock(mu_);
    // A cancelled context fails with the context's error, and that control is not recorded.
    if (ctx->done()) return base::fail(*ctx->err());
    controls_.push_back(m.Type);
    return {};
  }
  base::Result<host::Bytes> Frame(const base::ContextPtr&, const host::Preset&) override {
    return host::Bytes{0xFF, 0xD8, 0xFF, 0xD9};
  }
  base::Result<host::Device> Info() override {
    std::lock_guard lock(mu_);
    return device_;
  }
  void Release() override {
    std::lock_guard lock(mu_);
    ++releases_;
  }

  int releases() const {
    std::lock_guard lock(mu_);
    return releases_;
  }
  std::vector<std::string> controls() const {
    std::lock_guard lock(mu_);
    return controls_;
  }
  void setDevice(host::Device d) {
    std::lock_guard lock(mu_);
    device_ = std::move(d);
  }

 private:
  mutable std::mutex mu_;
  int releases_ = 0;
  std::vector<std::string> controls_;
  // Reported by Info() until a test calls setDevice.
  host::Device device_{.Name = "test-pc", .Platform = "Linux", .Resolution = "1920 × 1080"};
};

}  // namespace quillmar::testing
