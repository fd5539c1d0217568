#pragma once
// One field of /proc/PID/status, in kB ("VmRSS", "VmHWM"); -1 when absent.

#include <sys/types.h>

#include <fstream>
#include <string>

namespace quillmar::bench {

inline long procStatusKB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

}  // namespace quillmar::bench
