#pragma once
// The test's end of browser_peer.mjs: commands as JSON lines in, events as
// JSON lines out.

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "interop/netns.h"
#include "support/child_process.h"

namespace quillmar::testing {

class BrowserDriver {
 public:
  explicit BrowserDriver(const BrowserNamespace& ns) : process_(browserPeerCommand(ns)) {}
  ~BrowserDriver() { send({{"cmd", "quit"}}); }
  BrowserDriver(const BrowserDriver&) = delete;
  BrowserDriver& operator=(const BrowserDriver&) = delete;

  bool started() const { return process_.started(); }
  bool send(const nlohmann::json& command) { return process_.write(command.dump() + "\n"); }

  // Called with every "error" event's line as it passes.
  std::function<void(const std::string&)> onError;

  // The next event of this kind; the ones before it are kept in log(). At the
  // end of the driver's output, {"event": "eof"}.
  nlohmann::json expect(const std::string& event, const std::function<bool(const nlohmann::json&)>& match = {}) {
    for (;;) {
      const auto line = process_.readLine();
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
  ChildProcess process_;
  std::vector<nlohmann::json> log_;
};

}  // namespace quillmar::testing
