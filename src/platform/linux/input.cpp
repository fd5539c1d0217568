#include "platform/linux/input.h"

#include <X11/XF86keysym.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>

#include "base/utf16.h"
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

std::unexpected<base::Error> blocked() { return base::fail(inputBlockedText); }

// A client looks a keycode up only when it handles the event, so a spare is
// bound anew only this long after its last press: time for a busy
// application to read the keys of the spares' previous round.
constexpr auto spareReuseDelay = std::chrono::milliseconds(100);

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
    pressed_.clear();
    keymap_.clear();  // read again from the new connection
  }
  if (!conn_) {
    auto c = X11Connection::open(displayName_);
    if (!c) return blocked();
    int ev, err, major, minor;
    if (!XTestQueryExtension((*c)->get(), &ev, &err, &major, &minor)) return blocked();
    conn_ = std::move(*c);
    // Our own events must not be held back by another client's grab.
    XTestGrabControl(conn_->get(), True);
    // A connection that speaks XKB (Xlib starts it at the first keyboard
    // call) hears of keymap changes only through the XKB event it selects.
    int opcode = 0, xkbError = 0, xkbMajor = XkbMajorVersion, xkbMinor = XkbMinorVersion;
    if (!XkbQueryExtension(conn_->get(), &opcode, &xkbEvent_, &xkbError, &xkbMajor, &xkbMinor) ||
        !XkbSelectEvents(conn_->get(), XkbUseCoreKbd, XkbMapNotifyMask, XkbMapNotifyMask)) {
      xkbEvent_ = -1;
    }
  }
  // Spare keycodes keep their characters between messages: a client looks a
  // keycode up only when it reads the event, perhaps after the next message.
  return {};
}

// A round trip after a move, a button or a keystroke: when a call returns,
// the server has taken its events.
base::Result<void> X11Input::flushLocked() {
  XSync(conn_->get(), False);
  if (conn_->dead()) return blocked();
  // The sync has read every event sent before its reply: only a queue that
  // holds some needs looking through, and no further read.
  if (XQLength(conn_->get()) > 0) noteKeymapChangesLocked();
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

// Every client, this one included, hears when the keymap changes (core
// MappingNotify, or XKB's map event once the connection speaks XKB). The
// events are taken off the queue after every round trip, so they never pile
// up in a session without keys; until one comes, the copy we hold is the
// server's, and a keystroke costs one round trip rather than three.
void X11Input::noteKeymapChangesLocked() {
  auto keymapEvent = [](::Display*, XEvent* ev, XPointer xkb) -> Bool {
    return ev->type == MappingNotify || ev->type == *reinterpret_cast<int*>(xkb);
  };
  XEvent ev;
  while (XCheckIfEvent(conn_->get(), &ev, keymapEvent, reinterpret_cast<XPointer>(&xkbEvent_))) {
    keymapStale_ = keymapStale_ || ev.type != MappingNotify || ev.xmapping.request == MappingKeyboard;
  }
}

void X11Input::refreshKeymapLocked() {
  noteKeymapChangesLocked();
  if (!keymap_.empty() && !keymapStale_) return;
  keymapStale_ = false;
  loadKeymapLocked();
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
  // A binding of ours that another program replaced (a new layout, say) is
  // ours no more: its keycode would now type something else.
  std::erase_if(bound_, [&](const auto& binding) {
    const auto code = static_cast<int>(binding.second);
    const bool kept = code >= minCode_ && code <= maxCode_ &&
                      keymap_[static_cast<size_t>(code - minCode_) * per] == binding.first;
    if (!kept) pressed_.erase(binding.second);
    return !kept;
  });
  for (int code = maxCode_; code >= minCode_; --code) {
    auto row = keymap_.begin() + static_cast<ptrdiff_t>(code - minCode_) * per;
    bool empty = std::all_of(row, row + per, [](unsigned long s) { return s == NoSymbol; });
    bool ours = std::any_of(bound_.begin(), bound_.end(), [code](const auto& e) { return e.second == unsigned(code); });
    if (!empty && !ours) continue;
    spares_.push_back(static_cast<unsigned>(code));
    std::fill(row, row + per, NoSymbol);  // our bindings are looked up in bound_
  }
}

void X11Input::restoreBindingsLocked() {
  std::vector<std::pair<unsigned long, unsigned>> none;
  for (const auto& [sym, code] : bound_) none.emplace_back(NoSymbol, code);
  bound_.clear();
  pressed_.clear();
  if (!none.empty()) (void)writeBindingsLocked(none);
}

std::optional<X11Input::KeyTarget> X11Input::targetLocked(unsigned long keysym) const {
  if (auto it = bound_.find(keysym); it != bound_.end()) return KeyTarget{it->second, false};
  for (int code = minCode_; code <= maxCode_ && perCode_ > 0; ++code) {
    const unsigned long* row = &keymap_[static_cast<size_t>(code - minCode_) * perCode_];
    if (row[0] == keysym) return KeyTarget{static_cast<unsigned>(code), false};
    if (perCode_ > 1 && row[1] == keysym) return KeyTarget{static_cast<unsigned>(code), true};
  }
  return std::nullopt;
}

// The keysyms that pressing `keysym` takes from spare keycodes.
void X11Input::spareNeedsLocked(unsigned long keysym, std::set<unsigned long>& out) const {
  auto t = targetLocked(keysym);
  if (!t || bound_.contains(keysym)) {
    out.insert(keysym);
  } else if (t->shift && (!targetLocked(XK_Shift_L) || bound_.contains(XK_Shift_L))) {
    out.insert(XK_Shift_L);
  }
}

// Gives every keysym of `uses` a spare keycode. Spares rotate, and one holding
// a keysym of `uses` is never taken.
base::Result<void> X11Input::bindLocked(const base::ContextPtr& ctx, const std::set<unsigned long>& uses) {
  if (uses.size() > spares_.size()) return blocked();
  std::vector<std::pair<unsigned long, unsigned>> plan;
  std::set<unsigned> taken;
  std::chrono::steady_clock::time_point lastPress{};
  for (unsigned long sym : uses) {
    if (bound_.contains(sym)) continue;
    for (;;) {
      unsigned code = spares_[nextSpare_++ % spares_.size()];
      auto holder = std::find_if(bound_.begin(), bound_.end(), [code](const auto& e) { return e.second == code; });
      if (taken.contains(code) || (holder != bound_.end() && uses.contains(holder->first))) continue;
      if (auto p = pressed_.find(code); p != pressed_.end()) lastPress = std::max(lastPress, p->second);
      plan.emplace_back(sym, code);
      taken.insert(code);
      break;
    }
  }
  if (plan.empty()) return {};
  if (ctx->waitUntil(lastPress + spareReuseDelay)) return base::fail(*ctx->err());
  for (const auto& [sym, code] : plan) {
    std::erase_if(bound_, [code](const auto& e) { return e.second == code; });
    pressed_.erase(code);
    bound_[sym] = code;
  }
  return writeBindingsLocked(plan);
}

// One core change per keycode, then a round trip: the server has every
// binding before the keys that use it.
base::Result<void> X11Input::writeBindingsLocked(const std::vector<std::pair<unsigned long, unsigned>>& bindings) {
  ::Display* d = conn_->get();
  int per = std::max(perCode_, 2);
  std::vector<KeySym> row(static_cast<size_t>(per), NoSymbol);
  for (const auto& [sym, code] : bindings) {
    row[0] = row[1] = sym;
    XChangeKeyboardMapping(d, static_cast<int>(code), per, row.data(), 1);
  }
  XSync(d, False);
  if (conn_->dead()) return blocked();
  return {};
}

// Queued only: the caller's flushLocked sends a keystroke's events at once,
// and the server takes them in order.
base::Result<void> X11Input::keyEventLocked(unsigned code, bool down) {
  if (!XTestFakeKeyEvent(conn_->get(), code, down ? True : False, CurrentTime)) return blocked();
  return {};
}

base::Result<void> X11Input::pressLocked(unsigned long keysym) {
  auto t = targetLocked(keysym);
  if (!t) return blocked();
  unsigned shift = 0;
  if (t->shift) {
    auto s = targetLocked(XK_Shift_L);
    if (!s) return blocked();
    shift = s->code;
    if (auto r = keyEventLocked(shift, true); !r) return r;
  }
  auto first = keyEventLocked(t->code, true);
  auto second = keyEventLocked(t->code, false);
  if (shift) (void)keyEventLocked(shift, false);
  auto flushed = flushLocked();
  if (bound_.contains(keysym)) pressed_[t->code] = std::chrono::steady_clock::now();
  if (!first) return first;
  if (!second) return second;
  return flushed;
}

base::Result<void> X11Input::key(const std::string& name) {
  auto sym = keySymFor(name);
  if (!sym) return base::fail("unsupported key");
  std::lock_guard lock(mu_);
  if (auto r = connectLocked(); !r) return r;
  refreshKeymapLocked();
  std::set<unsigned long> uses;
  spareNeedsLocked(*sym, uses);
  if (auto r = bindLocked(base::background(), uses); !r) return r;
  return pressLocked(*sym);
}

base::Result<void> X11Input::shortcut(const std::vector<std::string>& keys) {
  if (keys.size() != 2 || keys[1].empty()) return base::fail("unsupported shortcut");
  std::lock_guard lock(mu_);
  if (auto r = connectLocked(); !r) return r;
  refreshKeymapLocked();
  KeySym mod = keys[0] == "mod" ? XK_Control_L : XK_Alt_L;
  KeySym k = keys[1] == "tab" ? XK_Tab : static_cast<KeySym>(static_cast<unsigned char>(keys[1][0]));
  std::set<unsigned long> uses;
  spareNeedsLocked(mod, uses);
  spareNeedsLocked(k, uses);
  if (auto r = bindLocked(base::background(), uses); !r) return r;
  auto m = targetLocked(mod);
  if (!m) return blocked();
  if (auto r = keyEventLocked(m->code, true); !r) return r;
  auto result = pressLocked(k);
  (void)keyEventLocked(m->code, false);
  auto flushed = flushLocked();
  return result ? flushed : result;
}

base::Result<void> X11Input::text(const base::ContextPtr& ctx, const std::string& text) {
  std::lock_guard lock(mu_);
  if (auto e = ctx->err()) return base::fail(*e);
  if (auto r = connectLocked(); !r) return r;
  refreshKeymapLocked();
  std::vector<KeySym> syms;
  for (size_t i = 0; i < text.size();) {
    char32_t cp = base::nextCodePoint(text, i);
    syms.push_back(cp == U'\t' ? XK_Tab : (cp == U'\n' || cp == U'\r') ? XK_Return : keySymForCodePoint(cp));
  }
  // A run of characters whose missing keysyms fit the spares is bound before
  // its first key: a client that loads its keymap at that key would miss a
  // binding made while it loads.
  for (size_t i = 0; i < syms.size();) {
    std::set<unsigned long> uses;
    size_t end = i;
    for (; end < syms.size(); ++end) {
      std::set<unsigned long> needs;
      spareNeedsLocked(syms[end], needs);
      size_t added = std::count_if(needs.begin(), needs.end(), [&](unsigned long n) { return !uses.contains(n); });
      if (uses.size() + added > spares_.size()) break;
      uses.merge(needs);
    }
    if (end == i) return blocked();
    if (auto r = bindLocked(ctx, uses); !r) return r;
    for (; i < end; ++i) {
      if (auto e = ctx->err()) return base::fail(*e);
      if (auto r = pressLocked(syms[i]); !r) return r;
    }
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
