/*
 * Tests the relay's command-line parsing with table-driven and single-case checks. ListenTest runs
 * parseListen over accepted and rejected address strings and checks how hostPort formats an
 * address. The CommandLineTest cases pass argument vectors to parseCommandLine, then check which
 * alternative of the returned Command variant it holds and what its fields contain. Mistakes pairs
 * each bad vector with the start of the expected error text and requires every message to end with
 * the same pointer to --help.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "relay/cli.h"

namespace quillmar::relay {
namespace {

// Lets tests pass a braced list of string literals; the literals have static storage, so the views
// stay valid for the whole parse.
base::Result<Command> parse(std::vector<std::string_view> args) { return parseCommandLine(args); }

TEST(ListenTest, Forms) {
  // One row per input: ok says whether parsing must succeed, and ip and port are compared only
  // when it does.
  struct Case {
    std::string text;
    bool ok;
    std::string ip;
    std::uint16_t port;
  };
  const Case cases[] = {
      {"127.0.0.1:8443", true, "127.0.0.1", 8443},
      {"0.0.0.0:0", true, "0.0.0.0", 0},
      {"[::1]:443", true, "::1", 443},
      {"[::]:65535", true, "::", 65535},
      {"localhost:9000", true, "127.0.0.1", 9000},
      {"127.0.0.1", false, "", 0},
      {"127.0.0.1:", false, "", 0},
      {"127.0.0.1:65536", false, "", 0},
      {"127.0.0.1:-1", false, "", 0},
      {"127.0.0.1:80x", false, "", 0},
      {"::1:80", false, "", 0},
      {"[127.0.0.1]:80", false, "", 0},
      {"relay.example:443", false, "", 0},
      {"[localhost]:443", false, "", 0},
      {":443", false, "", 0},
  };
  for (const auto& c : cases) {
    auto r = parseListen(c.text);
    // ASSERT rather than EXPECT, because dereferencing r below is invalid after a failed parse;
    // streaming the input text makes a failure name its row.
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(r->ip, c.ip) << c.text;
    EXPECT_EQ(r->port, c.port) << c.text;
  }
  // Going the other way, hostPort brackets IPv6 addresses but not IPv4 ones.
  EXPECT_EQ(hostPort("::1", 8443), "[::1]:8443");
  EXPECT_EQ(hostPort("10.0.0.2", 1), "10.0.0.2:1");
}

TEST(CommandLineTest, Serve) {
  // Mixes the "--opt value" and "--opt=value" spellings; --stop-on-stdin-close is a flag and takes
  // no value.
  auto r = parse({"serve", "--data", "/d", "--listen=[::1]:0", "--cert", "c.pem", "--key", "k.pem", "--web", "w",
                  "--stop-on-stdin-close"});
  ASSERT_TRUE(r) << r.error().text();
  // If the parser returned a different command, std::get throws bad_variant_access, which fails
  // the test.
  auto& s = std::get<ServeCommand>(*r);
  EXPECT_EQ(s.data, "/d");
  EXPECT_EQ(s.listen.ip, "::1");
  EXPECT_EQ(s.cert, "c.pem");
  EXPECT_EQ(s.key, "k.pem");
  EXPECT_EQ(s.web, "w");
  EXPECT_TRUE(s.stopOnStdinClose);

  auto d = parse({"serve", "--data", "/d"});
  ASSERT_TRUE(d);
  auto& defaults = std::get<ServeCommand>(*d);
  EXPECT_EQ(defaults.listen.ip, "127.0.0.1");
  EXPECT_EQ(defaults.listen.port, 8443);
  EXPECT_TRUE(defaults.cert.empty());
  EXPECT_FALSE(defaults.stopOnStdinClose);
  EXPECT_EQ(defaults.roomsPerAddress, 64u);
  EXPECT_EQ(defaults.registrationsPerMinute, 60u);
  EXPECT_EQ(defaults.connectionsPerAddress, 64u);
  EXPECT_EQ(defaults.connectionSeconds, 600u);

  // Checks both ends of the allowed range 1 to 1000000: the values 1 and 1000000 are both
  // accepted.
  auto shares = parse({"serve", "--data", "/d", "--rooms-per-address", "200", "--registrations-per-minute=1",
                       "--connections-per-address", "1000000", "--connection-seconds", "30"});
  ASSERT_TRUE(shares) << shares.error().text();
  EXPECT_EQ(std::get<ServeCommand>(*shares).roomsPerAddress, 200u);
  EXPECT_EQ(std::get<ServeCommand>(*shares).registrationsPerMinute, 1u);
  EXPECT_EQ(std::get<ServeCommand>(*shares).connectionsPerAddress, 1000000u);
  EXPECT_EQ(std::get<ServeCommand>(*shares).connectionSeconds, 30u);
}

TEST(CommandLineTest, KeyAndAccount) {
  auto k = parse({"key", "--data", "/d"});
  ASSERT_TRUE(k);
  EXPECT_EQ(std::get<KeyCommand>(*k).data, "/d");

  // The name is positional and may contain a space and non-ASCII letters; --listen becomes an
  // https base URL.
  auto a = parse({"account", "add", "Ana María", "--data", "/d", "--listen", "192.168.1.2:9443"});
  ASSERT_TRUE(a) << a.error().text();
  auto& add = std::get<AccountCommand>(*a);
  EXPECT_EQ(add.action, AccountAction::add);
  EXPECT_EQ(add.name, "Ana María");
  EXPECT_EQ(add.baseURL, "https://192.168.1.2:9443");

  // A trailing slash on --url is dropped from baseURL.
  auto l = parse({"account", "link", "bob", "--data", "/d", "--url", "https://relay.example/"});
  ASSERT_TRUE(l) << l.error().text();
  EXPECT_EQ(std::get<AccountCommand>(*l).action, AccountAction::link);
  EXPECT_EQ(std::get<AccountCommand>(*l).baseURL, "https://relay.example");

  auto v6 = parse({"account", "add", "c", "--data", "/d", "--listen", "[::1]:8443"});
  ASSERT_TRUE(v6);
  EXPECT_EQ(std::get<AccountCommand>(*v6).baseURL, "https://[::1]:8443");
  auto revoke = parse({"account", "revoke", "bob", "--data", "/d"});
  ASSERT_TRUE(revoke) << revoke.error().text();
  EXPECT_EQ(std::get<AccountCommand>(*revoke).action, AccountAction::revoke);
  EXPECT_EQ(std::get<AccountCommand>(*revoke).name, "bob");

  auto def = parse({"account", "add", "c", "--data", "/d"});
  ASSERT_TRUE(def);
  EXPECT_EQ(std::get<AccountCommand>(*def).baseURL, "https://127.0.0.1:8443");
}

TEST(CommandLineTest, Mistakes) {
  struct Case {
    std::vector<std::string_view> args;
    std::string_view says;
  };
  // Each says is only a prefix, so a long message needs just its fixed opening, such as the listen
  // error cut after "of the form". The rows also fix the order of checks: a missing --data is
  // reported before an unknown name or option, and limits reject 0, 1000001, words and negatives.
  const Case cases[] = {
      {{}, "A command is required."},
      {{"run"}, "Unknown command \"run\"."},
      {{"serve"}, "The option --data DIR is required."},
      {{"serve", "--data"}, "The option --data needs a value."},
      {{"serve", "--data="}, "The option --data needs a value."},
      {{"serve", "--data", "a", "--data", "b"}, "The option --data is given twice."},
      {{"serve", "--data", "a", "--port", "1"}, "The option --port is not known to \"serve\"."},
      {{"serve", "--data", "a", "extra"}, "Unexpected argument \"extra\" for \"serve\"."},
      {{"serve", "--data", "a", "--cert", "c"}, "The options --cert and --key must be given together."},
      {{"serve", "--data", "a", "--listen", "nowhere"}, "The listen address \"nowhere\" is not of the form"},
      {{"serve", "--data", "a", "--stop-on-stdin-close=yes"}, "The option --stop-on-stdin-close takes no value."},
      {{"key"}, "The option --data DIR is required."},
      {{"key", "--data", "a", "--web", "w"}, "The option --web is not known to \"key\"."},
      {{"account", "--data", "a"}, "Use \"account add NAME\", \"account link NAME\" or \"account revoke NAME\"."},
      {{"account", "remove", "x", "--data", "a"}, "Use \"account add NAME\""},
      {{"account", "revoke", "x", "--data", "a", "--listen", "127.0.0.1:1"},
       "The options --url and --listen are for \"account add\" and \"account link\"."},
      {{"serve", "--data", "a", "--rooms-per-address", "0"},
       "The option --rooms-per-address needs a whole number from 1 to 1000000."},
      {{"serve", "--data", "a", "--registrations-per-minute", "ten"},
       "The option --registrations-per-minute needs a whole number from 1 to 1000000."},
      {{"serve", "--data", "a", "--connections-per-address", "1000001"},
       "The option --connections-per-address needs a whole number from 1 to 1000000."},
      {{"serve", "--data", "a", "--connections-per-address", "-5"},
       "The option --connections-per-address needs a whole number from 1 to 1000000."},
      {{"serve", "--data", "a", "--connection-seconds", "0"},
       "The option --connection-seconds needs a whole number from 1 to 1000000."},
      {{"account", "add", "--data", "a"}, "The account command needs exactly one NAME."},
      {{"account", "add", "x", "y", "--data", "a"}, "The account command needs exactly one NAME."},
      {{"account", "add", "x"}, "The option --data DIR is required."},
      {{"account", "add", "x", "--data", "a", "--url", "http://relay.example"}, "The --url must start with https://."},
      {{"account", "add", "x", "--data", "a", "--url", "https://relay.example/app"}, "The --url must be https://"},
  };
  for (const auto& c : cases) {
    auto r = parseCommandLine(c.args);
    ASSERT_FALSE(r) << c.says;
    // Uses the C++20 starts_with and ends_with members of std::string; the full message is
    // streamed so a mismatch shows the actual text.
    EXPECT_TRUE(r.error().text().starts_with(c.says)) << r.error().text();
    EXPECT_TRUE(r.error().text().ends_with("Run \"quillmar-relay --help\" for usage.")) << r.error().text();
  }
  // --help gives HelpCommand instead of an error, whether alone or after a command name.
  EXPECT_TRUE(std::holds_alternative<HelpCommand>(*parse({"--help"})));
  EXPECT_TRUE(std::holds_alternative<HelpCommand>(*parse({"serve", "--help"})));
}

}  // namespace
}  // namespace quillmar::relay
