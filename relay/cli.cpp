/*
 * Turns the relay's command-line words into one of the command structs (help, serve, key, account)
 * or a usage error. parseCommandLine picks the command from the first word, hands the remaining
 * words to split along with the option names that command accepts, then checks option combinations
 * and converts values: listen addresses through parseListen, counts through countOption, and the
 * account link's origin through parseBaseURL or the listen address. Every error is built by
 * usageError, so each message ends by pointing at --help. Nothing is kept between calls.
 */
#include "relay/cli.h"

#include <charconv>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "base/ip.h"

namespace quillmar::relay {

namespace {

constexpr std::string_view usageText =
    "Usage:\n"
    "  quillmar-relay serve --data DIR [--listen ADDR:PORT] [--cert FILE --key FILE] [--web DIR]\n"
    "                       [--turn URL[,URL...] --turn-secret-file FILE] [--stop-on-stdin-close]\n"
    "                       [--rooms-per-address N] [--registrations-per-minute N]\n"
    "                       [--connections-per-address N] [--connection-seconds N]\n"
    "  quillmar-relay key --data DIR\n"
    "  quillmar-relay account add NAME --data DIR [--listen ADDR:PORT] [--url https://HOST[:PORT]]\n"
    "  quillmar-relay account link NAME --data DIR [--listen ADDR:PORT] [--url https://HOST[:PORT]]\n"
    "  quillmar-relay account revoke NAME --data DIR\n"
    "\n"
    "serve          runs the connection service (default address 127.0.0.1:8443); without --cert and\n"
    "               --key it makes a development certificate whose authority is DIR/dev-ca.pem\n"
    "               --turn lends these TURN servers for worldwide access, with credentials made from\n"
    "               the secret in FILE (the TURN server's static-auth-secret, use-auth-secret)\n"
    "               one client address (an IPv6 /64 counts as one) may hold 64 open rooms, open 60\n"
    "               a minute and keep 64 connections, unless the options above say otherwise; one\n"
    "               connection lasts at most 600 seconds (--connection-seconds) or 1000 requests\n"
    "key            prints the public grant key, creating the key pair on first use\n"
    "account add    creates an account and prints its one-time sign-in link\n"
    "account link   prints a new one-time sign-in link for an existing account\n"
    "account revoke signs out every browser of the account and voids its unused links\n";

// Each message is expected to be a full sentence; the pointer to --help is appended after it.
base::Error usageError(std::string text) { return base::Error(std::move(text) + " Run \"quillmar-relay --help\" for usage."); }

// positional holds views into the caller's args, so args must outlive it; values and flags are
// copies. std::less<> lets them be searched with a string_view without building a string.
struct Parsed {
  std::vector<std::string_view> positional;
  std::map<std::string, std::string, std::less<>> values;
  std::set<std::string, std::less<>> flags;
};

// Splits args into positional words, "--name value" / "--name=value" options
// and bare flags; only the names given are accepted.
base::Result<Parsed> split(std::span<const std::string_view> args, std::string_view command,
                           const std::set<std::string_view>& valued, const std::set<std::string_view>& bare) {
  Parsed p;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // A word with a single dash, such as "-h", is not an option here and lands in positional.
    std::string_view a = args[i];
    if (!a.starts_with("--")) {
      p.positional.push_back(a);
      continue;
    }
    std::string_view name = a.substr(2);
    std::optional<std::string_view> value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    // Bare flags are checked first, so "--help=yes" is refused rather than looked up among the
    // valued names.
    if (bare.contains(name)) {
      if (value) return base::fail(usageError("The option --" + std::string(name) + " takes no value."));
      p.flags.insert(std::string(name));
      continue;
    }
    if (!valued.contains(name))
      return base::fail(usageError("The option --" + std::string(name) + " is not known to \"" +
                                   std::string(command) + "\"."));
    // The next word is taken as the value even if it starts with "--": "--data --web" sets data to
    // "--web".
    if (!value) {
      if (i + 1 >= args.size()) return base::fail(usageError("The option --" + std::string(name) + " needs a value."));
      value = args[++i];
    }
    // Both "--data=" and an empty following word are refused, so a stored value is never empty.
    if (value->empty()) return base::fail(usageError("The option --" + std::string(name) + " needs a value."));
    // emplace leaves an existing entry alone and reports false, which is how a repeated option is
    // caught.
    if (!p.values.emplace(std::string(name), std::string(*value)).second)
      return base::fail(usageError("The option --" + std::string(name) + " is given twice."));
  }
  return p;
}

// Because stored values are never empty, an empty result with the default fallback means the
// option was absent.
std::string valueOr(const Parsed& p, std::string_view name, std::string_view fallback = {}) {
  auto it = p.values.find(name);
  return it == p.values.end() ? std::string(fallback) : it->second;
}

// A whole number from 1 to a million, or the fallback when the option is absent.
base::Result<std::size_t> countOption(const Parsed& p, std::string_view name, std::size_t fallback) {
  auto it = p.values.find(name);
  if (it == p.values.end()) return fallback;
  const std::string& text = it->second;
  std::size_t n = 0;
  // from_chars accepts no sign or spaces, and the end check refuses trailing text: "12x" fails,
  // "0" fails the lower bound, and a number too large for size_t sets ec.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < 1 || n > 1'000'000)
    return base::fail(usageError("The option --" + std::string(name) + " needs a whole number from 1 to 1000000."));
  return n;
}

base::Result<std::filesystem::path> dataDir(const Parsed& p) {
  auto it = p.values.find("data");
  if (it == p.values.end()) return base::fail(usageError("The option --data DIR is required."));
  return std::filesystem::path(it->second);
}

// An https origin: scheme, host and optional port, nothing else.
base::Result<std::string> parseBaseURL(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  std::string_view rest = url;
  if (!rest.starts_with(scheme)) return base::fail(usageError("The --url must start with https://."));
  rest.remove_prefix(scheme.size());
  while (rest.ends_with('/')) rest.remove_suffix(1);
  if (rest.empty() || rest.find_first_of("/?#@ ") != std::string_view::npos)
    return base::fail(usageError("The --url must be https:// followed by a host and an optional port only."));
  return std::string(scheme) + std::string(rest);
}

}  // namespace

std::string_view usage() { return usageText; }

base::Result<ListenAddress> parseListen(std::string_view text) {
  auto bad = [&] {
    return base::fail(usageError("The listen address \"" + std::string(text) +
                                 "\" is not of the form ADDRESS:PORT (an IP address, or [IPv6] in brackets)."));
  };
  // The last colon separates the port, so the colons inside an IPv6 address stay in the host:
  // "[::1]:8443" gives host "::1" and port 8443.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return bad();
  std::string_view host = text.substr(0, colon), portText = text.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // An empty port is refused; port 0 passes.
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() || port > 65535) return bad();
  bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  if (host == "localhost" && !bracketed) host = "127.0.0.1";
  auto ip = base::parseIP(host);
  // IPv6 needs its brackets, IPv4 must not have them.
  if (!ip || ip->isIPv4() == bracketed || (ip->isIPv4() && host.find(':') != std::string_view::npos)) return bad();
  return ListenAddress{std::string(host), static_cast<std::uint16_t>(port)};
}

// A colon can only come from an IPv6 address, which gets its brackets back, so ("::1", 8443) gives
// "[::1]:8443" and parseListen reads the result back to the same pair.
std::string hostPort(std::string_view ip, std::uint16_t port) {
  std::string host(ip);
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(port);
}

base::Result<Command> parseCommandLine(std::span<const std::string_view> args) {
  if (args.empty()) return base::fail(usageError("A command is required."));
  const std::string_view command = args[0];
  // Help is recognized as the command word here, or as the --help flag inside each command below.
  if (command == "--help" || command == "-h" || command == "help") return HelpCommand{};

  if (command == "serve") {
    auto p = split(args.subspan(1), command,
                   {"data", "listen", "cert", "key", "web", "turn", "turn-secret-file", "rooms-per-address",
                    "registrations-per-minute", "connections-per-address", "connection-seconds"},
                   {"stop-on-stdin-close", "help"});
    if (!p) return base::fail(p.error());
    if (p->flags.contains("help")) return HelpCommand{};
    if (!p->positional.empty())
      return base::fail(usageError("Unexpected argument \"" + std::string(p->positional[0]) + "\" for \"serve\"."));
    ServeCommand out;
    auto data = dataDir(*p);
    if (!data) return base::fail(data.error());
    out.data = *data;
    // The default goes through the same parser as a given address, so both are checked alike.
    auto listen = parseListen(valueOr(*p, "listen", defaultListen));
    if (!listen) return base::fail(listen.error());
    out.listen = *listen;
    out.cert = valueOr(*p, "cert");
    out.key = valueOr(*p, "key");
    // Since values are never empty, empty() here means absent: both or neither must be given.
    if (out.cert.empty() != out.key.empty())
      return base::fail(usageError("The options --cert and --key must be given together."));
    out.web = valueOr(*p, "web");
    out.stopOnStdinClose = p->flags.contains("stop-on-stdin-close");
    const std::string turn = valueOr(*p, "turn");
    out.turnSecretFile = valueOr(*p, "turn-secret-file");
    if (turn.empty() != out.turnSecretFile.empty())
      return base::fail(usageError("The options --turn and --turn-secret-file must be given together."));
    // start may reach turn.size(), so a trailing comma yields an empty URL that fails the prefix
    // check; "turn:a,turns:b" gives two URLs. An absent --turn skips the loop.
    for (std::size_t start = 0; !turn.empty() && start <= turn.size();) {
      auto comma = turn.find(',', start);
      if (comma == std::string::npos) comma = turn.size();
      const std::string url = turn.substr(start, comma - start);
      if (!url.starts_with("turn:") && !url.starts_with("turns:"))
        return base::fail(usageError("The TURN server \"" + url + "\" must start with turn: or turns:."));
      out.turnURLs.push_back(url);
      start = comma + 1;
    }
    // Each fallback is the value ServeCommand already holds, and the pointer lets one loop write
    // all four counts back into out.
    for (auto [name, value] : {std::pair{"rooms-per-address", &out.roomsPerAddress},
                               std::pair{"registrations-per-minute", &out.registrationsPerMinute},
                               std::pair{"connections-per-address", &out.connectionsPerAddress},
                               std::pair{"connection-seconds", &out.connectionSeconds}}) {
      auto n = countOption(*p, name, *value);
      if (!n) return base::fail(n.error());
      *value = *n;
    }
    return out;
  }

  if (command == "key") {
    auto p = split(args.subspan(1), command, {"data"}, {"help"});
    if (!p) return base::fail(p.error());
    if (p->flags.contains("help")) return HelpCommand{};
    if (!p->positional.empty())
      return base::fail(usageError("Unexpected argument \"" + std::string(p->positional[0]) + "\" for \"key\"."));
    auto data = dataDir(*p);
    if (!data) return base::fail(data.error());
    return KeyCommand{*data};
  }

  if (command == "account") {
    auto p = split(args.subspan(1), command, {"data", "listen", "url"}, {"help"});
    if (!p) return base::fail(p.error());
    if (p->flags.contains("help")) return HelpCommand{};
    const std::map<std::string_view, AccountAction> actions{
        {"add", AccountAction::add}, {"link", AccountAction::link}, {"revoke", AccountAction::revoke}};
    // The first word is the action and the second the NAME; an unknown or missing action is
    // reported before the word count is checked.
    auto action = p->positional.empty() ? actions.end() : actions.find(p->positional[0]);
    if (action == actions.end())
      return base::fail(usageError("Use \"account add NAME\", \"account link NAME\" or \"account revoke NAME\"."));
    // Exactly two words: "account add" alone and "account add a b" both fail here.
    if (p->positional.size() != 2)
      return base::fail(usageError("The account command needs exactly one NAME."));
    AccountCommand out;
    out.action = action->second;
    out.name = p->positional[1];
    auto data = dataDir(*p);
    if (!data) return base::fail(data.error());
    out.data = *data;
    // The --data check has already run, so revoke still requires DIR.
    if (out.action == AccountAction::revoke) {
      // Revoking prints no link, so an address for one would be a mistake.
      if (p->values.contains("url") || p->values.contains("listen"))
        return base::fail(usageError("The options --url and --listen are for \"account add\" and \"account link\"."));
    } else if (p->values.contains("url")) {
      // With --url, any --listen is ignored; the link's origin is taken from the URL alone.
      auto url = parseBaseURL(valueOr(*p, "url"));
      if (!url) return base::fail(url.error());
      out.baseURL = *url;
    } else {
      auto listen = parseListen(valueOr(*p, "listen", defaultListen));
      if (!listen) return base::fail(listen.error());
      // Without --url, the origin is built from the listen address (or its default), with IPv6 in
      // brackets.
      out.baseURL = "https://" + hostPort(listen->ip, listen->port);
    }
    return out;
  }

  // Reached only when the first word matches none of the commands above.
  return base::fail(usageError("Unknown command \"" + std::string(command) + "\"."));
}

}  // namespace quillmar::relay
