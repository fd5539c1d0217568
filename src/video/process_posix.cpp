#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "video/process.h"

extern char** environ;

namespace quillmar::video {

struct ChildProcess::Impl {
  pid_t pid = -1;
  std::mutex mu;
  bool reaped = false;  // guarded by mu; after it the pid may belong to another process
};

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ChildProcess::~ChildProcess() {
  // Never left behind, not even by a caller that forgot to wait.
  if (!impl_->reaped) {
    ::kill(impl_->pid, SIGKILL);
    int status = 0;
    while (waitpid(impl_->pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

base::Result<std::shared_ptr<ChildProcess>> ChildProcess::start(const std::string& program,
                                                                const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const std::string folder = std::filesystem::path(program).parent_path().string();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());

  // A process group of its own keeps the terminal's Ctrl-C away from FFmpeg:
  // the host decides when the encoder ends. Signals we block or ignore are
  // not FFmpeg's business either.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  auto impl = std::make_unique<Impl>();
  const int rc = posix_spawn(&impl->pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return base::fail("ffmpeg could not be started: " + std::string(std::strerror(rc)));
  return std::shared_ptr<ChildProcess>(new ChildProcess(std::move(impl)));
}

void ChildProcess::kill() {
  std::lock_guard lock(impl_->mu);
  if (!impl_->reaped) ::kill(impl_->pid, SIGKILL);
}

base::Result<void> ChildProcess::wait() {
  // Wait without reaping first, so kill() can never hit a reused pid.
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(impl_->pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  int status = 0;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->reaped) return base::fail("ffmpeg already waited for");
    while (waitpid(impl_->pid, &status, 0) < 0 && errno == EINTR) {
    }
    impl_->reaped = true;
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return base::fail("ffmpeg exited with status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) return base::fail("ffmpeg was ended by signal " + std::to_string(WTERMSIG(status)));
  return base::fail("ffmpeg ended abnormally");
}

}  // namespace quillmar::video
