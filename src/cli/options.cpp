/*
 * Turns quillmar-host's argument words into either a help request or the options for a run, and
 * holds the usage text that help prints. parseCommandLine walks the words left to right: plain
 * flags set a field, value options take the next word as theirs, and an unknown option or a
 * missing value ends parsing with a sentence meant for the person typing. Rules that link two
 * options are checked only after every word has been read.
 */
#include "cli/options.h"

#include "base/file.h"

namespace quillmar::cli {

std::string_view usage() {
  return "Usage: quillmar-host [--relay https://HOST[:PORT]] [--grant-key KEY] [--ca-file FILE]\n"
         "                     [--address IPV4] [--data DIR] [--no-pair] [--offline [--web-app DIR]] [-v]\n"
         "\n"
         "Shares this desktop with a phone or browser after you allow it.\n"
         "With --offline a phone on the same network pairs with a code at this PC's own\n"
         "address, with no connection service; such a session carries input only.\n"
         "Commands while running: n (new pairing code), a / t / d (allow, allow and trust,\n"
         "decline a request), e (end access), f PATH (send a PDF, photo or video of up to\n"
         "10 MB to the connected device), o (show the folder of received files), q (quit).\n"
         "With -v it says on standard error why sessions and connections end.\n";
}

// Words are read in order and a later value overwrites an earlier one: --data A --data B keeps B.
base::Result<Command> parseCommandLine(std::span<const std::string_view> args) {
  RunOptions o;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    // Returns at once, so words after it are never checked.
    if (a == "-h" || a == "--help") return HelpRequest{};
    if (a == "--no-pair") {
      o.pairAtStart = false;
      continue;
    }
    if (a == "--offline") {
      o.offline = true;
      continue;
    }
    if (a == "-v" || a == "--verbose") {
      o.verbose = true;
      continue;
    }
    // Exactly one of these is set for a value option; its value is stored as text or as a path.
    std::string* text = nullptr;
    std::filesystem::path* path = nullptr;
    if (a == "--relay") text = &o.relayURL;
    else if (a == "--grant-key") text = &o.grantKey;
    else if (a == "--address") text = &o.address;
    else if (a == "--ca-file") path = &o.caFile;
    else if (a == "--data") path = &o.dataDir;
    else if (a == "--web-app") path = &o.webApp;
    else return base::fail("Unknown option " + std::string(a) + ". Run quillmar-host --help to see the options.");
    // The next word is taken whatever it is, so --relay --offline sets the relay URL to
    // "--offline"; only a missing or empty word fails.
    if (i + 1 >= args.size() || args[i + 1].empty())
      return base::fail("The option " + std::string(a) + " needs a value.");
    ++i;
    if (text) *text = std::string(args[i]);
    else *path = base::pathFromUTF8(args[i]);
  }
  // Checked after the loop, so the order does not matter: --web-app DIR --offline is accepted.
  if (!o.webApp.empty() && !o.offline) return base::fail("The option --web-app needs --offline.");
  return o;
}

}  // namespace quillmar::cli
