#pragma once
// Where the tests find the built programs and the checked-in test data. Only
// paths.cpp holds these absolute paths, so no other test object depends on
// where the checkout lives and a second checkout reuses them from the cache.

#include <string>
#include <string_view>

namespace quillmar::testing {

std::string relayBinary();
std::string hostBinary();  // empty where quillmar-host is not built
std::string sourcePath(std::string_view relative);  // below the checkout
std::string vectorsFile();                          // the shared wire-format vectors

}  // namespace quillmar::testing
