#pragma once
// Synthetic input with XTest on its own X connection. Characters the keymap
// lacks are typed by binding spare keycodes; bindings stay until release() so
// that clients reading events late still see the character.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "host/desktop.h"

namespace quillmar::platform {

class X11Connection;

inline constexpr const char* inputBlockedText = "X server blocked input to this window";

class X11Input {
 public:
  explicit X11Input(std::string displayName);
  ~X11Input();
  X11Input(const X11Input&) = delete;
  X11Input& operator=(const X11Input&) = delete;

  base::Result<void> move(int32_t dx, int32_t dy);
  // Pointer to a root-window pixel, then a left click when asked.
  base::Result<void> pointerAt(int64_t x, int64_t y, bool click);
  base::Result<void> button(const std::string& name, bool down);
  base::Result<void> click(const std::string& name);
  // Positive notches turn the wheel away from the user (scroll up).
  base::Result<void> wheel(int32_t notches);
  base::Result<void> key(const std::string& name);
  base::Result<void> shortcut(const std::vector<std::string>& keys);
  base::Result<void> text(const base::ContextPtr& ctx, const std::string& text);
  // Lifts held buttons and gives spare keycodes back their empty mapping.
  void release();

  // Buttons pressed and not yet released; for tests.
  std::set<std::string> held();

 private:
  struct KeyTarget {
    unsigned code = 0;
    bool shift = false;
  };
  base::Result<void> connectLocked();
  base::Result<void> buttonLocked(const std::string& name, bool down);
  base::Result<void> keyEventLocked(unsigned code, bool down);
  base::Result<void> pressLocked(unsigned long keysym);
  std::optional<KeyTarget> targetLocked(unsigned long keysym) const;
  void spareNeedsLocked(unsigned long keysym, std::set<unsigned long>& out) const;
  base::Result<void> bindLocked(const base::ContextPtr& ctx, const std::set<unsigned long>& uses);
  base::Result<void> writeBindingsLocked(const std::vector<std::pair<unsigned long, unsigned>>& bindings);
  void noteKeymapChangesLocked();
  void refreshKeymapLocked();
  void loadKeymapLocked();
  void restoreBindingsLocked();
  base::Result<void> flushLocked();

  std::string displayName_;
  std::mutex mu_;
  std::unique_ptr<X11Connection> conn_;
  int xkbEvent_ = -1;  // the connection's XKB event code, or -1 without XKB
  std::set<std::string> held_;
  int minCode_ = 0, maxCode_ = 0, perCode_ = 0;
  std::vector<unsigned long> keymap_;  // perCode_ keysyms per keycode from minCode_; spares blank
  std::vector<unsigned> spares_;       // keycodes empty but for our bindings
  bool keymapStale_ = false;           // the server said the keymap changed since we read it
  std::map<unsigned long, unsigned> bound_;  // keysym -> spare keycode bound to it
  std::map<unsigned, std::chrono::steady_clock::time_point> pressed_;  // spare keycode -> last press
  size_t nextSpare_ = 0;
};

}  // namespace quillmar::platform
