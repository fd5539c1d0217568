/*
 * Reads and writes files in the data folder through POSIX calls. writeFileAtomic and writeFileOnce
 * both start with writeTemp, which creates a uniquely named sibling, sets its mode, writes it and
 * syncs it. writeFileAtomic then renames the sibling over the target, while writeFileOnce
 * hard-links it to a name that must not yet exist; both then sync the folder. removeTemporaries
 * clears siblings left by interrupted writes, and FileLock serialises processes with flock.
 * stepDone calls mark each stage so tests can end the process there.
 */
#include "relay/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "relay/crypto.h"

namespace quillmar::relay {

namespace {

// For example "Cannot read data/x.pem: No such file or directory.".
base::Error ioError(std::string_view what, const std::filesystem::path& path, int err) {
  return base::Error("Cannot " + std::string(what) + " " + path.string() + ": " + std::strerror(err) + ".");
}

// Closes the descriptor on scope exit unless release has handed it on.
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

// The step a test asked the process to end at, or 0.
int exitStep() {
  // The variable is read once and cached; a missing or non-numeric value gives 0, which matches no
  // step.
  static const int step = [] {
    const char* v = std::getenv("QUILLMAR_RELAY_EXIT_AT_WRITE_STEP");
    return v ? std::atoi(v) : 0;
  }();
  return step;
}

void stepDone(int step) {
  if (exitStep() == step) ::_exit(70);
}

base::Result<void> writeChunk(int fd, std::string_view content, const std::filesystem::path& path) {
  while (!content.empty()) {
    // Short writes advance through the content and EINTR retries, so the loop ends only when every
    // byte is written or a real error occurs.
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(ioError("write", path, errno));
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

base::Result<void> writeAll(int fd, std::string_view content, const std::filesystem::path& path) {
  // The content is split so step 2 falls with the file half written: 10 bytes go as 5 then 5, and
  // empty content writes nothing twice.
  const auto half = content.size() / 2;
  if (auto r = writeChunk(fd, content.substr(0, half), path); !r) return r;
  stepDone(2);
  if (auto r = writeChunk(fd, content.substr(half), path); !r) return r;
  stepDone(3);
  // On disk before any rename can make it the file.
  if (::fsync(fd) != 0) return base::fail(ioError("write", path, errno));
  stepDone(4);
  return {};
}

// A fresh temporary file next to path, already holding content.
base::Result<std::filesystem::path> writeTemp(const std::filesystem::path& path, std::string_view content,
                                              mode_t mode) {
  auto temp = path;
  // 8 random bytes give 16 hex characters after ".tmp-", the prefix removeTemporaries looks for.
  // O_EXCL and O_NOFOLLOW refuse an existing name or a symbolic link.
  temp += ".tmp-" + newHexID(8);
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (fd.get() < 0) return base::fail(ioError("create", temp, errno));
  stepDone(1);
  // The umask may have taken bits away; never added any.
  base::Result<void> written = ::fchmod(fd.get(), mode) == 0 ? writeAll(fd.get(), content, temp)
                                                              : base::fail(ioError("write", temp, errno));
  // A failed write removes the temporary, so only a crash leaves one behind.
  if (!written) {
    ::unlink(temp.c_str());
    return base::fail(written.error());
  }
  return temp;
}

// Makes a rename in the folder of path last through a crash.
base::Result<void> syncDir(const std::filesystem::path& path) {
  auto dir = path.parent_path();
  // A bare file name lives in the current folder.
  if (dir.empty()) dir = ".";
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0 || ::fsync(fd.get()) != 0) return base::fail(ioError("write", path, errno));
  return {};
}

}  // namespace

base::Result<void> ensureDataDir(const std::filesystem::path& dir) {
  // mkdir's mode passes through the umask, which can only narrow 0700.
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  if (errno != EEXIST) return base::fail(ioError("create the folder", dir, errno));
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return base::fail(ioError("open the folder", dir, errno));
  if (!S_ISDIR(st.st_mode)) return base::fail(base::Error(dir.string() + " is not a folder."));
  // One made by hand or by an older version may let others in.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), st.st_mode & 0700) != 0)
    return base::fail(ioError("make owner-only the folder", dir, errno));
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
    // Checked before appending: a file of exactly limit bytes is read, and one byte more fails.
    if (out.size() + static_cast<std::size_t>(n) > limit)
      return base::fail(base::Error(path.string() + " is too large."));
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

base::Result<void> writeFileAtomic(const std::filesystem::path& path, std::string_view content, mode_t mode) {
  auto temp = writeTemp(path, content, mode);
  if (!temp) return base::fail(temp.error());
  // rename replaces the target in one step; errno is saved before unlink can overwrite it.
  if (::rename(temp->c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp->c_str());
    return base::fail(ioError("replace", path, err));
  }
  stepDone(5);
  // By this point the rename has happened, so a failed folder sync reports an error even though
  // the new content is in place.
  auto synced = syncDir(path);
  stepDone(6);
  return synced;
}

base::Result<std::size_t> removeTemporaries(const std::filesystem::path& path) {
  const std::string prefix = path.filename().string() + ".tmp-";
  auto dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::error_code ec;
  std::size_t removed = 0;
  // Iteration stops at the first error, which is reported after the loop. A name that vanished
  // before unlink (ENOENT) still counts as removed.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    if (::unlink(it->path().c_str()) != 0 && errno != ENOENT) return base::fail(ioError("remove", it->path(), errno));
    ++removed;
  }
  if (ec) return base::fail(ioError("read the folder", dir, ec.value()));
  // The folder is synced only when an entry was removed.
  if (removed > 0) {
    if (auto r = syncDir(path); !r) return base::fail(r.error());
  }
  return removed;
}

base::Result<bool> writeFileOnce(const std::filesystem::path& path, std::string_view content, mode_t mode) {
  auto temp = writeTemp(path, content, mode);
  if (!temp) return base::fail(temp.error());
  // link() refuses an existing name, so two racing writers cannot both win.
  int rc = ::link(temp->c_str(), path.c_str());
  // errno is captured before unlink. The temporary name is dropped either way; on success the
  // content stays reachable through path.
  int err = errno;
  ::unlink(temp->c_str());
  if (rc == 0) {
    if (auto r = syncDir(path); !r) return base::fail(r.error());
    return true;
  }
  if (err == EEXIST) return false;
  return base::fail(ioError("create", path, err));
}

base::Result<FileLock> FileLock::acquire(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return base::fail(ioError("open", path, errno));
  // Blocks until the lock is free, retrying when a signal interrupts the wait.
  while (::flock(fd.get(), LOCK_EX) != 0)
    if (errno != EINTR) return base::fail(ioError("lock", path, errno));
  // release keeps Fd from closing the descriptor, which FileLock now owns.
  return FileLock(fd.release());
}

// Closing the descriptor also releases the flock.
FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace quillmar::relay
