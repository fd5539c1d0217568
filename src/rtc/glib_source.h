#pragma once
// Ending a GLib source we hold a reference to: destroyed, released, forgotten.

#include <glib.h>

namespace quillmar::rtc {

inline void dropSource(GSource*& s) {
  if (!s) return;
  g_source_destroy(s);
  g_source_unref(s);
  s = nullptr;
}

}  // namespace quillmar::rtc
