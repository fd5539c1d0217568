#pragma once
// Owner-only files in the service's data folder. Rewrites go through a
// temporary file in the same folder and a rename, so a crash never leaves a
// half-written file behind.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace quillmar::relay {

// Creates the folder owner-only if it is missing, and makes an existing one
// owner-only: it holds the service's keys.
base::Result<void> ensureDataDir(const std::filesystem::path& dir);

// The whole file; fails if it is larger than limit.
base::Result<std::string> readFile(const std::filesystem::path& path, std::size_t limit);

// Replaces path with content; the new file has the given mode from the start.
// The content reaches the disk before the rename, and the rename before
// this returns. With QUILLMAR_RELAY_EXIT_AT_WRITE_STEP=N in the environment
// the process ends at step N (1 file made, 2 half written, 3 written,
// 4 flushed, 5 renamed, 6 folder flushed), for the tests of a crash.
base::Result<void> writeFileAtomic(const std::filesystem::path& path, std::string_view content, mode_t mode = 0600);

// Removes what writes of path cut short left (path.tmp-*); how many.
base::Result<std::size_t> removeTemporaries(const std::filesystem::path& path);

// Creates path with content unless it already exists; false if it did.
base::Result<bool> writeFileOnce(const std::filesystem::path& path, std::string_view content, mode_t mode = 0600);

// An exclusive advisory lock on a file, for changes made by more than one
// process (the running service and the operator's commands).
class FileLock {
 public:
  static base::Result<FileLock> acquire(const std::filesystem::path& path);
  FileLock(FileLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FileLock& operator=(FileLock&&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace quillmar::relay
