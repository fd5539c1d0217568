/*
 * Tests the host's command-line side: parseCommandLine for its options, parseInputLine for the
 * one-letter commands typed at its prompt, findExecutable for a search along a colon-separated
 * path, and terminalQR for the pairing code drawn in the terminal. The HostProgram fixture starts
 * the built host binary against a running relay. It writes commands to the host's stdin and reads
 * its stdout line by line. Both the relay and the child process are fixture members, so each of
 * those tests gets its own.
 */
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "cli/commands.h"
#include "cli/options.h"
#include "cli/qr.h"
#include "support/relay_fixture.h"
#include "support/scripted_controller.h"
#include "support/temp_dir.h"
#include "support/paths.h"

namespace quillmar::cli {
namespace {

TEST(HostCommandLine, Options) {
  struct Case {
    std::vector<std::string_view> args;
    std::string error;  // empty: parses
  } cases[] = {
      {{}, ""},
      {{"--relay", "https://r.example", "--grant-key", "k", "--ca-file", "/tmp/ca.pem", "--address", "10.0.0.2",
        "--data", "/tmp/q", "--no-pair"},
       ""},
      {{"--relay"}, "The option --relay needs a value."},
      {{"--address", ""}, "The option --address needs a value."},
      {{"--bogus"}, "Unknown option --bogus. Run quillmar-host --help to see the options."},
      {{"--offline", "--web-app", "/srv/web"}, ""},
      {{"--web-app", "/srv/web"}, "The option --web-app needs --offline."},
      {{"-v", "--offline"}, ""},
  };
  for (const auto& c : cases) {
    auto r = parseCommandLine(c.args);
    EXPECT_EQ(r ? "" : r.error().text(), c.error);
  }
  // cases[1], cases[5] and cases[7] are reused by index below, so no row may be inserted or
  // reordered ahead of them.
  auto full = parseCommandLine(cases[1].args);
  const auto& o = std::get<RunOptions>(*full);
  EXPECT_EQ(o.relayURL, "https://r.example");
  EXPECT_EQ(o.caFile, "/tmp/ca.pem");
  EXPECT_EQ(o.address, "10.0.0.2");
  // --no-pair turns pairAtStart off, while offline and verbose keep their defaults.
  EXPECT_FALSE(o.pairAtStart);
  EXPECT_FALSE(o.offline);
  EXPECT_FALSE(o.verbose);
  EXPECT_TRUE(std::get<RunOptions>(*parseCommandLine(cases[7].args)).verbose);
  auto offline = parseCommandLine(cases[5].args);
  EXPECT_TRUE(std::get<RunOptions>(*offline).offline);
  EXPECT_EQ(std::get<RunOptions>(*offline).webApp, "/srv/web");
  std::vector<std::string_view> help{"--help"};
  // --help parses to a HelpRequest instead of RunOptions, the other alternative the result can
  // hold.
  EXPECT_TRUE(std::holds_alternative<HelpRequest>(*parseCommandLine(help)));
}

TEST(HostCommands, ParsesTypedLines) {
  struct Case {
    std::string_view line;
    CommandKind kind;
    std::string path;
  } cases[] = {
      {"", CommandKind::none, ""},
      {"   \r", CommandKind::none, ""},
      {"q", CommandKind::quit, ""},
      {"n", CommandKind::newCode, ""},
      {"w", CommandKind::newWorldwideCode, ""},
      {"a ", CommandKind::allow, ""},
      {"t\r", CommandKind::trust, ""},
      {"d", CommandKind::decline, ""},
      {"e", CommandKind::end, ""},
      {"o", CommandKind::openFolder, ""},
      {"f", CommandKind::sendFile, ""},
      {"f   ", CommandKind::sendFile, ""},
      {"f /tmp/Report.pdf", CommandKind::sendFile, "/tmp/Report.pdf"},
      {"f  /tmp/two  spaces.pdf  ", CommandKind::sendFile, "/tmp/two  spaces.pdf"},
      {"f\tphoto.jpg", CommandKind::sendFile, "photo.jpg"},
      // As a terminal pastes a file dropped on it.
      {"f '/home/ann/My Photo.jpg' ", CommandKind::sendFile, "/home/ann/My Photo.jpg"},
      {"f \"/tmp/a b.mp4\"", CommandKind::sendFile, "/tmp/a b.mp4"},
      {"f 'unbalanced.pdf", CommandKind::sendFile, "'unbalanced.pdf"},
      {"f ~/clip.mov", CommandKind::sendFile, "/home/ann/clip.mov"},
      {"f ~ann/clip.mov", CommandKind::sendFile, "~ann/clip.mov"},
      {"f/tmp/a.pdf", CommandKind::unknown, ""},
      {"fx", CommandKind::unknown, ""},
      {"quit", CommandKind::unknown, ""},
      {"Q", CommandKind::unknown, ""},
      {"?", CommandKind::unknown, ""},
  };
  for (const auto& c : cases) {
    // A command is one letter followed by nothing or whitespace; letters with text attached,
    // longer words and uppercase are unknown. For f, the path is trimmed and one balanced pair of
    // quotes is removed, and the second argument is the home used to expand a leading ~/ while
    // ~user stays as typed.
    auto got = parseInputLine(c.line, "/home/ann");
    EXPECT_EQ(got.kind, c.kind) << c.line;
    EXPECT_EQ(got.path.string(), c.path) << c.line;
  }
  // Without a home, "~/" stays as typed.
  EXPECT_EQ(parseInputLine("f ~/a.pdf").path.string(), "~/a.pdf");
}

TEST(HostCommands, FindsAnExecutableOnTheSearchPath) {
  testing::TempDir tmp;
  const auto bin = tmp.path() / "bin";
  const auto other = tmp.path() / "other";
  std::filesystem::create_directories(bin);
  std::filesystem::create_directories(other / "xdg-open");  // a directory is not a program
  // Writes a small script and sets its mode, so a file can exist without being executable.
  auto write = [](const std::filesystem::path& p, mode_t mode) {
    std::ofstream(p) << "#!/bin/sh\n";
    ::chmod(p.c_str(), mode);
  };
  write(bin / "xdg-open", 0755);
  write(bin / "plain", 0644);
  write(other / "plain", 0755);
  const std::string b = bin.string(), o = other.string();
  struct Case {
    std::string name;
    std::string searchPath;
    std::filesystem::path want;
  } cases[] = {
      {"xdg-open", b, bin / "xdg-open"},
      {"xdg-open", o + ":" + b, bin / "xdg-open"},
      {"xdg-open", "::relative/dir:" + b, bin / "xdg-open"},
      {"plain", b + ":" + o, other / "plain"},  // not executable in the first
      {"plain", b, {}},
      {"missing", b + ":" + o, {}},
      {"xdg-open", "", {}},
      {"bin/xdg-open", tmp.path().string(), {}},
  };
  // The cases require the first entry holding an executable file of that name to win. They also
  // require empty and relative entries, directories, non-executable files and names containing a
  // slash to find nothing there, and no match to give an empty path.
  for (const auto& c : cases) EXPECT_EQ(findExecutable(c.name, c.searchPath), c.want) << c.name << " in " << c.searchPath;
}

TEST(HostQR, DrawsASquareOfHalfBlocks) {
  // The link is encoded only to check the shape of the drawing, not what it encodes.
  auto qr = terminalQR("https://relay.example/app#connect=AAAAAAAAAAAAAAAAAAAAAA.BBBB");
  ASSERT_TRUE(qr);
  std::vector<std::string> rows;
  size_t start = 0;
  // Splits at each newline, so any text after the last newline is not kept as a row.
  for (size_t nl; (nl = qr->find('\n', start)) != std::string::npos; start = nl + 1)
    rows.push_back(qr->substr(start, nl - start));
  ASSERT_GT(rows.size(), 10u);
  // Each cell is a space or a 3-byte block; every row has the same width.
  auto cells = [](const std::string& r) {
    size_t n = 0;
    // A space advances one byte and anything else three, the UTF-8 size of a block character.
    for (size_t i = 0; i < r.size(); i += r[i] == ' ' ? 1 : 3) ++n;
    return n;
  };
  for (const auto& r : rows) EXPECT_EQ(cells(r), cells(rows.front()));
  // Two modules per cell vertically: a square code.
  EXPECT_EQ(rows.size(), (cells(rows.front()) + 1) / 2);
}

// The real program against a real relay, driven over its stdin as the
// end-to-end tests drive it.
class HostProgram : public ::testing::Test {
 protected:
  void start(std::vector<std::string> extra = {}) {
    // relay is started by its member initialiser, and ready() tells whether it came up.
    ASSERT_TRUE(relay.ready());
    std::vector<std::string> argv{testing::hostBinary(), "--relay", relay.url, "--grant-key", relay.grantKey,
                                  "--ca-file", (relay.data / "dev-ca.pem").string(), "--address", "127.0.0.1",
                                  "--data", data().string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    host = std::make_unique<testing::ChildProcess>(argv);
    ASSERT_TRUE(host->started());
  }
  std::filesystem::path data() const { return relay.data / "host"; }
  // The first line from now on that starts with prefix; empty if none came.
  std::string readUntil(const std::string& prefix) {
    // Reads at most 50 lines, and past the 40th an empty line ends the search, so a line that
    // never comes yields an empty result and fails the comparison.
    for (int i = 0; i < 50; ++i) {
      std::string line = host->readLine();
      if (line.starts_with(prefix)) return line;
      if (line.empty() && i > 40) break;
    }
    return std::string();
  }
  void say(const std::string& line) { ASSERT_TRUE(host->write(line + "\n")); }
  void quit() {
    say("q");
    // The host must print Stopped. after q and exit with status 0.
    EXPECT_EQ(readUntil("Stopped."), "Stopped.");
    EXPECT_EQ(host->wait(), 0);
  }

  testing::RunningRelay relay{testing::relayBinary()};
  std::unique_ptr<testing::ChildProcess> host;
};

TEST_F(HostProgram, PairsAndDeclinesOverItsInput) {
  start();
  std::string link = readUntil("Pairing link: ");
  ASSERT_FALSE(link.empty());
  // 14 is the length of "Pairing link: ", so only the link itself is passed on.
  auto controller = testing::ScriptedController::fromLink(link.substr(14));
  ASSERT_TRUE(controller);
  ASSERT_TRUE(controller->sendOffer(testing::ScriptedController::offer("Ann")));
  EXPECT_EQ(readUntil("Allow "), "Allow “Ann” to see your screen and control your mouse and keyboard?");
  // Declining must reach the controller as the error field of its answer.
  say("d");
  auto answer = controller->waitAnswer();
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["error"], "Connection declined or approval timed out. Generate a new code.");
  quit();
}

// The file commands without a connected device: the folder is named (a
// script's stdout is no terminal, so nothing is opened) and a send is
// refused with the service's reason while the prompt keeps answering.
TEST_F(HostProgram, FileCommandsOverItsInput) {
  start({"--no-pair"});
  say("o");
  EXPECT_EQ(readUntil("Received files"), "Received files are saved in " + (data() / "Received files").string());
  say("f");
  EXPECT_EQ(readUntil("Name the file"), "Name the file to send: f PATH");
  // The quotes are stripped as for a pasted path; the file need not exist, because the send is
  // refused for want of a controller.
  say("f '/nowhere/Report.pdf'");
  EXPECT_EQ(readUntil("Sending"), "Sending Report.pdf…");
  EXPECT_EQ(readUntil("Could not send"), "Could not send Report.pdf: no controller is connected.");
  say("x");
  // readUntil returns a single line, so commandsHelp() must be one line beginning with Commands:.
  EXPECT_EQ(readUntil("Commands:"), std::string(commandsHelp()));
  quit();
}

}  // namespace
}  // namespace quillmar::cli
