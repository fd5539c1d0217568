#pragma once
// The command line of quillmar-relay, parsed into plain values so the rules
// can be checked without starting anything.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "relay/limits.h"

namespace quillmar::relay {

struct ListenAddress {
  std::string ip;  // an IP literal; IPv6 without brackets
  std::uint16_t port = 0;
};

inline constexpr std::string_view defaultListen = "127.0.0.1:8443";

// "IPv4:PORT", "[IPv6]:PORT" or "localhost:PORT".
base::Result<ListenAddress> parseListen(std::string_view text);
// "host:port" as it belongs in a URL, with brackets around IPv6.
std::string hostPort(std::string_view ip, std::uint16_t port);

struct ServeCommand {
  std::filesystem::path data;
  ListenAddress listen;
  std::filesystem::path cert, key;  // both or neither
  std::filesystem::path web;        // empty: no web app
  bool stopOnStdinClose = false;
  // Worldwide access: the TURN servers lent (both or neither).
  std::vector<std::string> turnURLs;
  std::filesystem::path turnSecretFile;
  // What one client address may hold; the defaults suit homes and offices
  // where several PCs and phones share an address.
  std::size_t roomsPerAddress = RoomLimits{}.perAddress;
  std::size_t registrationsPerMinute = Throttles::registrationRule.burst;
  std::size_t connectionsPerAddress = 64;
  // A connection's whole life, however busy: no client keeps a slot forever.
  std::size_t connectionSeconds = 600;
};

struct KeyCommand {
  std::filesystem::path data;
};

enum class AccountAction {
  add,     // a new account and its first sign-in link
  link,    // a new sign-in link for an existing account
  revoke,  // signs out every browser of the account and voids its links
};

struct AccountCommand {
  AccountAction action = AccountAction::add;
  std::string name;
  std::filesystem::path data;
  std::string baseURL;  // "https://host:port" the sign-in link starts with; not for revoke
};

struct HelpCommand {};

using Command = std::variant<ServeCommand, KeyCommand, AccountCommand, HelpCommand>;

// args without the program name; errors are sentences for the person typing.
base::Result<Command> parseCommandLine(std::span<const std::string_view> args);

std::string_view usage();

}  // namespace quillmar::relay
