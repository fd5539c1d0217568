#pragma once
// The CLIPBOARD selection, owned and served as UTF8_STRING from a dedicated
// thread with its own X connection (an owner must answer other programs at
// any time, not only while the host calls us).

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/error.h"
#include "protocol/control.h"

namespace quillmar::platform {

using protocol::maxClipboardBytes;

class X11Clipboard {
 public:
  explicit X11Clipboard(std::string displayName,
                        std::chrono::milliseconds readLimit = std::chrono::milliseconds(1500));
  ~X11Clipboard();
  X11Clipboard(const X11Clipboard&) = delete;
  X11Clipboard& operator=(const X11Clipboard&) = delete;

  base::Result<std::string> text();
  base::Result<void> setText(const std::string& text);

 private:
  struct Worker;
  base::Result<std::string> call(bool set, const std::string& text);

  std::string displayName_;
  std::chrono::milliseconds readLimit_;
  std::mutex callMu_;               // one request at a time
  std::unique_ptr<Worker> worker_;  // under callMu_; replaced when its connection died
};

}  // namespace quillmar::platform
