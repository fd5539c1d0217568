// The files channel's messages come from the controller. The input is a
// sequence of messages, one per line; a line "#B<n>" stands for a binary
// chunk of n bytes. Besides crashes and sanitizer findings: every reply is a
// "file_saved" or one of the known "file_error" texts, the session total
// never passes its limit, and once the receiver is gone only finished files
// with their prefixed names are left in the folder.

#include <stdlib.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "host/file_receiver.h"
#include "require.h"

namespace {

using namespace quillmar::host;
using quillmar::fuzzing::require;

const std::filesystem::path& folder() {
  static const std::filesystem::path dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "quillmar-files-fuzz-XXXXXX").string();
    require(::mkdtemp(pattern.data()) != nullptr, "temporary folder");
    return std::filesystem::path(pattern) / "Received files";
  }();
  return dir;
}

const std::set<std::string> errors = {
    "Invalid file transfer.",
    "Finish the current transfer first.",
    "Choose a PDF, photo, or video up to 10 MB. The session limit is 50 MB.",
    "The PC could not create its received files folder.",
    "The PC could not receive this file.",
    "The transfer ended before the whole file arrived.",
    "The PC could not finish saving the file.",
    "The incoming file exceeded its declared size.",
    "The PC could not save the incoming file.",
    "The transfer timed out.",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  {
    fileReceiver receiver(folder(), [](const nlohmann::ordered_json& m) {
      require(m.is_object() && m.contains("type"), "reply has a type");
      const std::string type = m["type"];
      if (type == "file_error") {
        require(m.size() == 2 && errors.count(m.value("message", "")) == 1, "known error text");
      } else {
        require(type == "file_saved" && m.size() == 2 && safeTransferName(m.value("name", "")), "saved a safe name");
      }
    });
    while (!in.empty()) {
      const auto nl = in.find('\n');
      const auto line = in.substr(0, nl);
      in.remove_prefix(nl == std::string_view::npos ? in.size() : nl + 1);
      std::size_t n = 0;
      if (line.starts_with("#B") &&
          std::from_chars(line.data() + 2, line.data() + line.size(), n).ec == std::errc() && n <= 20000) {
        receiver.receive({true, std::string(n, 'q')});
      } else if (line == "#T") {
        receiver.expire();
      } else {
        receiver.receive({false, std::string(line)});
      }
      require(receiver.received() <= maxReceivedSessionBytes, "session total within its limit");
    }
  }
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder(), ec)) {
    const std::string name = e.path().filename();
    require(name.size() > 9 && name[8] == '-' && safeTransferName(name.substr(9)), "only finished files remain");
    std::filesystem::remove(e.path(), ec);
  }
  return 0;
}
