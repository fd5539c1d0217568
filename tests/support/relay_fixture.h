#pragma once
// A real quillmar-relay on loopback for one test suite: its own data folder,
// grant key and development CA, which the host's client is told to trust.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "host/relay.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace quillmar::testing {

class RunningRelay {
 public:
  explicit RunningRelay(const std::string& binary) : binary_(binary) {
    data = dir_.path();
    if (data.empty()) return;
    grantKey = runOnce({"key", "--data", data.string()});
    server_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        binary_, "serve", "--data", data.string(), "--listen", "127.0.0.1:0", "--stop-on-stdin-close"});
    const std::string prefix = "listening on ";
    std::string line = server_->readLine();
    if (line.starts_with(prefix)) url = line.substr(prefix.size());
    host::setRelayOptions({.extraCAFile = data / "dev-ca.pem"});
  }
  ~RunningRelay() {
    stop();
    host::setRelayOptions({});
  }

  bool ready() const { return !url.empty() && grantKey.size() == 43; }
  pid_t pid() const { return server_ ? server_->pid() : -1; }

  // Stops the server; later requests fail as if the network were gone.
  void stop() { server_.reset(); }

  // Creates an account and signs in as the browser would: the credential
  // the controller keeps.
  std::string accountCredential(const std::string& name) {
    std::string link = runOnce({"account", "add", name, "--data", data.string(), "--listen", "127.0.0.1:1"});
    auto at = link.find("#signin=");
    if (at == std::string::npos) return {};
    auto r = host::relayRequest(base::background(), url, "POST", "/api/accounts/signin", "",
                                nlohmann::json{{"code", link.substr(at + 8)}}, true);
    if (!r || !r->contains("credential")) return {};
    return (*r)["credential"].get<std::string>();
  }

  std::filesystem::path data;
  std::string grantKey;
  std::string url;

 private:
  std::string runOnce(const std::vector<std::string>& args) {
    std::vector<std::string> argv{binary_};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess tool(argv);
    return tool.readLine();
  }

  TempDir dir_;  // first, so it outlives the server that writes into it
  std::string binary_;
  std::unique_ptr<ChildProcess> server_;
};

}  // namespace quillmar::testing
