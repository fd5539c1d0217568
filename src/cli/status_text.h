#pragma once
// What the terminal shows for a Status: the same words as the desktop window.

#include <chrono>
#include <string>

#include "host/service.h"

namespace quillmar::cli {

// "Allow “NAME” to see your screen and control your mouse and keyboard?"
std::string requestQuestion(const host::Status& s);

// The window's status line.
std::string statusLine(const host::Status& s);

// "Private code expires in 4:05", or empty once it has run out.
std::string expiryNote(const host::Status& s, std::chrono::system_clock::time_point now);

}  // namespace quillmar::cli
