#pragma once
// The words the desktop window and the terminal show for a Status.

#include <chrono>
#include <string>

#include "host/service.h"

namespace quillmar::app {

// "Allow “NAME” to see your screen and control your mouse and keyboard?"
std::string requestQuestion(const host::Status& s);

// The window's status line.
std::string statusLine(const host::Status& s);

// "Private code expires in 4:05", or empty once it has run out.
std::string expiryNote(const host::Status& s, std::chrono::system_clock::time_point now);

}  // namespace quillmar::app
