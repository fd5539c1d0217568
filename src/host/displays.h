#pragma once
// The monitor list as one session's controller sees it.

#include <vector>

#include "host/desktop.h"
#include "host/session.h"

namespace quillmar::host {

// Gives each monitor its session id (a handle keeps its id while it stays in
// every list), strips native handles and replaces the session's displayIDs.
// The caller holds the session's write lock.
std::vector<Display> replaceDisplays(session& s, const std::vector<Display>& displays);

}  // namespace quillmar::host
