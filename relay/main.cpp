// quillmar-relay: the reference connection service and its operator commands.

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <optional>
#include <variant>
#include <vector>

#include "relay/accounts.h"
#include "relay/api.h"
#include "relay/cli.h"
#include "relay/dev_cert.h"
#include "relay/files.h"
#include "relay/grants.h"
#include "relay/limits.h"
#include "relay/rooms.h"
#include "relay/saved.h"
#include "relay/server.h"
#include "relay/web_root.h"
#include "relay/worldwide.h"

namespace {

using namespace quillmar;
using namespace quillmar::relay;

// Exit codes: 1 when the service or a store fails at run time, 2 when the command line or the
// files it names are unusable.
constexpr int exitFailure = 1;
constexpr int exitUsage = 2;

// Prints the error on stderr and passes the code through, so callers can return report(...) in one
// step.
int report(const base::Error& e, int code) {
  std::fprintf(stderr, "quillmar-relay: %s\n", e.text().c_str());
  return code;
}

// Wall-clock now; Api is given it as a function pointer.
TimePoint now() { return std::chrono::system_clock::now(); }

// The shared secret, from its file (never from the command line, where
// other users of the machine could read it); surrounding white space goes.
base::Result<TurnSettings> turnSettings(const ServeCommand& c) {
  TurnSettings turn;
  // Without TURN URLs no secret file is read and the settings stay empty.
  if (c.turnURLs.empty()) return turn;
  auto secret = readFile(c.turnSecretFile, 4096);
  if (!secret) return base::fail("The TURN secret file " + c.turnSecretFile.string() + " could not be read.");
  std::string s = *secret;
  const auto space = [](char ch) { return ch == ' ' || ch == '\n' || ch == '\r' || ch == '\t'; };
  while (!s.empty() && space(s.back())) s.pop_back();
  // Trailing white space went first; this drops the leading part, so a file of only spaces and
  // newlines ends up empty and is refused.
  s.erase(s.begin(), std::find_if_not(s.begin(), s.end(), space));
  if (s.empty()) return base::fail("The TURN secret file " + c.turnSecretFile.string() + " is empty.");
  turn.urls = c.turnURLs;
  turn.secret = std::move(s);
  return turn;
}

int serve(const ServeCommand& c) {
  std::optional<WebRoot> web;
  if (!c.web.empty()) {
    auto opened = WebRoot::open(c.web);
    if (!opened) return report(opened.error(), exitUsage);
    web = std::move(*opened);
  }
  // The data folder must exist before the key, certificate and store files are read or created in
  // it.
  if (auto r = ensureDataDir(c.data); !r) return report(r.error(), exitFailure);
  // The data folder holds the grant key and the development CA's key.
  if (web && web->contains(c.data))
    return report(base::Error("The data folder " + c.data.string() + " is inside the web folder " + c.web.string() +
                              ", which would serve its keys. Keep the two folders apart."),
                  exitUsage);
  Accounts accounts(c.data);
  // A rewrite cut short by a crash leaves its temporary file behind.
  if (auto r = accounts.sweepTemporaries(); !r) return report(r.error(), exitFailure);
  // The same clean-up for the saved-PC file's leftovers.
  if (auto r = removeTemporaries(c.data / std::string(savedFile)); !r) return report(r.error(), exitFailure);
  auto key = GrantKey::loadOrCreate(c.data);
  if (!key) return report(key.error(), exitFailure);

  ServerConfig config;
  config.ip = c.listen.ip;
  config.port = c.listen.port;
  config.certFile = c.cert;
  config.keyFile = c.key;
  if (c.cert.empty()) {
    // No certificate given: a development certificate kept in the data folder, issued for the
    // names that certificateNames derives from the listen IP.
    auto dev = ensureDevCertificate(c.data, certificateNames(c.listen.ip));
    if (!dev) return report(dev.error(), exitFailure);
    config.certFile = dev->certFile;
    config.keyFile = dev->keyFile;
  }
  config.stopOnStdinClose = c.stopOnStdinClose;
  // hardware_concurrency may report 0, so the thread count is held between 1 and 4.
  config.threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  config.connectionsPerAddress = c.connectionsPerAddress;
  config.connectionLifetime = std::chrono::seconds(c.connectionSeconds);

  // A damaged file stops the start: serving would overwrite it with an empty store.
  SavedPCs saved(c.data);
  if (auto r = saved.load(); !r) return report(r.error(), exitFailure);

  auto turn = turnSettings(c);
  if (!turn) return report(turn.error(), exitUsage);
  Leases leases(std::move(*turn));

  // Only the per-address room count comes from the command line; the other room limits keep their
  // defaults.
  Rooms rooms(RoomLimits{.perAddress = c.roomsPerAddress});
  const auto perMinute = static_cast<long>(c.registrationsPerMinute);
  // Registrations get a burst of the per-minute count and then one every 60000/n ms: 30 per minute
  // gives a burst of 30 and one more each 2000 ms. Sign-ins keep Throttles::signInRule.
  Throttles throttles(RateRule{c.registrationsPerMinute, std::chrono::milliseconds(60'000 / perMinute)});
  // web is passed as null when no web folder was given.
  Api api(rooms, accounts, *key, web ? &*web : nullptr, &now, &saved, &leases, &throttles);
  // The first callback receives the port the server reports; the second frees expired rooms,
  // leases, throttle buckets and commands each time runServer calls it.
  auto served = runServer(
      config, api,
      [&](std::uint16_t port) {
        // Flushed at once, since stdout going to a pipe would otherwise hold the line in its
        // buffer.
        std::printf("listening on https://%s\n", hostPort(c.listen.ip, port).c_str());
        std::fflush(stdout);
      },
      [&] {
        // Give freed rooms back to the system so memory follows live rooms.
        if (rooms.sweep(now()) + leases.sweep(now()) > 0) malloc_trim(0);
        throttles.sweep(now());
        // A failed write of last-seen times is reported but does not stop the server.
        if (auto r = saved.sweep(now()); !r) std::fprintf(stderr, "quillmar-relay: %s\n", r.error().text().c_str());
      });
  if (!served) return report(served.error(), exitFailure);
  // Last-seen times are otherwise written only by the sweep.
  if (auto r = saved.sweep(now()); !r) return report(r.error(), exitFailure);
  return 0;
}

int printKey(const KeyCommand& c) {
  if (auto r = ensureDataDir(c.data); !r) return report(r.error(), exitFailure);
  // Creates the key on first use, so this also prepares a new data folder.
  auto key = GrantKey::loadOrCreate(c.data);
  if (!key) return report(key.error(), exitFailure);
  std::printf("%s\n", key->publicKey().c_str());
  return 0;
}

int account(const AccountCommand& c) {
  // The name is checked before the data folder is touched.
  if (auto problem = Accounts::checkName(c.name); !problem.empty()) return report(base::Error(problem), exitUsage);
  if (auto r = ensureDataDir(c.data); !r) return report(r.error(), exitFailure);
  Accounts accounts(c.data);
  if (c.action == AccountAction::revoke) {
    auto revoked = accounts.revoke(c.name, now());
    if (!revoked) return report(revoked.error(), exitFailure);
    std::printf("Signed out %zu %s of the account \"%s\" and voided %zu unused sign-in %s.\n", revoked->credentials,
                revoked->credentials == 1 ? "browser" : "browsers", c.name.c_str(), revoked->codes,
                revoked->codes == 1 ? "link" : "links");
    return 0;
  }
  // add creates the account; any other action that is not revoke issues a new sign-in code for the
  // name; both give back a code.
  auto issued = c.action == AccountAction::add ? accounts.add(c.name, now()) : accounts.issueCode(c.name, now());
  if (!issued) return report(issued.error(), exitFailure);
  // The sign-in link: the base URL, the app path and the code in the fragment.
  std::printf("%s/app#signin=%s\n", c.baseURL.c_str(), issued->code.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A reader that goes away must not kill the service through SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  // Drops argv[0], the program's own name.
  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto command = parseCommandLine(args);
  if (!command) return report(command.error(), exitUsage);
  if (std::holds_alternative<HelpCommand>(*command)) {
    std::fputs(std::string(usage()).c_str(), stdout);
    return 0;
  }
  // Anything not help, serve or key is taken as the account command; std::get throws if the
  // variant holds something else.
  if (auto* c = std::get_if<ServeCommand>(&*command)) return serve(*c);
  if (auto* c = std::get_if<KeyCommand>(&*command)) return printKey(*c);
  return account(std::get<AccountCommand>(*command));
}
