#include "app/windows/network_picker.h"

#include "app/window_model.h"

namespace quillmar::app::windows {

std::string pickerText(HWND combo) {
  const LRESULT index = SendMessageW(combo, CB_GETCURSEL, 0, 0);
  if (index == CB_ERR) return {};
  const LRESULT length = SendMessageW(combo, CB_GETLBTEXTLEN, index, 0);
  if (length == CB_ERR) return {};
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  SendMessageW(combo, CB_GETLBTEXT, index, reinterpret_cast<LPARAM>(text.data()));
  text.resize(static_cast<std::size_t>(length));
  return platform::narrow(text);
}

base::Result<void> refreshNetworkPicker(HWND combo, const std::vector<std::string>& addresses) {
  const std::string selected = pickAddress(addresses, pickerText(combo));
  SendMessageW(combo, CB_RESETCONTENT, 0, 0);
  LRESULT at = CB_ERR;
  for (const auto& a : addresses) {
    const LRESULT i = SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(platform::widen(a).c_str()));
    if (i == CB_ERR || i == CB_ERRSPACE) return base::fail("The address list could not be updated.");
    if (a == selected) at = i;
  }
  SendMessageW(combo, CB_SETCURSEL, at, 0);
  return {};
}

}  // namespace quillmar::app::windows
