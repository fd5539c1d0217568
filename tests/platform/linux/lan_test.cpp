// The LAN and the Wake-on-LAN datagram on a real network: a namespace of the
// test's own with one veth pair, where a listener on port 9
// takes the broadcast. Needs root; skipped without it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "host/lan.h"
#include "platform/lan.h"

namespace quillmar::platform {
namespace {

// Runs in a child inside a fresh network namespace; the exit status says
// what went wrong (0: the listener got exactly the packet).
int wakeInNamespace() {
  if (unshare(CLONE_NEWNET) != 0) return 10;
  if (std::system("ip link add qmw0 address 02:23:45:67:89:ab type veth peer name qmw1 && "
                  "ip addr add 192.168.77.5/24 dev qmw0 && ip link set qmw1 up && ip link set qmw0 up") != 0)
    return 11;
  auto lan = host::localLAN("192.168.77.5", NetworkInterfaces());
  if (!lan) return 12;
  if (lan->cidr() != "192.168.77.0/24" || lan->macText() != "02:23:45:67:89:ab") return 13;

  const int listener = socket(AF_INET, SOCK_DGRAM, 0);
  const int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(host::wakePort);
  if (bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return 14;
  const timeval limit{5, 0};
  setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  const auto packet = host::magicPacket(*host::parseMAC("01-23-45-67-89-AB"));
  if (!SendBroadcast("192.168.77.5", lan->broadcast(), host::wakePort, packet)) return 15;
  std::array<std::uint8_t, 200> got{};
  const ssize_t n = recv(listener, got.data(), got.size(), 0);
  if (n != 102) return 16;
  return std::equal(packet.begin(), packet.end(), got.begin()) ? 0 : 17;
}

TEST(WakeOnLAN, TheBroadcastReachesAListenerOnTheLAN) {
  if (geteuid() != 0) GTEST_SKIP() << "root is needed for a network namespace";
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(wakeInNamespace());
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10 unshare, 11 interface, 12-13 LAN, 14 listener, 15 send, 16-17 packet";
}

}  // namespace
}  // namespace quillmar::platform
