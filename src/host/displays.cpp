#include "host/displays.h"

#include "protocol/identifiers.h"

namespace quillmar::host {

std::vector<Display> replaceDisplays(session& s, const std::vector<Display>& displays) {
  std::map<uintptr_t, std::string> ids;
  std::vector<Display> out;
  out.reserve(displays.size());
  for (const auto& d : displays) {
    Display copy = d;
    copy.ID.clear();
    copy.NativeHandle = 0;
    if (d.NativeHandle != 0) {
      if (ids.contains(d.NativeHandle)) continue;
      auto old = s.displayIDs.find(d.NativeHandle);
      copy.ID = old != s.displayIDs.end() ? old->second : protocol::token();
      ids.emplace(d.NativeHandle, copy.ID);
    }
    out.push_back(std::move(copy));
  }
  s.displayIDs = std::move(ids);
  return out;
}

}  // namespace quillmar::host
