// Quillmar.exe: the desktop program. The command line chooses the mode:
//   --register-shortcut            stamps the taskbar identity on the Start-menu shortcut
//   --self-test-branding PATH      the background-host check, its report to PATH
//   --self-test [PATH]             every check, its report to PATH
//   anything else                  the desktop window
#include <cstdio>
#include <string>
#include <vector>

#include "app/windows/desktop_window.h"
#include "app/windows/self_test.h"
#include "platform/windows/shell.h"
#include "platform/windows/win32.h"

#include <shellapi.h>

namespace {

std::vector<std::string> arguments() {
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> args;
  for (int i = 0; wide && i < count; ++i) args.push_back(quillmar::platform::narrow(wide[i]));
  if (wide) LocalFree(wide);
  return args;
}

}  // namespace

int main() {
  using namespace quillmar;
  platform::restrictDllSearch();
  const auto args = arguments();

  if (args.size() == 2 && args[1] == "--register-shortcut") {
    if (auto r = platform::registerStartMenuShortcut(); !r) {
      std::fprintf(stderr, "%s\n", r.error().text().c_str());
      return 1;
    }
    return 0;
  }
  if (auto r = platform::setTaskbarIdentity(); !r) std::fprintf(stderr, "%s\n", r.error().text().c_str());

  if (args.size() >= 3 && args[1] == "--self-test-branding") return app::windows::brandingSelfTest(args[2]);
  if (args.size() >= 2 && args[1] == "--self-test") return app::windows::selfTest(args.size() >= 3 ? args[2] : "");
  app::windows::run();
  return 0;
}
