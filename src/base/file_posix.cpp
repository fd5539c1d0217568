/*
 * POSIX side of the file layer: File wraps a raw descriptor, and every read, write and sync loop
 * retries on EINTR. errno becomes a generic-category std::error_code. Each successful rename is
 * followed by a sync of the destination's folder, so the new name is on the disk before the call
 * returns.
 */
#include "base/file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quillmar::base {

namespace {
std::error_code lastError() { return {errno, std::generic_category()}; }

// A rename is on the disk once its folder is. Some file systems cannot sync
// a folder at all; the rename still happened, so that is not an error.
void syncFolderOf(const std::filesystem::path& path) {
  const auto folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  // Only EINTR is retried; any other fsync failure is ignored, as the rename already happened.
  while (::fsync(fd) != 0 && errno == EINTR) {
  }
  ::close(fd);
}
}  // namespace

std::filesystem::path pathFromUTF8(std::string_view utf8) { return std::filesystem::path(utf8); }
std::string pathToUTF8(const std::filesystem::path& path) { return path.string(); }

File::Handle File::invalid() { return -1; }

bool File::writeAll(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(handle_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as failure, so the loop cannot spin forever.
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<std::size_t> File::read(std::span<std::uint8_t> out) {
  for (;;) {
    const ssize_t n = ::read(handle_, out.data(), out.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    // 0 here is the end of the file.
    return static_cast<std::size_t>(n);
  }
}

std::optional<std::int64_t> File::regularFileSize() const {
  struct stat st {};
  if (::fstat(handle_, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::int64_t>(st.st_size);
}

bool File::sync() {
  for (;;) {
    if (::fsync(handle_) == 0) return true;
    if (errno != EINTR) return false;
  }
}

bool File::close() {
  if (!isOpen()) return true;
  // The descriptor is gone even when close reports an error; never retry.
  return ::close(std::exchange(handle_, invalid())) == 0;
}

std::expected<File, std::error_code> createExclusive(const std::filesystem::path& path) {
  // O_EXCL fails with EEXIST if anything at all, a symlink included, has the name; the umask can
  // only narrow mode 0600, never widen it.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(lastError());
  return File(fd);
}

std::expected<File, std::error_code> openForReading(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(lastError());
  return File(fd);
}

std::error_code moveWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  // RENAME_NOREPLACE makes the check for a taken name and the move one step.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    // EINVAL or ENOSYS mean the flag or the call is unsupported; any other failure, EEXIST
    // included, goes back to the caller.
    if (errno != EINVAL && errno != ENOSYS) return lastError();
    // A file system without the flag: a hard link refuses a taken name too.
    if (::link(from.c_str(), to.c_str()) != 0) return lastError();
    ::unlink(from.c_str());
  }
  syncFolderOf(to);
  return {};
}

std::error_code moveReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return lastError();
  syncFolderOf(to);
  return {};
}

bool detail::makeOneOwnerOnlyFolder(const std::filesystem::path& folder) {
  // A folder that already exists is accepted as it is; its permissions are not changed here.
  if (::mkdir(folder.c_str(), 0700) == 0) return true;
  std::error_code ec;
  return errno == EEXIST && std::filesystem::is_directory(folder, ec);
}

bool restrictToOwner(const std::filesystem::path& folder) {
  std::error_code ec;
  // The permissions are replaced, not added to, leaving read, write and search for the owner only;
  // nothing inside the folder is touched.
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
  return !ec;
}

}  // namespace quillmar::base
