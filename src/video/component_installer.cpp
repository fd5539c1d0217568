/*
 * Downloads the video component archive through a DownloadClient, hashing it with SHA-256 as it is
 * written into a randomly named working folder, and refuses it unless the digest matches and the
 * body stays within componentArchiveLimit. Only then does libzip open it. The three entries in
 * wantedFiles are looked up below componentArchiveFolder, checked to be plain, non-empty files
 * within componentFileLimit, and extracted by extractVideoFile into a "ready" folder. A single
 * move of that folder onto the target is the last step, and WorkingFolder's destructor removes
 * whatever is left on every return path.
 */
#include "video/component_installer.h"

#include <openssl/evp.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "base/base64url.h"
#include "base/environment.h"
#include "base/file.h"
#include "base/random.h"
#include "video/encoder_path.h"

#ifdef _WIN32
#include "base/utf16.h"
#endif

namespace quillmar::video {

namespace {

namespace fs = std::filesystem;

// Maps an entry name below componentArchiveFolder to the name it gets in the installed folder; the
// order of wantedFiles is also the order of the taken flags in installVideoComponent.
struct WantedFile {
  std::string_view inArchive;  // below componentArchiveFolder
  std::string_view installed;
};
constexpr std::array<WantedFile, 3> wantedFiles{{
    {"bin/ffmpeg.exe", "ffmpeg.exe"},
    {"LICENSE", "LICENSE"},
    {"README.txt", "README.txt"},
}};

constexpr std::size_t copyBuffer = 64 * 1024;

base::Error systemError(std::string_view what, std::error_code ec) {
  return base::Error(std::string(what) + ": " + ec.message());
}

base::Error zipError(std::string_view what, zip_error_t* error) {
  return base::Error(std::string(what) + ": " + zip_error_strerror(error));
}


// Everything of one installation that is not the component itself goes,
// on every way out.
class WorkingFolder {
 public:
  explicit WorkingFolder(fs::path path) : path_(std::move(path)) {}
  // Removal errors are ignored because a destructor cannot report them. In installVideoComponent
  // the archive file and the open archive are declared after the WorkingFolder, so they are
  // destroyed first and their files are closed before the folder is removed.
  ~WorkingFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  WorkingFolder(const WorkingFolder&) = delete;
  WorkingFolder& operator=(const WorkingFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1;
  }
  void update(std::span<const std::uint8_t> bytes) {
    ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) == 1;
  }
  // Lower-case hexadecimal; empty when the digest could not be made, which
  // then matches nothing.
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), digest, &size) != 1) return {};
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    // Two digits per byte, high nibble first, so a 32-byte SHA-256 digest gives 64 characters; a
    // byte 0xa3 becomes "a3".
    for (unsigned int i = 0; i < size; ++i) {
      text += digits[digest[i] >> 4];
      text += digits[digest[i] & 15];
    }
    return text;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx_;
  bool ok_ = false;
};

// Only lower-case digits pass because hex() emits lower case and is compared exactly, so an
// upper-case spelling of the right digest could never match.
bool isDigest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// A plain file by the attributes its archiver stored; an archiver that
// states no file type stores plain files.
bool isRegularFile(zip_t* archive, zip_uint64_t index, std::string_view name) {
  if (name.ends_with('/')) return false;
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0) return false;
  switch (system) {
    case ZIP_OPSYS_UNIX:
    case ZIP_OPSYS_OS_X: {
      constexpr zip_uint32_t typeMask = 0170000, regular = 0100000;
      // Unix archivers keep the file mode in the upper 16 bits of the external attributes. A zero
      // type means no type was stored and counts as a plain file, while links, folders and every
      // other type are refused.
      const zip_uint32_t type = (attributes >> 16) & typeMask;
      return type == 0 || type == regular;
    }
    case ZIP_OPSYS_DOS:
    case ZIP_OPSYS_WINDOWS_NTFS:
    case ZIP_OPSYS_VFAT:
      return (attributes & 0x10) == 0;  // the directory attribute
    default:
      return true;
  }
}

struct ArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;

// On failure, zip_open_from_source leaves the source with the caller, so it is freed here. The
// error structure is finalized on both paths, after its text has been copied into the failure.
base::Result<Archive> openArchive(const fs::path& path) {
  zip_error_t error;
  zip_error_init(&error);
#ifdef _WIN32
  // The wide form: the archive may sit below a user name in any script.
  zip_source_t* source = zip_source_win32w_create(path.c_str(), 0, -1, &error);
#else
  zip_source_t* source = zip_source_file_create(path.c_str(), 0, -1, &error);
#endif
  zip_t* archive = source ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
  if (source && !archive) zip_source_free(source);
  if (!archive) {
    auto failure = zipError("cannot open the video component archive", &error);
    zip_error_fini(&error);
    return base::fail(std::move(failure));
  }
  zip_error_fini(&error);
  return Archive(archive);
}

}  // namespace

// Reads up to one byte past the stated size into an exclusively created file. For a stated 100000
// bytes the reads ask for 65536 and then 34465. A right-sized entry yields 34464, and then a
// 1-byte read returns 0, so copied is 100000. A longer entry yields that extra byte, copied
// becomes 100001, and the size mismatch is returned.
base::Result<void> extractVideoFile(const ArchiveEntry& entry, const fs::path& destination) {
  struct EntryCloser {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
  };
  std::unique_ptr<zip_file_t, EntryCloser> in(zip_fopen_index(entry.archive, entry.index, 0));
  if (!in) return base::fail(zipError("cannot read the video component archive", zip_get_error(entry.archive)));

  auto out = base::createExclusive(destination);
  if (!out) return base::fail(systemError("cannot create a video component file", out.error()));

  // One byte past the stated size is enough to tell a longer entry; reading
  // up to the end of a right-sized one is what checks its CRC.
  std::vector<std::uint8_t> buffer(copyBuffer);
  std::uint64_t copied = 0;
  std::optional<base::Error> copyError;
  while (copied <= entry.size) {
    const std::uint64_t want = std::min<std::uint64_t>(buffer.size(), entry.size + 1 - copied);
    const zip_int64_t n = zip_fread(in.get(), buffer.data(), want);
    if (n < 0) {
      copyError = base::Error(std::string("cannot read the video component archive: ") + zip_file_strerror(in.get()));
      break;
    }
    if (n == 0) break;
    if (!out->writeAll(std::span(buffer.data(), static_cast<std::size_t>(n)))) {
      copyError = base::Error("cannot write a video component file");
      break;
    }
    copied += static_cast<std::uint64_t>(n);
  }
  // The file is closed on every path past its creation. A read or write error is reported before a
  // close error, and both are reported before a size mismatch.
  const bool closed = out->close();
  if (copyError) return base::fail(std::move(*copyError));
  if (!closed) return base::fail("cannot write a video component file");
  if (copied != entry.size) return base::fail(std::string(fileSizeMismatchText));
  return {};
}

base::Result<void> installVideoComponent(const base::ContextPtr& ctx, const fs::path& target,
                                         const std::string& address, const std::string& expectedDigest,
                                         DownloadClient& client) {
  if (!isDigest(expectedDigest)) return base::fail("invalid expected digest of the video component");
  const fs::path parent = target.parent_path();
  if (!base::makeOwnerOnlyFolder(parent)) return base::fail("cannot create the video folder");

  WorkingFolder work(parent / (".video-install-" + base::base64urlEncode(base::randomBytes(12))));
  if (!base::makeOwnerOnlyFolder(work.path())) return base::fail("cannot create the video working folder");
  const fs::path archivePath = work.path() / "component.zip";

  // The archive is written only once the answer is known to be acceptable.
  bool answered = false, refused = false;
  std::optional<base::File> archiveFile;
  std::optional<base::Error> copyError;
  std::uint64_t received = 0;
  Sha256 digest;
  auto onResponse = [&](const DownloadResponse& response) {
    answered = true;
    // Only an exact 200 is accepted. An announced length above the limit is refused before any
    // body, while an answer with no length is still accepted and bounded by onBody.
    if (response.status != 200 || (response.length && *response.length > componentArchiveLimit)) {
      refused = true;
      return false;
    }
    auto file = base::createExclusive(archivePath);
    if (!file) {
      copyError = systemError("cannot create the video component archive", file.error());
      return false;
    }
    archiveFile = std::move(*file);
    return true;
  };
  auto onBody = [&](std::span<const std::uint8_t> bytes) {
    // At most one byte past the limit: enough to know the body is too long.
    bytes = bytes.first(
        static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), componentArchiveLimit + 1 - received)));
    digest.update(bytes);
    if (!archiveFile->writeAll(bytes)) {
      copyError = base::Error("cannot write the video component archive");
      return false;
    }
    received += bytes.size();
    // With received at limit - 10 and a 100-byte piece, 11 bytes are hashed and written, received
    // becomes limit + 1, and returning false stops the transfer; the size check below then reports
    // a checksum mismatch.
    return received <= componentArchiveLimit;
  };
  auto got = client.get(ctx, address, onResponse, onBody);
  if (!got) {
    // Our own stops are no errors of the client's, so this is the network,
    // the time limit, a refused redirect or the context; a cancelled install
    // still reads as cancelled.
    const base::Error& cause = got.error();
    return base::fail(base::Error(std::string(downloadFailedPrefix) + cause.text(), cause.kind()).withCause(cause));
  }
  // Checked first because after a refusal or no answer, archiveFile was never created and must not
  // be used below.
  if (refused || !answered) return base::fail(std::string(downloadUnavailableText));
  if (copyError) return base::fail(std::move(*copyError));
  if (!archiveFile->close()) return base::fail("cannot write the video component archive");
  if (received > componentArchiveLimit || digest.hex() != expectedDigest)
    return base::fail(std::string(checksumMismatchText));

  // From here on the bytes are the ones the digest vouches for.
  auto archive = openArchive(archivePath);
  if (!archive) return base::fail(archive.error());
  const fs::path ready = work.path() / "ready";
  if (!base::makeOwnerOnlyFolder(ready)) return base::fail("cannot create the video component folder");

  // One flag per wantedFiles entry. A name matching an already taken entry is skipped, so the
  // first occurrence in the archive wins.
  std::array<bool, wantedFiles.size()> taken{};
  const zip_int64_t count = zip_get_num_entries(archive->get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* rawName = zip_get_name(archive->get(), index, ZIP_FL_ENC_RAW);
    if (!rawName) return base::fail(zipError("cannot read the video component archive", zip_get_error(archive->get())));
    std::string_view name(rawName);
    if (!name.starts_with(componentArchiveFolder)) continue;
    name.remove_prefix(componentArchiveFolder.size());
    std::size_t which = 0;
    while (which < wantedFiles.size() && wantedFiles[which].inArchive != name) ++which;
    if (which == wantedFiles.size() || taken[which]) continue;

    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive->get(), index, 0, &stat) != 0)
      return base::fail(zipError("cannot read the video component archive", zip_get_error(archive->get())));
    // An entry without a stated size, an empty entry, one above componentFileLimit, or one that is
    // not a plain file fails the whole install rather than being skipped.
    if (!(stat.valid & ZIP_STAT_SIZE) || stat.size < 1 || stat.size > componentFileLimit ||
        !isRegularFile(archive->get(), index, rawName)) {
      return base::fail(std::string(invalidFileText));
    }
    const ArchiveEntry entry{.archive = archive->get(), .index = index, .size = stat.size};
    if (auto extracted = extractVideoFile(entry, ready / std::string(wantedFiles[which].installed)); !extracted)
      return extracted;
    taken[which] = true;
  }
  for (bool found : taken)
    if (!found) return base::fail(std::string(incompleteText));

  // Checked just before the move, so a cancellation that arrives during extraction installs
  // nothing.
  if (auto err = ctx->err()) return base::fail(*err);
  archive->reset();  // Windows renames no folder with an open file inside
  // The move is the only step that touches target; on failure, ready goes with the working folder.
  if (auto ec = base::moveWithoutReplacing(ready, target))
    return base::fail(systemError("cannot move the video component into place", ec));
  return {};
}

base::Result<void> InstallVideoComponent(const base::ContextPtr& ctx, const std::string& dataDirectory,
                                         const ComponentDownload* download) {
  // Called with no configured path, so a set QUILLMAR_FFMPEG_PATH is the only candidate. If
  // encoderPath is still empty and that variable is set, the variable's value was refused.
  if (!encoderPath(dataDirectory).empty()) return {};
  // A refused choice of the user's is theirs to fix; a download would only
  // hide it behind another FFmpeg.
  if (!base::environmentVariable(ffmpegPathVariable).empty()) return base::fail(std::string(customEncoderInvalidText));
  // Seen in the window: a build (or a system) with nothing to download.
  if (!download || !download->client)
    return base::fail(
        "This copy of Quillmar has no video component to download. Set QUILLMAR_FFMPEG_PATH to an FFmpeg "
        "executable to use H.264 video.");
  return installVideoComponent(ctx, base::pathFromUTF8(videoComponentDirectory(dataDirectory)), download->address,
                               download->digest, *download->client);
}

}  // namespace quillmar::video
