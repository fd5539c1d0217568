#pragma once
// The product's version, as the controller, the connection service and the
// self-test report see it.

#define QUILLMAR_VERSION "1.9.0-beta.19"

namespace quillmar::host {

inline constexpr const char* productVersion = QUILLMAR_VERSION;

}  // namespace quillmar::host
