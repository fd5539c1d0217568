#pragma once
// The test's end of browser_peer.mjs: commands as JSON lines in, events as
// JSON lines out. On Linux the driver is our child; under Wine it is reached
// over TCP (see windows_peer.mjs).

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "interop/netns.h"
#ifdef _WIN32
#include "support/tcp_lines.h"
#else
#include "support/child_process.h"
#endif

namespace quillmar::testing {

class BrowserDriver {
 public:
#ifdef _WIN32
  explicit BrowserDriver(const BrowserNamespace&) : link_(browserPeerEndpoint()) {}
#else
  explicit BrowserDriver(const BrowserNamespace& ns) : link_(browserPeerCommand(ns)) {}
#endif
  ~BrowserDriver() { send({{"cmd", "quit"}}); }
  BrowserDriver(const BrowserDriver&) = delete;
  BrowserDriver& operator=(const BrowserDriver&) = delete;

  bool started() const { return link_.started(); }
  bool send(const nlohmann::json& command) { return link_.write(command.dump() + "\n"); }

  // Called with every "error" event's line as it passes.
  std::function<void(const std::string&)> onError;
  // Called once when an awaited event did not come in time, with what came.
  std::function<void(const std::string&)> onStall;

  // The next event of this kind; the ones before it are kept in log(). At the
  // end of the driver's output, {"event": "eof"}; when nothing more came for a
  // minute, {"event": "stalled"}, and every later call returns that at once.
  nlohmann::json expect(const std::string& event, const std::function<bool(const nlohmann::json&)>& match = {}) {
    const nlohmann::json stalled{{"event", "stalled"}};
    if (stalled_) return stalled;
    for (;;) {
      const auto line = link_.readLine();
      if (link_.timedOut()) {
        stalled_ = true;
        if (onStall) onStall("no \"" + event + "\" event from the browser within a minute; before it: " + recent());
        return stalled;
      }
      if (line.empty()) return nlohmann::json{{"event", "eof"}};
      auto ev = nlohmann::json::parse(line, nullptr, false);
      if (ev.is_discarded()) continue;
      log_.push_back(ev);
      if (ev.value("event", "") == "error" && onError) onError(line);
      if (ev.value("event", "") == event && (!match || match(ev))) return ev;
    }
  }
  const std::vector<nlohmann::json>& log() const { return log_; }

 private:
  std::string recent() const {
    std::string out;
    const std::size_t from = log_.size() > 8 ? log_.size() - 8 : 0;
    for (std::size_t i = from; i < log_.size(); ++i) out += log_[i].dump(-1, ' ', true).substr(0, 160) + "\n";
    return out.empty() ? "nothing" : out;
  }

#ifdef _WIN32
  TcpLines link_;
#else
  ChildProcess link_;
#endif
  std::vector<nlohmann::json> log_;
  bool stalled_ = false;
};

}  // namespace quillmar::testing
