/*
 * Answers the small Windows system queries: network interfaces and their addresses, a one-shot UDP
 * broadcast, the data directory path, and the single-instance mutex. Each network entry point
 * starts Winsock through a scoped Winsock object, and NetworkAddresses holds one across both the
 * adapter walk and the default-route probe. Adapter data comes from GetAdaptersAddresses, bound at
 * run time from the system folder, read into one byte buffer and walked as a linked list.
 * DataDirectory only builds a path from environment variables. SingleInstance reports an existing
 * mutex in its result instead of failing.
 */
#include "platform/windows/system.h"
#include "platform/lan.h"

#include "base/environment.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <memory>


namespace quillmar::platform {
namespace {

// The buffer is INET6_ADDRSTRLEN bytes, which fits either family. Any family other than IPv4 or
// IPv6 leaves it zeroed and gives an empty string, which callers skip.
std::string addressText(const sockaddr* sa) {
  char text[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof text);
  } else if (sa->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, text, sizeof text);
  }
  return text;
}

// WSACleanup runs only when WSAStartup succeeded. Copying is deleted so each startup is undone
// exactly once.
class Winsock {
 public:
  Winsock() {
    WSADATA data;
    ok_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }
  ~Winsock() {
    if (ok_) WSACleanup();
  }
  Winsock(const Winsock&) = delete;
  Winsock& operator=(const Winsock&) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

// Winsock must be started by the caller.
std::optional<std::string> defaultRouteAddress() {
  // IPv4 only. No packet is sent. The socket exists so Windows will pick the local address it
  // would use for the default route.
  SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return std::nullopt;
  // Closes the socket on every return below, including the failed connect and getsockname paths.
  ScopeExit close([&] { closesocket(s); });
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(80);
  inet_pton(AF_INET, "192.0.2.1", &to.sin_addr);
  // Connecting a UDP socket only picks a route and a local address.
  if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return std::nullopt;
  // getsockname reads back the local address Windows bound for that route, which is the interface
  // address the result reports.
  sockaddr_in local{};
  int len = sizeof local;
  if (getsockname(s, reinterpret_cast<sockaddr*>(&local), &len) != 0) return std::nullopt;
  return addressText(reinterpret_cast<const sockaddr*>(&local));
}

// iphlpapi is not one of the DLLs Windows always takes from the system
// folder: linked at build time, a copy beside the program would be loaded
// before main runs. Bound by name from the system folder instead.
using GetAdaptersAddressesFn = ULONG(WINAPI*)(ULONG, ULONG, PVOID, PIP_ADAPTER_ADDRESSES, PULONG);

// The adapters as GetAdaptersAddresses lists them; empty on failure.
std::unique_ptr<uint8_t[]> adapterList() {
  // Bound on each call. systemLibrary keeps the DLL loaded, so repeat look-ups are cheap.
  auto getAdaptersAddresses = systemProc<GetAdaptersAddressesFn>(L"iphlpapi.dll", "GetAdaptersAddresses");
  if (!getAdaptersAddresses) return nullptr;
  // A 16 KiB first guess. On ERROR_BUFFER_OVERFLOW the call writes the size it needs into size, so
  // the next round allocates exactly that.
  ULONG size = 16 * 1024;
  std::unique_ptr<uint8_t[]> buffer;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // The list can grow between the two calls; a few rounds settle it.
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer = std::make_unique<uint8_t[]>(size);
    // AF_UNSPEC lists both IPv4 and IPv6 addresses. The flags drop anycast, multicast and
    // DNS-server lists, leaving the unicast addresses read below.
    rc = getAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                              nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.get()), &size);
  }
  // Covers any other error, and an overflow still present after four rounds. Callers then see a
  // null list.
  if (rc != NO_ERROR) return nullptr;
  return buffer;
}

}  // namespace

// Returns an empty vector when Winsock fails to start or the adapter list is null, because the
// loop never starts on a null pointer. Adapters with no printable address are still listed, with
// no addresses.
std::vector<host::NetworkInterface> NetworkInterfaces() {
  std::vector<host::NetworkInterface> out;
  Winsock winsock;
  if (!winsock.ok()) return out;
  auto list = adapterList();
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(list.get()); a; a = a->Next) {
    host::NetworkInterface i;
    i.up = a->OperStatus == IfOperStatusUp;
    // Copies the raw hardware address bytes. The length can be zero, giving an empty vector.
    i.hardware.assign(a->PhysicalAddress, a->PhysicalAddress + a->PhysicalAddressLength);
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      if (!u->Address.lpSockaddr) continue;
      std::string text = addressText(u->Address.lpSockaddr);
      if (!text.empty()) i.addresses.push_back({text, u->OnLinkPrefixLength});
    }
    out.push_back(std::move(i));
  }
  return out;
}

// Sends one datagram from fromIP to toIP:port. Both must be IPv4 literals, otherwise nothing is
// sent. Binding to fromIP makes the packet leave by that address's interface, and the port is left
// at 0 so Windows picks one. SO_BROADCAST is needed to send to a broadcast address. SO_SNDTIMEO
// limits a blocking send to 1000 ms.
base::Result<void> SendBroadcast(const std::string& fromIP, const std::string& toIP, std::uint16_t port,
                                 std::span<const std::uint8_t> bytes) {
  Winsock winsock;
  if (!winsock.ok()) return base::fail("wake socket: winsock unavailable");
  sockaddr_in from{}, to{};
  from.sin_family = to.sin_family = AF_INET;
  to.sin_port = htons(port);
  if (inet_pton(AF_INET, fromIP.c_str(), &from.sin_addr) != 1 || inet_pton(AF_INET, toIP.c_str(), &to.sin_addr) != 1)
    return base::fail("wake address is not IPv4");
  SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return base::fail("wake socket failed");
  const BOOL on = TRUE;
  const DWORD limitMs = 1000;
  // The && chain stops at the first failing step. A short send also counts as a failure.
  const bool ok =
      setsockopt(s, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&on), sizeof on) == 0 &&
      setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&limitMs), sizeof limitMs) == 0 &&
      bind(s, reinterpret_cast<const sockaddr*>(&from), sizeof from) == 0 &&
      sendto(s, reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()), 0,
             reinterpret_cast<const sockaddr*>(&to), sizeof to) == static_cast<int>(bytes.size());
  // The Winsock error is read before closesocket, which could overwrite it.
  const int error = ok ? 0 : WSAGetLastError();
  closesocket(s);
  if (!ok) return base::fail("wake send failed (" + std::to_string(error) + ")");
  return {};
}

std::vector<std::string> NetworkAddresses() {
  // Started once around both look-ups: inet_ntop needs it too.
  Winsock winsock;
  if (!winsock.ok()) return chooseNetworkAddresses(std::nullopt, {});
  std::vector<std::string> addresses;
  for (const auto& i : NetworkInterfaces())
    for (const auto& a : i.addresses) addresses.push_back(a.ip + "/" + std::to_string(a.prefix));
  return chooseNetworkAddresses(defaultRouteAddress(), addresses);
}

// LOCALAPPDATA wins whenever it is non-empty. Trailing separators are trimmed, except the one
// after a drive colon. "C:\Users\a\AppData\Local\\" becomes
// "C:\Users\a\AppData\Local\Quillmar\data". "C:\" stays as it is and gives "C:\Quillmar\data".
// When both variables are empty the result is the relative "Quillmar\data".
std::string dataDirectoryFor(const std::string& localAppData, const std::string& appData) {
  std::string base = localAppData.empty() ? appData : localAppData;
  while (base.size() > 1 && (base.back() == '\\' || base.back() == '/') && base[base.size() - 2] != ':') {
    base.pop_back();
  }
  if (base.empty()) return "Quillmar\\data";
  if (base.back() != '\\' && base.back() != '/') base.push_back('\\');
  return base + "Quillmar\\data";
}

std::string DataDirectory() {
  return dataDirectoryFor(base::environmentVariable("LOCALAPPDATA"), base::environmentVariable("APPDATA"));
}

// GetLastError is read straight after CreateMutexW. When the mutex already exists, the call still
// returns a handle to it and sets ERROR_ALREADY_EXISTS.
base::Result<InstanceMutex> SingleInstance() {
  HANDLE h = CreateMutexW(nullptr, FALSE, instanceMutexName);
  DWORD error = GetLastError();
  if (!h) {
    return base::fail(base::Error("CreateMutexW: Windows error " + std::to_string(error)).withDetail(WindowsErrorDetail(error)));
  }
  InstanceMutex m;
  m.handle = UniqueHandle(h);
  // Any other code left over from a successful call is stored as 0.
  m.windowsError = error == ERROR_ALREADY_EXISTS ? error : 0;
  return m;
}

}  // namespace quillmar::platform
