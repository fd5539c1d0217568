/*
 * Turns decoded control messages into synthetic Windows input: every event becomes one INPUT
 * record sent through send_, and absolute pointer positions go through setCursor_. control
 * dispatches on the message type to mouse, button, click, press, shortcut or text, which all end
 * in emit. button keeps held_ in step with the presses Windows accepted, and release sends an up
 * for each entry at a session's end. Compound actions such as click and press always send both
 * halves and report the first error.
 */
#include "platform/windows/input.h"

#include <algorithm>
#include <cstdint>

#include <cstring>

#include "base/utf16.h"

namespace quillmar::platform {
namespace {

// Both results are already computed, so the second step has run even when the first failed; the
// first failure wins.
base::Result<void> firstError(base::Result<void> first, base::Result<void> second) {
  return first ? second : first;
}

}  // namespace

bool extendedKey(uint16_t vk) {
  return (vk >= 0x21 && vk <= 0x28) || vk == 0x2E || vk == 0x5B || (vk >= 0xAD && vk <= 0xB3);
}

WindowsInput::WindowsInput(SendFn send, CursorFn setCursor) : send_(std::move(send)), setCursor_(std::move(setCursor)) {
  if (!send_) {
    send_ = [](UINT count, const INPUT* records, int size) {
      return ::SendInput(count, const_cast<INPUT*>(records), size);
    };
  }
  if (!setCursor_) setCursor_ = [](int x, int y) { return ::SetCursorPos(x, y); };
}

base::Result<void> WindowsInput::emit(const INPUT& record) {
  // Any count but 1 means Windows did not insert the record.
  if (send_(1, &record, sizeof(INPUT)) != 1) return base::fail(inputBlockedText);
  return {};
}

base::Result<void> WindowsInput::mouse(int32_t dx, int32_t dy, DWORD flags, int32_t data) {
  INPUT in;
  std::memset(&in, 0, sizeof in);  // padding included: the record goes to Windows byte for byte
  in.type = INPUT_MOUSE;
  in.mi.dx = dx;
  in.mi.dy = dy;
  in.mi.mouseData = static_cast<DWORD>(data);
  in.mi.dwFlags = flags;
  return emit(in);
}

base::Result<void> WindowsInput::key(uint16_t vk, uint16_t scan, DWORD flags) {
  // Callers pass plain flags; the extended flag is added here for keys of the extended set.
  if (extendedKey(vk)) flags |= KEYEVENTF_EXTENDEDKEY;
  INPUT in;
  std::memset(&in, 0, sizeof in);
  in.type = INPUT_KEYBOARD;
  in.ki.wVk = vk;
  in.ki.wScan = scan;
  in.ki.dwFlags = flags;
  return emit(in);
}

base::Result<void> WindowsInput::press(uint16_t vk) {
  auto down = key(vk, 0, 0);
  auto up = key(vk, 0, KEYEVENTF_KEYUP);
  return firstError(std::move(down), std::move(up));
}

base::Result<void> WindowsInput::button(const std::string& name, bool down) {
  // Any name other than "right" presses the left button.
  DWORD flag = name == "right" ? MOUSEEVENTF_RIGHTDOWN : MOUSEEVENTF_LEFTDOWN;
  // Each up flag is twice its down flag: left 0x0002 becomes 0x0004, right 0x0008 becomes 0x0010.
  if (!down) flag *= 2;  // the matching up flag
  auto r = mouse(0, 0, flag, 0);
  // held_ changes only when Windows accepted the event.
  if (!r) return r;
  if (down) {
    held_.insert(name);
  } else {
    held_.erase(name);
  }
  return {};
}

base::Result<void> WindowsInput::click(const std::string& name) {
  auto down = button(name, true);
  auto up = button(name, false);
  return firstError(std::move(down), std::move(up));
}

base::Result<void> WindowsInput::pointerInBounds(const base::ContextPtr& ctx, const host::Rect& bounds,
                                                 const host::Control& m) {
  if (auto e = ctx->err()) return base::fail(*e);
  auto p = mapPointer(bounds, m.X, m.Y);
  // The mapped position must fit SetCursorPos's int arguments; a missing mapping fails the same
  // way.
  if (!p || p->x < INT32_MIN || p->x > INT32_MAX || p->y < INT32_MIN || p->y > INT32_MAX) {
    return base::fail("pointer position unavailable");
  }
  if (!setCursor_(static_cast<int>(p->x), static_cast<int>(p->y))) return base::fail("pointer positioning failed");
  if (m.Click) return click("left");
  return {};
}

base::Result<void> WindowsInput::shortcut(const std::vector<std::string>& keys) {
  if (keys.size() != 2 || keys[1].empty()) return {};  // the decoder never lets this through
  // "mod" means Control; any other first key means Alt.
  const uint16_t modifier = keys[0] == "mod" ? VK_CONTROL : VK_MENU;
  // A lowercase ASCII letter minus 32 is its uppercase letter, which is also its virtual-key code:
  // "c" (99) gives 67, the C key.
  const uint16_t target = keys[1] == "tab" ? VK_TAB : static_cast<uint16_t>(keys[1][0] - 32);
  if (auto r = key(modifier, 0, 0); !r) return r;
  auto pressed = press(target);
  (void)key(modifier, 0, KEYEVENTF_KEYUP);  // always let go of the modifier
  return pressed;
}

base::Result<void> WindowsInput::text(const base::ContextPtr& ctx, const std::string& text) {
  for (size_t pos = 0; pos < text.size();) {
    // Cancellation is checked before each code point, so a long text stops part-way.
    if (auto e = ctx->err()) return base::fail(*e);
    char32_t cp = base::nextCodePoint(text, pos);
    if (cp == U'\t') {
      if (auto r = press(VK_TAB); !r) return r;
    } else if (cp == U'\n' || cp == U'\r') {
      if (auto r = press(VK_RETURN); !r) return r;
    } else {
      // Other code points are typed as one or two UTF-16 units with no virtual key, a down and an
      // up per unit.
      char16_t units[2];
      int n = base::utf16Units(cp, units);
      for (int i = 0; i < n; ++i) {
        auto down = key(0, units[i], KEYEVENTF_UNICODE);
        auto up = key(0, units[i], KEYEVENTF_UNICODE | KEYEVENTF_KEYUP);
        if (auto r = firstError(std::move(down), std::move(up)); !r) return r;
      }
    }
  }
  return {};
}

base::Result<void> WindowsInput::control(const base::ContextPtr& ctx, const host::Control& m, Size primary) {
  if (auto e = ctx->err()) return base::fail(*e);
  const std::string& t = m.Type;
  if (t == "move") return mouse(roundHalfAway(m.DX), roundHalfAway(m.DY), MOUSEEVENTF_MOVE, 0);
  if (t == "pointer") return pointerInBounds(ctx, host::Rect{0, 0, primary.width, primary.height}, m);
  if (t == "click") return click(m.Button);
  if (t == "button") return button(m.Button, m.Down.value_or(false));
  if (t == "scroll") {
    // In 64 bits: the decoder keeps DY small, but the product must not overflow.
    const auto amount = std::clamp<int64_t>(int64_t{roundHalfAway(m.DY)} * WHEEL_DELTA, INT32_MIN, INT32_MAX);
    return mouse(0, 0, MOUSEEVENTF_WHEEL, static_cast<int32_t>(amount));
  }
  if (t == "key") {
    auto code = protocol::keyCode(m.Key);
    if (!code) return {};  // the decoder refuses unknown names
    return press(static_cast<uint16_t>(*code));
  }
  if (t == "shortcut") return shortcut(m.Keys);
  if (t == "text") return text(ctx, m.Text);
  // Unknown types do nothing and succeed.
  return {};
}

void WindowsInput::release() {
  // Iterates a copy because button erases from held_; held_ is cleared afterwards even if an up
  // failed.
  std::set<std::string> names = held_;
  for (const auto& name : names) (void)button(name, false);
  held_.clear();
}

}  // namespace quillmar::platform
