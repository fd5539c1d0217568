#pragma once
// The few file operations that differ between POSIX and Windows: exclusive
// owner-only creation, a rename that never replaces, owner-only folders, and
// UTF-8 text turned into the system's own path encoding.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace quillmar::base {

// Text in the product is UTF-8; Windows takes UTF-16 at its API, and a
// std::string handed to std::filesystem::path there would be read in the
// local code page.
std::filesystem::path pathFromUTF8(std::string_view utf8);
std::string pathToUTF8(const std::filesystem::path& path);

// One open file, closed when the object goes.
class File {
 public:
#ifdef _WIN32
  using Handle = void*;
#else
  using Handle = int;
#endif

  File() = default;
  explicit File(Handle h) : handle_(h) {}
  File(File&& other) noexcept : handle_(std::exchange(other.handle_, invalid())) {}
  File& operator=(File&& other) noexcept {
    if (this != &other) {
      (void)close();
      handle_ = std::exchange(other.handle_, invalid());
    }
    return *this;
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { (void)close(); }

  bool isOpen() const { return handle_ != invalid(); }
  // Every byte or false.
  bool writeAll(std::span<const std::uint8_t> bytes);
  bool writeAll(std::string_view bytes) {
    return writeAll(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }
  // Up to out.size() bytes; 0 at the end, nullopt on an error.
  std::optional<std::size_t> read(std::span<std::uint8_t> out);
  // The size of a regular file; nullopt for anything else.
  std::optional<std::int64_t> regularFileSize() const;
  // Puts what was written on the disk before anything refers to it by its
  // final name; false when the system could not.
  bool sync();
  // Closes now; false when the system reports the data may not have been kept.
  bool close();

 private:
  static Handle invalid();
  Handle handle_ = invalid();
};

// A new file that nobody else can have opened: created only if the name is
// free (std::errc::file_exists otherwise), readable and writable by its owner
// alone.
std::expected<File, std::error_code> createExclusive(const std::filesystem::path& path);
std::expected<File, std::error_code> openForReading(const std::filesystem::path& path);

// Moves a file within one folder unless `to` is taken (std::errc::file_exists).
// The new name is on the disk when this returns, so sync the file first and a
// crash leaves either nothing or the whole file under it.
std::error_code moveWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to);
// The same, replacing whatever `to` was.
std::error_code moveReplacing(const std::filesystem::path& from, const std::filesystem::path& to);

// Deletes the files in folder whose names start with prefix: the temporary
// files of writes that a crash cut short. Quiet about anything it cannot
// delete.
void removeLeftovers(const std::filesystem::path& folder, std::string_view prefix);

// Makes the folder and any missing parents, each new one owner-only from the
// start; true when it exists as a folder.
bool makeOwnerOnlyFolder(const std::filesystem::path& folder);

// Takes away everyone's access to an existing folder but its owner's.
bool restrictToOwner(const std::filesystem::path& folder);

namespace detail {
// One owner-only folder whose parent exists; true when it is there as a
// folder afterwards. Each operating system's own.
bool makeOneOwnerOnlyFolder(const std::filesystem::path& folder);
}  // namespace detail

}  // namespace quillmar::base
