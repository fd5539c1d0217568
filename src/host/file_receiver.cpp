#include "host/file_receiver.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "base/base64url.h"
#include "base/random.h"
#include "base/utf8.h"

namespace quillmar::host {

nlohmann::ordered_json fileMessage(std::string_view type) { return nlohmann::ordered_json{{"type", type}}; }

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr const char* refusedFile = "Choose a PDF, photo, or video up to 10 MB. The session limit is 50 MB.";

// A new file that nobody else can have opened: exclusive create, owner-only.
int createFresh(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
}

// Sets errno to EEXIST when `to` is taken.
bool moveWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the flag: a hard link refuses a taken name too.
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  ::unlink(from.c_str());
  return true;
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The controller's object, with the types the protocol gives its keys;
// unknown keys are ignored.
std::optional<json> decodeFileMessage(std::string_view text) {
  json m = json::parse(text, nullptr, false);
  if (m.is_discarded() || !m.is_object()) return std::nullopt;
  if (!m.contains("type") || !m["type"].is_string()) return std::nullopt;
  for (const char* key : {"name", "message"}) {
    if (m.contains(key) && !m[key].is_string()) return std::nullopt;
  }
  if (m.contains("size") && !m["size"].is_number_integer()) return std::nullopt;
  if (m.contains("size") && m["size"].is_number_unsigned() &&
      m["size"].get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    return std::nullopt;
  }
  return m;
}

}  // namespace

bool makeOwnerOnlyFolder(const std::filesystem::path& folder) {
  std::error_code ec;
  if (std::filesystem::is_directory(folder, ec)) return true;
  if (folder.has_parent_path() && folder.parent_path() != folder && !makeOwnerOnlyFolder(folder.parent_path())) {
    return false;
  }
  if (::mkdir(folder.c_str(), 0700) == 0) return true;
  return errno == EEXIST && std::filesystem::is_directory(folder, ec);
}

bool safeTransferName(std::string_view name) {
  if (name.empty() || name.size() > 160 || !base::validUTF8(name)) return false;
  auto space = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  if (space(static_cast<unsigned char>(name.front())) || space(static_cast<unsigned char>(name.back()))) return false;
  // Unicode white space beyond ASCII, as UTF-8: U+0085, U+00A0, U+1680,
  // U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
  for (std::string_view blank : {"\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
                                 "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
                                 "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
                                 "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"}) {
    if (name.starts_with(blank) || name.ends_with(blank)) return false;
  }
  for (unsigned char c : name) {
    if (c < 0x20 || std::string_view("\\/:*?\"<>|").find(static_cast<char>(c)) != std::string_view::npos) {
      return false;
    }
  }
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext(name.substr(dot));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const char* allowed : {".pdf", ".png", ".jpg", ".jpeg", ".gif", ".webp", ".heic", ".mp4", ".mov", ".webm"}) {
    if (ext == allowed) return true;
  }
  return false;
}

fileReceiver::fileReceiver(std::filesystem::path folder, Send send, Clock::duration timeout)
    : folder_(std::move(folder)), send_(std::move(send)), timeout_(timeout) {}

fileReceiver::~fileReceiver() { discardIncoming(); }

std::optional<Clock::time_point> fileReceiver::deadline() const {
  if (!incoming_) return std::nullopt;
  return incoming_->deadline;
}

void fileReceiver::discardIncoming() {
  if (!incoming_) return;
  if (incoming_->fd >= 0) ::close(incoming_->fd);
  std::error_code ec;
  std::filesystem::remove(incoming_->temp, ec);
  incoming_.reset();
}

void fileReceiver::fail(const std::string& message) {
  discardIncoming();
  auto m = fileMessage("file_error");
  m["message"] = message;
  send_(m);
}

void fileReceiver::receive(const rtc::Message& m) {
  if (m.binary) {
    if (!incoming_) return;
    append(m.data);
    return;
  }
  if (m.data.size() > maxFileTextBytes) {
    fail("Invalid file transfer.");
    return;
  }
  auto decoded = decodeFileMessage(m.data);
  if (!decoded) {
    fail("Invalid file transfer.");
    return;
  }
  const std::string type = (*decoded)["type"];
  if (type == "file_start") {
    start(*decoded);
  } else if (type == "file_cancel") {
    discardIncoming();
  } else if (type == "file_end") {
    finish();
  }
}

void fileReceiver::start(const json& m) {
  if (incoming_) {
    fail("Finish the current transfer first.");
    return;
  }
  const std::string name = m.value("name", "");
  const std::int64_t size = m.value("size", std::int64_t{0});
  if (!safeTransferName(name) || size < 1 || size > maxTransferFileBytes ||
      received_ + size > maxReceivedSessionBytes) {
    fail(refusedFile);
    return;
  }
  if (!makeOwnerOnlyFolder(folder_)) {
    fail("The PC could not create its received files folder.");
    return;
  }
  std::filesystem::path temp;
  int fd = -1;
  // A name already taken (however unlikely) just means another draw.
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    temp = folder_ / ("incoming-" + base::base64urlEncode(base::randomBytes(12)));
    fd = createFresh(temp);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    fail("The PC could not receive this file.");
    return;
  }
  incoming_ = receivingFile{fd, temp, name, size, Clock::now() + timeout_};
  received_ += size;
}

void fileReceiver::append(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > fileChunkBytes || static_cast<std::int64_t>(bytes.size()) > incoming_->remaining) {
    fail("The incoming file exceeded its declared size.");
    return;
  }
  if (!writeAll(incoming_->fd, bytes)) {
    fail("The PC could not save the incoming file.");
    return;
  }
  incoming_->remaining -= static_cast<std::int64_t>(bytes.size());
}

void fileReceiver::finish() {
  if (!incoming_ || incoming_->remaining != 0) {
    fail("The transfer ended before the whole file arrived.");
    return;
  }
  const bool closed = ::close(std::exchange(incoming_->fd, -1)) == 0;
  // The final name never replaces a file that is already there: a name
  // taken in the meantime costs another prefix, not someone's file.
  for (int attempt = 0; closed && attempt < 8; ++attempt) {
    const auto prefix = base::base64urlEncode(base::randomBytes(16)).substr(0, 8);
    const auto final = folder_ / (prefix + "-" + incoming_->name);
    if (moveWithoutReplacing(incoming_->temp, final)) {
      auto m = fileMessage("file_saved");
      m["name"] = incoming_->name;
      incoming_.reset();
      send_(m);
      return;
    }
    if (errno != EEXIST) break;
  }
  fail("The PC could not finish saving the file.");
}

}  // namespace quillmar::host
