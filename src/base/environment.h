#pragma once
// Environment variables as UTF-8 text.

#include <string>

namespace quillmar::base {

// The variable's value; empty when it is unset or empty.
std::string environmentVariable(const char* name);

}  // namespace quillmar::base
