#include "platform/linux/input.h"

#include <X11/XF86keysym.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cstdint>
#include <string_view>
#include <utility>

#include "platform/linux/x11_connection.h"

namespace quillmar::platform {
namespace {

constexpr std::pair<std::string_view, KeySym> keySyms[] = {
    {"enter", XK_Return},
    {"tab", XK_Tab},
    {"esc", XK_Escape},
    {"space", XK_space},
    {"backspace", XK_BackSpace},
    {"delete", XK_Delete},
    {"left", XK_Left},
    {"right", XK_Right},
    {"up", XK_Up},
    {"down", XK_Down},
    {"home", XK_Home},
    {"end", XK_End},
    {"page_up", XK_Prior},
    {"page_down", XK_Next},
    {"ctrl", XK_Control_L},
    {"alt", XK_Alt_L},
    {"shift", XK_Shift_L},
    {"cmd", XK_Super_L},
    {"f1", XK_F1},
    {"f2", XK_F2},
    {"f3", XK_F3},
    {"f4", XK_F4},
    {"f5", XK_F5},
    {"f6", XK_F6},
    {"f7", XK_F7},
    {"f8", XK_F8},
    {"f9", XK_F9},
    {"f10", XK_F10},
    {"f11", XK_F11},
    {"f12", XK_F12},
    {"media_play_pause", XF86XK_AudioPlay},
    {"media_next", XF86XK_AudioNext},
    {"media_previous", XF86XK_AudioPrev},
    {"media_volume_up", XF86XK_AudioRaiseVolume},
    {"media_volume_down", XF86XK_AudioLowerVolume},
    {"media_volume_mute", XF86XK_AudioMute},
};

std::optional<KeySym> keySymFor(std::string_view name) {
  for (const auto& [n, sym] : keySyms) {
    if (n == name) return sym;
  }
  return std::nullopt;
}

// Latin-1 code points are their own keysyms; the rest use the Unicode range.
KeySym keySymForCodePoint(char32_t cp) {
  if ((cp >= 0x20 && cp <= 0x7e) || (cp >= 0xa0 && cp <= 0xff)) return cp;
  return 0x01000000 | cp;
}

// One code point of valid UTF-8 (the decoder checked the text); a stray byte
// comes back as U+FFFD.
char32_t nextCodePoint(std::string_view s, size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xfffd;
  }
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1f) : len == 3 ? (b & 0x0f) : (b & 0x07);
  for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  i += len;
  return cp;
}

std::unexpected<base::Error> blocked() { return base::fail(inputBlockedText); }

}  // namespace

X11Input::X11Input(std::string displayName) : displayName_(std::move(displayName)) {}

X11Input::~X11Input() {
  std::lock_guard lock(mu_);
  if (conn_ && !conn_->dead()) restoreBindingsLocked();
}

std::set<std::string> X11Input::held() {
  std::lock_guard lock(mu_);
  return held_;
}

base::Result<void> X11Input::connectLocked() {
  if (conn_ && conn_->dead()) {
    conn_.reset();
    bound_.clear();
  }
  if (!conn_) {
    auto c = X11Connection::open(displayName_);
    if (!c) return blocked();
    int ev, err, major, minor;
    if (!XTestQueryExtension((*c)->get(), &ev, &err, &major, &minor)) return blocked();
    conn_ = std::move(*c);
    // Our own events must not be held back by another client's grab.
    XTestGrabControl(conn_->get(), True);
  }
  // Spare keycodes keep their characters between messages: a client looks a
  // keycode up only when it reads the event, perhaps after the next message.
  return {};
}

// A round trip per event: when a call returns, the server has taken the event.
base::Result<void> X11Input::flushLocked() {
  XSync(conn_->get(), False);
  if (conn_->dead()) return blocked();
  return {};
}

base::Result<void> X11Input::move(int32_t dx, int32_t dy) {
  std::lock_guard lock(mu_);
  if (auto r = connectLocked(); !r) return r;
  if (!XTestFakeRelativeMotionEvent(conn_->get(), dx, dy, CurrentTime)) return blocked();
  return flushLocked();
}

base::Result<void> X11Input::pointerAt(int64_t x, int64_t y, bool click) {
  {
    std::lock_guard lock(mu_);
    if (auto r = connectLocked(); !r) return r;
    ::Display* d = conn_->get();
    if (!XTestFakeMotionEvent(d, DefaultScreen(d), static_cast<int>(x), static_cast<int>(y), CurrentTime)) {
      return base::fail("pointer positioning failed");
    }
    if (auto r = flushLocked(); !r) return base::fail("pointer positioning failed");
  }
  if (click) return this->click("left");
  return {};
}

base::Result<void> X11Input::buttonLocked(const std::string& name, bool down) {
  unsigned b = name == "right" ? 3 : 1;
  if (!XTestFakeButtonEvent(conn_->get(), b, down ? True : False, CurrentTime)) return blocked();
  if (auto r = flushLocked(); !r) return r;
  if (down) {
    held_.insert(name);
  } else {
    held_.erase(name);
  }
  return {};
}

base::Result<void> X11Input::button(const std::string& name, bool down) {
  std::lock_guard lock(mu_);
  if (auto r = connectLocked(); !r) return r;
  return buttonLocked(name, down);
}

base::Result<void> X11Input::click(const std::string& name) {
  std::lock_guard lock(mu_);
  if (auto r = connectLocked(); !r) return r;
  auto first = buttonLocked(name, true);
  auto second = buttonLocked(name, false);
  return first ? second : first;
}

base::Result<void> X11Input::wheel(int32_t notches) {
  std::lock_guard lock(mu_);
  if (auto r = connectLocked(); !r) return r;
  unsigned b = notches > 0 ? 4 : 5;
  for (int64_t i = 0; i < (notches < 0 ? -static_cast<int64_t>(notches) : notches); ++i) {
    if (!XTestFakeButtonEvent(conn_->get(), b, True, CurrentTime) ||
        !XTestFakeButtonEvent(conn_->get(), b, False, CurrentTime)) {
      return blocked();
    }
  }
  return flushLocked();
}

void X11Input::loadKeymapLocked() {
  ::Display* d = conn_->get();
  XDisplayKeycodes(d, &minCode_, &maxCode_);
  int per = 0;
  KeySym* syms = XGetKeyboardMapping(d, static_cast<KeyCode>(minCode_), maxCode_ - minCode_ + 1, &per);
  keymap_.clear();
  spares_.clear();
  perCode_ = syms ? per : 0;
  if (!syms) return;
  keymap_.assign(syms, syms + static_cast<size_t>(per) * (maxCode_ - minCode_ + 1));
  XFree(syms);
  for (int code = maxCode_; code >= minCode_; --code) {
    bool empty = true;
    for (int k = 0; k < per; ++k) empty = empty && keymap_[static_cast<size_t>(code - minCode_) * per + k] == NoSymbol;
    bool ours = false;
    for (const auto& [sym, c] : bound_) ours = ours || c == static_cast<unsigned>(code);
    if (empty || ours) spares_.push_back(static_cast<unsigned>(code));
  }
}

void X11Input::restoreBindingsLocked() {
  if (bound_.empty()) return;
  ::Display* d = conn_->get();
  std::vector<KeySym> none(static_cast<size_t>(std::max(perCode_, 1)), NoSymbol);
  for (const auto& [sym, code] : bound_) {
    XChangeKeyboardMapping(d, static_cast<int>(code), std::max(perCode_, 1), none.data(), 1);
  }
  bound_.clear();
  XSync(d, False);
}

base::Result<X11Input::KeyTarget> X11Input::targetLocked(unsigned long keysym) {
  if (auto it = bound_.find(keysym); it != bound_.end()) return KeyTarget{it->second, false};
  for (int code = minCode_; code <= maxCode_ && perCode_ > 0; ++code) {
    const unsigned long* row = &keymap_[static_cast<size_t>(code - minCode_) * perCode_];
    if (row[0] == keysym) return KeyTarget{static_cast<unsigned>(code), false};
    if (perCode_ > 1 && row[1] == keysym) return KeyTarget{static_cast<unsigned>(code), true};
  }
  if (spares_.empty()) return blocked();
  // Spares rotate so one text can use several at once; a reused spare drops
  // its old character first.
  unsigned code = spares_[nextSpare_++ % spares_.size()];
  std::erase_if(bound_, [code](const auto& e) { return e.second == code; });
  int per = std::max(perCode_, 2);
  std::vector<KeySym> syms(static_cast<size_t>(per), NoSymbol);
  syms[0] = syms[1] = keysym;
  ::Display* d = conn_->get();
  XChangeKeyboardMapping(d, static_cast<int>(code), per, syms.data(), 1);
  XSync(d, False);
  if (conn_->dead()) return blocked();
  bound_[keysym] = code;
  return KeyTarget{code, false};
}

base::Result<void> X11Input::keyEventLocked(unsigned code, bool down) {
  if (!XTestFakeKeyEvent(conn_->get(), code, down ? True : False, CurrentTime)) return blocked();
  return flushLocked();
}

base::Result<void> X11Input::pressLocked(unsigned long keysym) {
  auto t = targetLocked(keysym);
  if (!t) return base::fail(t.error());
  unsigned shift = 0;
  if (t->shift) {
    auto s = targetLocked(XK_Shift_L);
    if (!s) return base::fail(s.error());
    shift = s->code;
    if (auto r = keyEventLocked(shift, true); !r) return r;
  }
  auto first = keyEventLocked(t->code, true);
  auto second = keyEventLocked(t->code, false);
  if (shift) keyEventLocked(shift, false);
  return first ? second : first;
}

base::Result<void> X11Input::key(const std::string& name) {
  auto sym = keySymFor(name);
  if (!sym) return base::fail("unsupported key");
  std::lock_guard lock(mu_);
  if (auto r = connectLocked(); !r) return r;
  loadKeymapLocked();
  return pressLocked(*sym);
}

base::Result<void> X11Input::shortcut(const std::vector<std::string>& keys) {
  if (keys.size() != 2 || keys[1].empty()) return base::fail("unsupported shortcut");
  std::lock_guard lock(mu_);
  if (auto r = connectLocked(); !r) return r;
  loadKeymapLocked();
  KeySym mod = keys[0] == "mod" ? XK_Control_L : XK_Alt_L;
  KeySym k = keys[1] == "tab" ? XK_Tab : static_cast<KeySym>(static_cast<unsigned char>(keys[1][0]));
  auto m = targetLocked(mod);
  if (!m) return base::fail(m.error());
  if (auto r = keyEventLocked(m->code, true); !r) return r;
  auto result = pressLocked(k);
  keyEventLocked(m->code, false);
  return result;
}

base::Result<void> X11Input::text(const base::ContextPtr& ctx, const std::string& text) {
  std::lock_guard lock(mu_);
  if (auto e = ctx->err()) return base::fail(*e);
  if (auto r = connectLocked(); !r) return r;
  loadKeymapLocked();
  for (size_t i = 0; i < text.size();) {
    if (auto e = ctx->err()) return base::fail(*e);
    char32_t cp = nextCodePoint(text, i);
    KeySym sym = cp == U'\t' ? XK_Tab : (cp == U'\n' || cp == U'\r') ? XK_Return : keySymForCodePoint(cp);
    if (auto r = pressLocked(sym); !r) return r;
  }
  return {};
}

void X11Input::release() {
  std::lock_guard lock(mu_);
  if (!connectLocked()) {
    held_.clear();
    return;
  }
  for (const auto& name : std::set<std::string>(held_)) (void)buttonLocked(name, false);
  held_.clear();
  restoreBindingsLocked();
}

}  // namespace quillmar::platform
