#include "relay/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "relay/crypto.h"

namespace quillmar::relay {

namespace {

base::Error ioError(std::string_view what, const std::filesystem::path& path, int err) {
  return base::Error("Cannot " + std::string(what) + " " + path.string() + ": " + std::strerror(err) + ".");
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

base::Result<void> writeAll(int fd, std::string_view content, const std::filesystem::path& path) {
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(ioError("write", path, errno));
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0) return base::fail(ioError("write", path, errno));
  return {};
}

// A fresh temporary file next to path, already holding content.
base::Result<std::filesystem::path> writeTemp(const std::filesystem::path& path, std::string_view content,
                                              mode_t mode) {
  auto temp = path;
  temp += ".tmp-" + newHexID(8);
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (fd.get() < 0) return base::fail(ioError("create", temp, errno));
  // The umask may have taken bits away; never added any.
  base::Result<void> written = ::fchmod(fd.get(), mode) == 0 ? writeAll(fd.get(), content, temp)
                                                              : base::fail(ioError("write", temp, errno));
  if (!written) {
    ::unlink(temp.c_str());
    return base::fail(written.error());
  }
  return temp;
}

void syncDir(const std::filesystem::path& path) {
  auto dir = path.parent_path();
  Fd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());
}

}  // namespace

base::Result<void> ensureDataDir(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  if (errno != EEXIST) return base::fail(ioError("create the folder", dir, errno));
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return base::fail(ioError("open the folder", dir, errno));
  if (!S_ISDIR(st.st_mode)) return base::fail(base::Error(dir.string() + " is not a folder."));
  return {};
}

base::Result<std::string> readFile(const std::filesystem::path& path, std::size_t limit) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return base::fail(ioError("read", path, errno));
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(ioError("read", path, errno));
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > limit)
      return base::fail(base::Error(path.string() + " is too large."));
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

base::Result<void> writeFileAtomic(const std::filesystem::path& path, std::string_view content, mode_t mode) {
  auto temp = writeTemp(path, content, mode);
  if (!temp) return base::fail(temp.error());
  if (::rename(temp->c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp->c_str());
    return base::fail(ioError("replace", path, err));
  }
  syncDir(path);
  return {};
}

base::Result<bool> writeFileOnce(const std::filesystem::path& path, std::string_view content, mode_t mode) {
  auto temp = writeTemp(path, content, mode);
  if (!temp) return base::fail(temp.error());
  // link() refuses an existing name, so two racing writers cannot both win.
  int rc = ::link(temp->c_str(), path.c_str());
  int err = errno;
  ::unlink(temp->c_str());
  if (rc == 0) {
    syncDir(path);
    return true;
  }
  if (err == EEXIST) return false;
  return base::fail(ioError("create", path, err));
}

base::Result<FileLock> FileLock::acquire(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return base::fail(ioError("open", path, errno));
  while (::flock(fd.get(), LOCK_EX) != 0)
    if (errno != EINTR) return base::fail(ioError("lock", path, errno));
  return FileLock(fd.release());
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace quillmar::relay
