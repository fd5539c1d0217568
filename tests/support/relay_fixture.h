#pragma once
// A real quillmar-relay on loopback for one test suite: its own data folder,
// grant key and development CA, which the host's client is told to trust.
// The Windows build, under Wine, cannot start the Linux relay: it asks the
// Linux helper that scripts/windows-tests runs (support/linux_helper.py),
// named by QUILLMAR_LINUX_HELPER, and keeps the CA in a folder of its own.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "host/relay.h"
#include "support/temp_dir.h"
#ifdef _WIN32
#include "support/tcp_lines.h"
#else
#include "support/child_process.h"
#endif

namespace quillmar::testing {

class RunningRelay {
 public:
  explicit RunningRelay([[maybe_unused]] const std::string& binary) {
    data = dir_.path();
    if (data.empty()) return;
#ifdef _WIN32
    const char* helper = std::getenv("QUILLMAR_LINUX_HELPER");
    if (!helper) return;
    link_ = std::make_unique<TcpLines>(helper);
    if (!link_->write("relay\n")) return;
    auto started = nlohmann::json::parse(link_->readLine(), nullptr, false);
    if (!started.is_object()) return;
    std::ofstream(data / "dev-ca.pem", std::ios::binary) << started.value("ca", "");
    grantKey = started.value("grantKey", "");
    url = started.value("url", "");
#else
    binary_ = binary;
    grantKey = runOnce({"key", "--data", data.string()});
    server_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        binary_, "serve", "--data", data.string(), "--listen", "127.0.0.1:0", "--stop-on-stdin-close"});
    const std::string prefix = "listening on ";
    std::string line = server_->readLine();
    if (line.starts_with(prefix)) url = line.substr(prefix.size());
#endif
    host::setRelayOptions({.extraCAFile = data / "dev-ca.pem"});
  }
  ~RunningRelay() {
    stop();
    host::setRelayOptions({});
  }

  bool ready() const { return !url.empty() && grantKey.size() == 43; }

  // Stops the server; later requests fail as if the network were gone.
  void stop() {
#ifdef _WIN32
    if (link_ && link_->write("stop\n")) link_->readLine();
    link_.reset();
#else
    server_.reset();
#endif
  }

  // Creates an account and signs in as the browser would: the credential
  // the controller keeps.
  std::string accountCredential(const std::string& name) {
#ifdef _WIN32
    if (!link_ || !link_->write("account " + name + "\n")) return {};
    std::string link = link_->readLine();
#else
    std::string link = runOnce({"account", "add", name, "--data", data.string(), "--listen", "127.0.0.1:1"});
#endif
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

#ifndef _WIN32
  pid_t pid() const { return server_ ? server_->pid() : -1; }
#endif

 private:
  TempDir dir_;  // first, so it outlives the server that writes into it
#ifdef _WIN32
  std::unique_ptr<TcpLines> link_;  // the relay lives as long as this link
#else
  std::string runOnce(const std::vector<std::string>& args) {
    std::vector<std::string> argv{binary_};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess tool(argv);
    return tool.readLine();
  }

  std::string binary_;
  std::unique_ptr<ChildProcess> server_;
#endif
};

}  // namespace quillmar::testing
