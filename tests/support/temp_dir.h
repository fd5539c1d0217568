/*
 * Creates a uniquely named folder under the system temp directory and deletes it with all its
 * contents when the object goes away.
 */
#pragma once
// A fresh folder for one test, removed with everything in it afterwards.

#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace quillmar::testing {

class TempDir {
 public:
  TempDir() {
    std::random_device random;
    // Up to eight random names are tried; create_directory fails on a name that already exists, so
    // each folder is new.
    for (int attempt = 0; attempt < 8 && path_.empty(); ++attempt) {
      auto candidate = std::filesystem::temp_directory_path() / ("quillmar-" + std::to_string(random()));
      std::error_code ec;
      if (std::filesystem::create_directory(candidate, ec)) path_ = candidate;
    }
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload makes a failed removal silent, so the destructor never throws.
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace quillmar::testing
