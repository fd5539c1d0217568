/*
 * Windows side of the file layer: paths go to the wide-character API, and errors are mapped so
 * callers see std::errc::file_exists and no_such_file_or_directory as on POSIX. Every owner-only
 * object gets a fresh OwnerOnly descriptor, built from the user in the process token. Moves use
 * MOVEFILE_WRITE_THROUGH where POSIX syncs the folder. Reads and writes cap each request so its
 * size fits a DWORD.
 */
#include "base/file.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <memory>

#include "base/utf16.h"

namespace quillmar::base {

namespace {

std::error_code lastError() {
  const DWORD code = GetLastError();
  // The caller tells a taken name from every other failure.
  if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) return std::make_error_code(std::errc::file_exists);
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
    return std::make_error_code(std::errc::no_such_file_or_directory);
  return {static_cast<int>(code), std::system_category()};
}

struct LocalFreer {
  // Frees what the SID and descriptor conversion functions allocate.
  void operator()(void* p) const { LocalFree(p); }
};

// A security descriptor that gives the current user, and nobody else, full
// control; folders pass it on to what is created inside them.
class OwnerOnly {
 public:
  OwnerOnly() {
    HANDLE token = nullptr;
    // On any failure the constructor returns with descriptor_ empty, which attributes() and dacl()
    // report as nullptr.
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
    DWORD size = 0;
    // This first call only learns the buffer size and is expected to fail.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    auto buffer = std::make_unique<unsigned char[]>(size);
    const bool ok = size > 0 && GetTokenInformation(token, TokenUser, buffer.get(), size, &size);
    CloseHandle(token);
    if (!ok) return;
    LPWSTR sid = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.get())->User.Sid, &sid)) return;
    // Frees the SID text on every return path below, after sddl has copied it.
    std::unique_ptr<wchar_t, LocalFreer> sidText(sid);
    // P: protected, nothing inherited from above; OICI: passed to files and folders below.
    const std::wstring sddl = L"D:P(A;OICI;FA;;;" + std::wstring(sid) + L")";
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) return;
    descriptor_.reset(sd);
    attributes_.nLength = sizeof(attributes_);
    // attributes_ points into descriptor_, so it is only valid while this object lives; each
    // caller keeps its OwnerOnly on the stack across the call that uses it.
    attributes_.lpSecurityDescriptor = sd;
    attributes_.bInheritHandle = FALSE;
  }
  // nullptr when the descriptor could not be made: callers then refuse to
  // create anything rather than fall back to the inherited permissions.
  SECURITY_ATTRIBUTES* attributes() { return descriptor_ ? &attributes_ : nullptr; }
  PACL dacl() {
    BOOL present = FALSE, defaulted = FALSE;
    PACL acl = nullptr;
    // The returned list also lives inside descriptor_ and goes with it.
    if (!descriptor_ || !GetSecurityDescriptorDacl(descriptor_.get(), &present, &acl, &defaulted) || !present) {
      return nullptr;
    }
    return acl;
  }

 private:
  std::unique_ptr<void, LocalFreer> descriptor_;
  SECURITY_ATTRIBUTES attributes_{};
};

}  // namespace

std::filesystem::path pathFromUTF8(std::string_view utf8) { return std::filesystem::path(widen(utf8)); }
std::string pathToUTF8(const std::filesystem::path& path) { return narrow(path.native()); }

File::Handle File::invalid() { return INVALID_HANDLE_VALUE; }

bool File::writeAll(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    // Caps each write at 1 GiB (1u << 30) so the count fits a DWORD; e.g. a 3 GiB span goes out in
    // three writes.
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD wrote = 0;
    // A write that moves no bytes counts as failure, so the loop cannot spin.
    if (!WriteFile(handle_, bytes.data(), want, &wrote, nullptr) || wrote == 0) return false;
    bytes = bytes.subspan(wrote);
  }
  return true;
}

std::optional<std::size_t> File::read(std::span<std::uint8_t> out) {
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(out.size(), 1u << 30));
  DWORD got = 0;
  if (!ReadFile(handle_, out.data(), want, &got, nullptr)) return std::nullopt;
  // A successful read of 0 bytes is the end of the file.
  return got;
}

std::optional<std::int64_t> File::regularFileSize() const {
  // Pipes, consoles and other non-disk handles give nullopt, as do folders below.
  if (GetFileType(handle_) != FILE_TYPE_DISK) return std::nullopt;
  FILE_STANDARD_INFO info{};
  if (!GetFileInformationByHandleEx(handle_, FileStandardInfo, &info, sizeof(info)) || info.Directory) {
    return std::nullopt;
  }
  return info.EndOfFile.QuadPart;
}

bool File::sync() { return FlushFileBuffers(handle_) != 0; }

bool File::close() {
  if (!isOpen()) return true;
  return CloseHandle(std::exchange(handle_, invalid())) != 0;
}

std::expected<File, std::error_code> createExclusive(const std::filesystem::path& path) {
  OwnerOnly owner;
  // Refuses to create the file with inherited permissions when the descriptor could not be built.
  if (!owner.attributes()) return std::unexpected(lastError());
  // Share mode 0 keeps anyone else from opening the file while this handle is open; CREATE_NEW
  // fails if the name is taken.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, owner.attributes(), CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(lastError());
  return File(h);
}

std::expected<File, std::error_code> openForReading(const std::filesystem::path& path) {
  // Other readers and writers may keep the file open at the same time.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(lastError());
  return File(h);
}

std::error_code moveWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Without MOVEFILE_REPLACE_EXISTING a taken name fails.
  if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return {};
  return lastError();
}

std::error_code moveReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Write-through makes the call return only once the move is flushed, in place of the folder sync
  // used on POSIX.
  if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return {};
  return lastError();
}

bool detail::makeOneOwnerOnlyFolder(const std::filesystem::path& folder) {
  OwnerOnly owner;
  if (!owner.attributes()) return false;
  // A folder that already exists is accepted without changing its permissions.
  if (CreateDirectoryW(folder.c_str(), owner.attributes())) return true;
  std::error_code ec;
  return GetLastError() == ERROR_ALREADY_EXISTS && std::filesystem::is_directory(folder, ec);
}

bool restrictToOwner(const std::filesystem::path& folder) {
  OwnerOnly owner;
  PACL dacl = owner.dacl();
  if (!dacl) return false;
  // Protected: nothing inherited from the parent stays; the owner's entry
  // passes down to everything inside.
  std::wstring name = folder.native();
  // The path is copied into name because this call takes a non-const string.
  return SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                               DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                               dacl, nullptr) == ERROR_SUCCESS;
}

}  // namespace quillmar::base
