/*
 * Starts the encoder with CreateProcessW, with no window, the program's folder as working
 * directory, and the NUL device as its standard streams and only inherited handle. The command
 * line is built argument by argument by appendQuoted. Impl keeps the process handle until
 * destruction. wait() marks the process waited; otherwise the destructor terminates it and waits
 * before closing the handle.
 */
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <filesystem>
#include <memory>

#include "base/file.h"
#include "base/utf16.h"
#include "video/process.h"

namespace quillmar::video {

namespace {

// One argument as the C runtime's command-line parser reads it back: quoted
// when it has blanks or quotes, with backslashes doubled only before a quote.
void appendQuoted(std::wstring& line, const std::wstring& arg) {
  if (!line.empty()) line.push_back(L' ');
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line.push_back(L'"');
  for (std::size_t i = 0;; ++i) {
    std::size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++backslashes;
      ++i;
    }
    if (i == arg.size()) {
      line.append(backslashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    line.push_back(arg[i]);
  }
  line.push_back(L'"');
}

std::string systemMessage(DWORD code) { return "error " + std::to_string(code); }

class Handle {
 public:
  // CreateFileW returns INVALID_HANDLE_VALUE on failure; storing it as null lets get() serve as
  // the single failure test.
  explicit Handle(HANDLE h = nullptr) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~Handle() {
    if (h_) CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

}  // namespace

struct ChildProcess::Impl {
  HANDLE process = nullptr;  // kept open until the object goes, so kill() never hits another process
  bool waited = false;
};

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ChildProcess::~ChildProcess() {
  if (!impl_->waited) {
    TerminateProcess(impl_->process, 1);
    WaitForSingleObject(impl_->process, INFINITE);
  }
  CloseHandle(impl_->process);
}

base::Result<std::shared_ptr<ChildProcess>> ChildProcess::start(const std::string& program,
                                                                const std::vector<std::string>& args) {
  const std::filesystem::path path = base::pathFromUTF8(program);
  const std::wstring application = path.wstring();
  const std::wstring folder = path.parent_path().wstring();
  std::wstring line;
  appendQuoted(line, application);
  for (const auto& a : args) appendQuoted(line, base::widen(a));

  // The null device as standard input, output and error, and the only
  // handle the child inherits: the socket and whatever else the host has
  // open stay ours.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle nul(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                         OPEN_EXISTING, 0, nullptr));
  if (!nul.get()) return base::fail("ffmpeg could not be started: null device: " + systemMessage(GetLastError()));

  SIZE_T listSize = 0;
  // This first call only reports the size the list needs. The second call builds the list in a
  // buffer of that size.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &listSize);
  auto listBuffer = std::make_unique<unsigned char[]>(listSize);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listBuffer.get());
  if (!InitializeProcThreadAttributeList(list, 1, 0, &listSize)) {
    return base::fail("ffmpeg could not be started: " + systemMessage(GetLastError()));
  }
  HANDLE inherited[] = {nul.get()};
  // bInheritHandles must be TRUE for the standard handles to reach the child; this list narrows
  // inheritance to the NUL handle alone. If updating the list fails, CreateProcessW is never
  // called.
  const bool listed = UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited,
                                                nullptr, nullptr);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = nul.get();
  si.StartupInfo.hStdOutput = nul.get();
  si.StartupInfo.hStdError = nul.get();
  si.lpAttributeList = list;
  PROCESS_INFORMATION pi{};
  const BOOL ok = listed && CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, TRUE,
                                           CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                                           folder.empty() ? nullptr : folder.c_str(), &si.StartupInfo, &pi);
  // Read before DeleteProcThreadAttributeList, which could otherwise overwrite the last error.
  const DWORD error = GetLastError();
  DeleteProcThreadAttributeList(list);
  if (!ok) return base::fail("ffmpeg could not be started: " + systemMessage(error));
  // Only the process handle is kept; the thread handle is closed at once.
  CloseHandle(pi.hThread);
  auto impl = std::make_unique<Impl>();
  impl->process = pi.hProcess;
  return std::shared_ptr<ChildProcess>(new ChildProcess(std::move(impl)));
}

// The handle stays open until destruction, so this reaches only the process started here; the
// result is ignored, including after the process has exited.
void ChildProcess::kill() { TerminateProcess(impl_->process, 1); }

// Sets waited before reading the exit code, so the destructor no longer terminates the process.
// Any nonzero code becomes an error, including the 1 that kill() and the destructor pass to
// TerminateProcess.
base::Result<void> ChildProcess::wait() {
  WaitForSingleObject(impl_->process, INFINITE);
  impl_->waited = true;
  DWORD code = 0;
  if (!GetExitCodeProcess(impl_->process, &code)) return base::fail("ffmpeg exit status unknown");
  if (code == 0) return {};
  return base::fail("ffmpeg exited with status " + std::to_string(code));
}

}  // namespace quillmar::video
