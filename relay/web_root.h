#pragma once
// The controller web app's files, served read-only from one folder. Only
// plain names below the folder are reachable: no "..", no hidden names, no
// symbolic link that leads outside, and not the app's own tests.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quillmar::relay {

struct StaticFile {
  std::string contentType;
  std::string body;
};

class WebRoot {
 public:
  static constexpr std::size_t fileLimit = 32 * 1024 * 1024;

  static base::Result<WebRoot> open(const std::filesystem::path& dir);

  // The file for a URL path such as "/app.js" or "/icons/a.png" (percent
  // escapes allowed, no query); nullopt if it is not servable.
  std::optional<StaticFile> find(std::string_view urlPath) const;

  // The relative path a URL path stands for, or nullopt if it breaks a rule.
  static std::optional<std::string> relativePath(std::string_view urlPath);

  // Whether path (which must exist) is the folder or lies inside it.
  bool contains(const std::filesystem::path& path) const;
  static std::string_view contentType(std::string_view name);

 private:
  explicit WebRoot(std::filesystem::path root) : root_(std::move(root)) {}
  std::filesystem::path root_;  // canonical
};

}  // namespace quillmar::relay
