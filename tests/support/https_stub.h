#pragma once
// The scripted HTTPS server of tests/support/https_stub.py on loopback, with
// a throw-away CA. Under Wine the server is a Linux program: scripts/windows-tests
// starts it and names it and its CA's folder in QUILLMAR_HTTPS_STUB and
// QUILLMAR_HTTPS_STUB_DIR.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#ifndef _WIN32
#include <unistd.h>

#include "support/child_process.h"
#include "support/paths.h"
#endif

namespace quillmar::testing {

class HttpsStub {
 public:
  // `name` names the CA's temporary folder.
  explicit HttpsStub(const std::string& name) {
#ifdef _WIN32
    (void)name;
    const char* url = std::getenv("QUILLMAR_HTTPS_STUB");
    const char* ca = std::getenv("QUILLMAR_HTTPS_STUB_DIR");
    if (!url || !ca) return;
    dir_ = ca;
    url_ = url;
#else
    dir_ = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(getpid()));
    owned_ = true;
    const std::string make = sourcePath("tests/support/make_test_ca.sh ") + dir_.string();
    if (std::system(make.c_str()) != 0) return;
    server_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        "python3", sourcePath("tests/support/https_stub.py"), (dir_ / "server.pem").string(),
        (dir_ / "server.key").string()});
    if (!server_->started()) return;
    if (const auto port = server_->readLine(); !port.empty()) url_ = "https://127.0.0.1:" + port;
#endif
  }

  ~HttpsStub() {
#ifndef _WIN32
    server_.reset();
    std::error_code ec;
    if (owned_) std::filesystem::remove_all(dir_, ec);
#endif
  }

  HttpsStub(const HttpsStub&) = delete;
  HttpsStub& operator=(const HttpsStub&) = delete;

  // "https://127.0.0.1:PORT", or empty when the server did not start.
  const std::string& url() const { return url_; }
  std::filesystem::path caFile() const { return dir_ / "ca.pem"; }

 private:
  std::filesystem::path dir_;
  std::string url_;
#ifndef _WIN32
  bool owned_ = false;
  std::unique_ptr<ChildProcess> server_;
#endif
};

}  // namespace quillmar::testing
