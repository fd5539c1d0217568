/*
 * Runs a TURN server as a child process for one test. The constructor picks free ports by binding
 * throwaway sockets, writes a config file into a temporary directory and starts the server. It
 * then polls the server's log file until each expected listener reports open, which is what
 * ready() reflects. url() and tlsUrl() build client URLs from the chosen ports, and log() rereads
 * the whole log on every call. Destruction sends SIGTERM and then waits through ChildProcess,
 * which kills the server if it is still running after five seconds.
 */
#pragma once
// A private TURN server (Debian's coturn) for one test: UDP, and TLS when
// given a certificate, on one address, with the shared-secret credentials the
// connection service lends (use-auth-secret). Its log file is there for the test to read: every
// session's relayed traffic is in it.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace quillmar::testing {

// Paths handed to the server's cert and pkey settings; passing one of these to the constructor is
// what turns the TLS listener on.
struct CoturnTls {
  std::filesystem::path cert, key;
};

class Coturn {
 public:
  Coturn(std::string ip, std::string secret, std::optional<CoturnTls> tls = std::nullopt)
      : ip_(std::move(ip)), secret_(std::move(secret)) {
    // freePort binds a socket on ip_ with port 0, reads back the port the kernel chose and closes
    // the socket, so the number is only known to be free at the moment it was checked.
    port_ = freePort(SOCK_DGRAM);
    if (tls) tlsPort_ = freePort(SOCK_STREAM);
    // On any port failure the constructor returns with no child and ready_ false, and the
    // destructor then has nothing to stop.
    if (port_ == 0 || (tls && tlsPort_ == 0)) return;
    const auto conf = dir_.path() / "turnserver.conf";
    logFile_ = dir_.path() / "turnserver.log";
    {
      std::ofstream out(conf);
      // Logging goes only to the log file (no stdout log) because both the readiness loop and the
      // tests read it from there.
      out << "listening-ip=" << ip_ << "\nrelay-ip=" << ip_ << "\nlistening-port=" << port_
          << "\nmin-port=49152\nmax-port=65535\nuse-auth-secret\nstatic-auth-secret=" << secret_
          << "\nrealm=quillmar.test\nno-dtls\nno-tcp\nno-cli\nno-multicast-peers\n"
          << "allow-loopback-peers\nno-stdout-log\nsimple-log\nverbose\nlog-file=" << logFile_.string() << "\n"
          << "pidfile=" << (dir_.path() / "turnserver.pid").string() << "\n"
          << "userdb=" << (dir_.path() / "turndb").string() << "\n";
      // With TLS the server gets a second, TCP port for the turns: URL; without it TLS is switched
      // off so only the UDP listener is expected.
      if (tls) {
        out << "tls-listening-port=" << tlsPort_ << "\ncert=" << tls->cert.string() << "\npkey=" << tls->key.string()
            << "\n";
      } else {
        out << "no-tls\n";
      }
    }
    // ChildProcess spawns through posix_spawnp, so turnserver is looked up on PATH.
    child_ = std::make_unique<ChildProcess>(std::vector<std::string>{"turnserver", "-c", conf.string()});
    if (!child_->started()) return;
    // Ready once its UDP listener is open.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Each pass rereads the whole log, sleeping 50 ms between passes for up to 20 seconds. tcp
    // starts out true when there is no TLS, so only the UDP line is needed then. If the deadline
    // passes, ready_ stays false and the child keeps running until destruction.
    while (!ready_ && std::chrono::steady_clock::now() < deadline) {
      bool udp = false, tcp = !tls;
      for (const auto& line : log()) {
        udp = udp || line.find("UDP listener opened on") != std::string::npos;
        tcp = tcp || line.find("TLS listener opened on") != std::string::npos;
      }
      ready_ = udp && tcp;
      if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~Coturn() {
    // SIGTERM lets the server exit by itself; wait() then closes its stdin and falls back to
    // SIGKILL after five seconds.
    if (child_ && child_->pid() > 0) kill(child_->pid(), SIGTERM);
    if (child_) child_->wait(std::chrono::seconds(5));
  }
  Coturn(const Coturn&) = delete;
  Coturn& operator=(const Coturn&) = delete;

  bool ready() const { return ready_; }
  std::string url() const { return "turn:" + ip_ + ":" + std::to_string(port_) + "?transport=udp"; }
  // host: what the URL names the server by (its certificate must name it).
  std::string tlsUrl(const std::string& host) const {
    return "turns:" + host + ":" + std::to_string(tlsPort_) + "?transport=tcp";
  }
  const std::string& secret() const { return secret_; }

  // Returns an empty list if the server has not created the file yet.
  std::vector<std::string> log() const {
    std::vector<std::string> lines;
    std::ifstream in(logFile_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  // type is SOCK_DGRAM for the UDP port or SOCK_STREAM for the TLS port; 0 means no port could be
  // obtained.
  std::uint16_t freePort(int type) const {
    int fd = socket(AF_INET, type, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, ip_.c_str(), &a.sin_addr);
    socklen_t len = sizeof a;
    std::uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
    close(fd);
    return port;
  }

  std::string ip_, secret_;
  std::uint16_t port_ = 0;
  std::uint16_t tlsPort_ = 0;
  // Declared before child_, so the temporary directory is removed only after the child has been
  // destroyed.
  TempDir dir_;
  std::filesystem::path logFile_;
  std::unique_ptr<ChildProcess> child_;
  bool ready_ = false;
};

}  // namespace quillmar::testing
