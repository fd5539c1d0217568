/*
 * Portable file helpers built on the per-system pieces: folder creation walks up to the first
 * existing ancestor, then creates each missing level going back down, and leftover cleanup scans
 * one folder.
 */
#include "base/file.h"

namespace quillmar::base {

bool makeOwnerOnlyFolder(const std::filesystem::path& folder) {
  std::error_code ec;
  if (std::filesystem::is_directory(folder, ec)) return true;
  // Recursion stops at a root, whose parent_path() equals itself, or at a name with no parent
  // part.
  if (folder.has_parent_path() && folder.parent_path() != folder && !makeOwnerOnlyFolder(folder.parent_path())) {
    return false;
  }
  return detail::makeOneOwnerOnlyFolder(folder);
}

void removeLeftovers(const std::filesystem::path& folder, std::string_view prefix) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const auto name = pathToUTF8(it->path().filename());
    std::error_code kind;
    if (name.starts_with(prefix) && it->is_regular_file(kind)) {
      std::error_code ignored;
      std::filesystem::remove(it->path(), ignored);
    }
  }
}

}  // namespace quillmar::base
