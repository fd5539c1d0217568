#pragma once
// The program's normal mode: the desktop window, drawn with native controls
// over the portable window model.

namespace quillmar::app::windows {

// Returns when the window has closed for good (or another copy was brought
// forward instead).
void run();

}  // namespace quillmar::app::windows
