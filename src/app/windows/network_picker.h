#pragma once
// The "Wi-Fi address:" drop-down list.

#include <string>
#include <vector>

#include "base/error.h"
#include "platform/windows/win32.h"

namespace quillmar::app::windows {

// Fills the list, keeping the selected address selected while it is still
// offered, else selecting the first.
base::Result<void> refreshNetworkPicker(HWND combo, const std::vector<std::string>& addresses);

// The selected entry's text; empty when none is selected.
std::string pickerText(HWND combo);

}  // namespace quillmar::app::windows
