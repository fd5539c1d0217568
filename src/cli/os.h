#pragma once
// What quillmar-host needs from the operating system around the service:
// its arguments and console, a stop request, typed input, opening a folder,
// and the desktop, addresses, data folder and one-copy rule of this PC.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/desktop.h"

namespace quillmar::cli {

// Called first: the arguments as UTF-8 (Windows hands main() the local code
// page), with the console set up for UTF-8 output and signals for us.
std::vector<std::string> startProcess(int argc, char** argv);

// Calls `stop` once when the user or the system asks the program to end
// (Ctrl-C, termination, closing the console). `stop` only sets a flag.
void onStopRequest(std::function<void()> stop);

bool outputIsTerminal();

// Standard input as it arrives.
class Input {
 public:
  Input();
  ~Input();
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;
  // Waits up to `wait` for more; "" when nothing came, nullopt at the end.
  std::optional<std::string> read(std::chrono::milliseconds wait);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;  // shared with a reader thread where there is one
};

// Shows the folder to the person at the PC, when one is there.
void openFolder(const std::filesystem::path& folder);

// The folder "~/" stands for in typed paths; empty when unknown.
std::string homeFolder();

// This PC as the host sees it.
struct LocalSystem {
  std::shared_ptr<host::Desktop> desktop;
  std::vector<std::string> addresses;  // best first
  std::filesystem::path dataDirectory;
  bool alreadyRunning = false;
  std::shared_ptr<void> instance;  // holds the one-copy lock while the host runs
  std::shared_ptr<void> helpers;   // whatever else the desktop needs while the host runs
};

// `data` overrides the user's data folder (and then the lock lives there).
LocalSystem openLocalSystem(const std::filesystem::path& data);

}  // namespace quillmar::cli
