#include "base/file.h"

namespace quillmar::base {

bool makeOwnerOnlyFolder(const std::filesystem::path& folder) {
  std::error_code ec;
  if (std::filesystem::is_directory(folder, ec)) return true;
  if (folder.has_parent_path() && folder.parent_path() != folder && !makeOwnerOnlyFolder(folder.parent_path())) {
    return false;
  }
  return detail::makeOneOwnerOnlyFolder(folder);
}

}  // namespace quillmar::base
