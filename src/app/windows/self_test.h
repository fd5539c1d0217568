#pragma once
// The self-test modes: on a real desktop and without any controller, the
// host starts, captures and encodes at every preset, injects text, a
// function key and a click, keeps running when its window closes, and
// updates the network picker. Each writes a JSON report; the return value is
// the process's exit code.

#include <string>

#include "base/error.h"

namespace quillmar::app::windows {

// "--self-test [PATH]": every check; the report goes to PATH, or to
// "Quillmar-self-test.json" in the working directory.
int selfTest(const std::string& reportPath);

// "--self-test-branding PATH": the background-host check alone.
int brandingSelfTest(const std::string& reportPath);

base::Result<void> nativeInputTest();
base::Result<void> nativeBackgroundHostTest();
base::Result<void> nativeNetworkPickerTest();

}  // namespace quillmar::app::windows
