/*
 * Builds test paths from compile-time macros: either binary path is empty when its macro is
 * undefined, and every data path is joined onto the source directory.
 */
#include "support/paths.h"

namespace quillmar::testing {

std::string relayBinary() {
#ifdef QUILLMAR_RELAY_BINARY
  return QUILLMAR_RELAY_BINARY;
#else
  return {};
#endif
}

std::string hostBinary() {
#ifdef QUILLMAR_HOST_BINARY
  return QUILLMAR_HOST_BINARY;
#else
  return {};
#endif
}

// QUILLMAR_SOURCE_DIR must be a string literal, since it is pasted onto "/" at compile time;
// "tests/x" becomes that directory plus "/tests/x".
std::string sourcePath(std::string_view relative) { return std::string(QUILLMAR_SOURCE_DIR "/").append(relative); }

std::string vectorsFile() { return sourcePath("tests/vectors/protocol.json"); }

}  // namespace quillmar::testing
