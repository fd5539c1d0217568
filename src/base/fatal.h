#pragma once
// Programming errors (a broken invariant the caller could have avoided) end the
// process with a clear line on stderr instead of limping on.

#include <string_view>

namespace quillmar::base {

[[noreturn]] void fatal(std::string_view message);

}  // namespace quillmar::base
