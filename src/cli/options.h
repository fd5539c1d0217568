#pragma once
// The command line of quillmar-host.

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"

namespace quillmar::cli {

struct RunOptions {
  std::string relayURL;             // empty: the build's default
  std::string grantKey;             // empty: the build's default
  std::filesystem::path caFile;     // trusted on top of the system's authorities
  std::string address;              // empty: the first of the PC's addresses
  std::filesystem::path dataDir;    // empty: the user's data folder
  bool pairAtStart = true;          // print a pairing link at once
  // Offline pairing: the PC serves the web app itself and pairs with a
  // code, with no connection service at all.
  bool offline = false;
  std::filesystem::path webApp;     // the web app it serves; empty: the build's
  bool verbose = false;             // diagnostics on standard error
};

struct HelpRequest {};

using Command = std::variant<RunOptions, HelpRequest>;

// Errors are full sentences for the person typing.
base::Result<Command> parseCommandLine(std::span<const std::string_view> args);

std::string_view usage();

}  // namespace quillmar::cli
