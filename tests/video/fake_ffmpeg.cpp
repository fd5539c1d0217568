// Stands in for FFmpeg in the video tests. It finds the rtp://127.0.0.1:PORT
// argument and follows the script given after "-fake": comma-separated
// steps, run in order, then exit 0.
//   good:N      N valid H.264-like RTP packets (payload type 96), numbered
//               1, 2, ... across the run, the marker on the last of the N
//   max         one valid packet of exactly 1,200 bytes, numbered like good
//   over, big, huge
//               a valid packet of 1,201 / 1,300 / 3,000 bytes
//   pt97, v1, empty, runt
//               payload type 97, RTP version 1, no payload, 5 bytes
//   other       a valid packet sent from a second socket
//   exit:N      exit at once with status N
//   sleep:MS    pause
//   hang        wait until killed
//   await:FILE  wait until FILE exists
//   pid:FILE    write the process id to FILE
//   record:FILE write the working folder, then whether stdin read at its
//               end ("stdin eof"), then every argument, one a line
// Packets that must be ignored carry numbers from 1000 on.

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <io.h>
#include <process.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

#ifdef _WIN32
using Socket = SOCKET;
#else
using Socket = int;
#endif

std::uint16_t goodNumber = 1;
std::uint16_t badNumber = 1000;

Socket makeSocket() { return socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP); }

void sendPacket(Socket s, std::uint16_t port, const std::vector<std::uint8_t>& bytes) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sendto(s, reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()), 0,
         reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// A packet of `size` bytes: 12-byte header, then a NAL-like payload; a
// smaller size cuts the header.
std::vector<std::uint8_t> packet(std::size_t size, std::uint16_t number, bool marker, std::uint8_t type = 96,
                                 std::uint8_t version = 2) {
  std::vector<std::uint8_t> p(std::max<std::size_t>(size, 13), 0xAB);
  p[0] = static_cast<std::uint8_t>(version << 6);
  p[1] = static_cast<std::uint8_t>((marker ? 0x80 : 0) | type);
  p[2] = static_cast<std::uint8_t>(number >> 8);
  p[3] = static_cast<std::uint8_t>(number);
  for (int i = 4; i < 8; ++i) p[i] = 0;                   // timestamp
  p[8] = 0x12, p[9] = 0x34, p[10] = 0x56, p[11] = 0x78;  // SSRC
  p[12] = 0x65;                                          // an IDR slice NAL header
  p.resize(size);
  return p;
}

void sleepMs(long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
#endif
  std::string script;
  std::uint16_t port = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-fake" && i + 1 < argc) script = argv[i + 1];
    const std::string prefix = "rtp://127.0.0.1:";
    if (a.rfind(prefix, 0) == 0) port = static_cast<std::uint16_t>(std::atoi(a.c_str() + prefix.size()));
  }
  const Socket s = makeSocket();
  std::stringstream steps(script);
  std::string step;
  while (std::getline(steps, step, ',')) {
    const auto colon = step.find(':');
    const std::string verb = step.substr(0, colon);
    const std::string arg = colon == std::string::npos ? "" : step.substr(colon + 1);
    if (verb == "good") {
      const int n = std::atoi(arg.c_str());
      for (int i = 0; i < n; ++i) sendPacket(s, port, packet(200, goodNumber++, i == n - 1));
    } else if (verb == "max") {
      sendPacket(s, port, packet(1200, goodNumber++, true));
    } else if (verb == "over") {
      sendPacket(s, port, packet(1201, badNumber++, true));
    } else if (verb == "big") {
      sendPacket(s, port, packet(1300, badNumber++, true));
    } else if (verb == "huge") {
      sendPacket(s, port, packet(3000, badNumber++, true));
    } else if (verb == "pt97") {
      sendPacket(s, port, packet(200, badNumber++, true, 97));
    } else if (verb == "v1") {
      sendPacket(s, port, packet(200, badNumber++, true, 96, 1));
    } else if (verb == "empty") {
      sendPacket(s, port, packet(12, badNumber++, true));
    } else if (verb == "runt") {
      sendPacket(s, port, packet(5, badNumber++, true));
    } else if (verb == "other") {
      const Socket second = makeSocket();
      sendPacket(second, port, packet(200, badNumber++, true));
    } else if (verb == "exit") {
      std::fflush(nullptr);
      std::_Exit(std::atoi(arg.c_str()));
    } else if (verb == "sleep") {
      sleepMs(std::atol(arg.c_str()));
    } else if (verb == "hang") {
      for (;;) sleepMs(1000);
    } else if (verb == "await") {
      // Bounded, so a test that never makes the file cannot leave us behind.
      for (int i = 0; i < 2000 && !std::filesystem::exists(arg); ++i) sleepMs(10);
    } else if (verb == "pid") {
#ifdef _WIN32
      std::ofstream(arg) << _getpid() << "\n";
#else
      std::ofstream(arg) << getpid() << "\n";
#endif
    } else if (verb == "record") {
      std::ofstream out(arg, std::ios::binary);
      const auto cwd = std::filesystem::current_path().u8string();
      out << std::string(cwd.begin(), cwd.end()) << "\n";
      char c;
#ifdef _WIN32
      const bool eof = _read(0, &c, 1) == 0;
#else
      const bool eof = read(0, &c, 1) == 0;
#endif
      out << (eof ? "stdin eof" : "stdin open") << "\n";
      for (int i = 1; i < argc; ++i) out << argv[i] << "\n";
    }
  }
  return 0;
}
