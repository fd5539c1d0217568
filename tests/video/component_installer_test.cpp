// Installing the video component from a scripted HTTPS server on loopback:
// what the download may be, what the archive may hold, and that nothing but
// the finished component is ever left in the data folder.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zip.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/base64url.h"
#include "base/context.h"
#include "base/file.h"
#include "host/relay.h"
#include "host/video_component.h"
#include "support/https_stub.h"
#include "support/temp_dir.h"
#include "video/component_installer.h"
#include "video/encoder_path.h"
#include "video/video_test_util.h"

namespace quillmar::video {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

const std::string folder(componentArchiveFolder);

// SHA-256 in lower-case hex of `bytes` repeated until n bytes are hashed.
std::string sha256(std::string_view bytes, std::uint64_t n) {
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  for (std::uint64_t part; n > 0; n -= part) {
    part = std::min<std::uint64_t>(n, bytes.size());
    EVP_DigestUpdate(ctx.get(), bytes.data(), part);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &size);
  std::string hex;
  for (unsigned int i = 0; i < size; ++i)
    hex += std::string(1, "0123456789abcdef"[digest[i] >> 4]) + "0123456789abcdef"[digest[i] & 15];
  return hex;
}
std::string sha256(std::string_view bytes) { return sha256(bytes, bytes.size()); }
// As the server's /zeros/n sends them.
std::string zerosDigest(std::uint64_t n) { return sha256(std::string(1 << 20, '\0'), n); }

struct Entry {
  enum Type { file, unixDirectory, dosDirectory, symlink };
  std::string name;
  std::string data;
  Type type = file;
  bool stored = false;  // uncompressed, so a test can find its bytes
};

// A ZIP archive as libzip writes it. libzip takes each name once: a repeated
// name goes in under a stand-in of the same length and is renamed in the bytes.
std::string makeArchive(const fs::path& scratch, const std::vector<Entry>& entries) {
  const fs::path path = scratch / "made.zip";
  int error = 0;
  zip_t* archive = zip_open(path.string().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!archive) return {};
  std::set<std::string> used;
  std::vector<std::pair<std::string, std::string>> renames;
  for (const auto& e : entries) {
    std::string name = e.name;
    for (char c = 'A'; used.contains(name); ++c) name.back() = c;
    if (name != e.name) renames.emplace_back(name, e.name);
    used.insert(name);
    zip_source_t* source = zip_source_buffer(archive, e.data.data(), e.data.size(), 0);
    const zip_int64_t index = zip_file_add(archive, name.c_str(), source, 0);
    if (index < 0) {
      zip_source_free(source);
      zip_discard(archive);
      return {};
    }
    const auto i = static_cast<zip_uint64_t>(index);
    zip_set_file_compression(archive, i, e.stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
    switch (e.type) {
      case Entry::file:
        zip_file_set_external_attributes(archive, i, 0, ZIP_OPSYS_UNIX, 0100644u << 16);
        break;
      case Entry::unixDirectory:
        zip_file_set_external_attributes(archive, i, 0, ZIP_OPSYS_UNIX, 040755u << 16);
        break;
      case Entry::dosDirectory:
        zip_file_set_external_attributes(archive, i, 0, ZIP_OPSYS_DOS, 0x10);
        break;
      case Entry::symlink:
        zip_file_set_external_attributes(archive, i, 0, ZIP_OPSYS_UNIX, 0120777u << 16);
        break;
    }
  }
  if (zip_close(archive) != 0) {
    zip_discard(archive);
    return {};
  }
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  in.close();
  fs::remove(path);
  for (const auto& [from, to] : renames)
    for (auto at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + 1))
      bytes.replace(at, from.size(), to);
  return bytes;
}

// Rewrites the uncompressed size that the local and central headers of the
// entry `name` state.
void setStatedSize(std::string& zip, const std::string& name, std::uint32_t size) {
  auto u16 = [&](std::size_t at) {
    return std::size_t(std::uint8_t(zip[at])) | std::size_t(std::uint8_t(zip[at + 1])) << 8;
  };
  auto put32 = [&](std::size_t at) {
    for (int i = 0; i < 4; ++i) zip[at + i] = static_cast<char>(size >> (8 * i));
  };
  struct Header {
    std::string signature;
    std::size_t nameLength, nameAt, sizeAt;
  };
  for (const Header& h : {Header{"PK\x03\x04", 26, 30, 22}, Header{"PK\x01\x02", 28, 46, 24}}) {
    for (auto at = zip.find(h.signature); at != std::string::npos; at = zip.find(h.signature, at + 1)) {
      if (at + h.nameAt > zip.size() || zip.compare(at + h.nameAt, u16(at + h.nameLength), name) != 0) continue;
      put32(at + h.sizeAt);
    }
  }
}

// The three files as the archive names them, with their bytes.
std::vector<Entry> componentEntries(const std::string& program = "MZ program bytes") {
  return {
      {folder + "bin/ffmpeg.exe", program},
      {folder + "LICENSE", "GPL text"},
      {folder + "README.txt", "read me"},
  };
}

// Every path below root, relative to it.
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> paths;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    paths.insert(it->path().lexically_relative(root).generic_string());
  return paths;
}

std::string contents(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The scripted HTTPS server with a throw-away CA, trusted on top of the
// system's; a data folder per test.
class ComponentInstall : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { stub = new quillmar::testing::HttpsStub("quillmar-video-install-test"); }
  static void TearDownTestSuite() { delete stub; }

  void SetUp() override {
    if (stub->url().empty()) GTEST_FAIL() << "the scripted HTTPS server did not start";
    server = stub->url();
    host::setRelayOptions({.extraCAFile = stub->caFile()});
  }
  void TearDown() override {
    host::setRelayOptions({});
    host::releaseRelayHandles();
  }

  // Serves bytes at /files/name.
  void serve(const std::string& name, const std::string& bytes) {
    auto r = host::relayRequest(base::background(), server, "POST", "/store/" + name, "",
                                nlohmann::json{{"base64", base::base64urlEncode(bytes)}}, false);
    ASSERT_TRUE(r) << r.error().text();
  }
  // The next request, whatever it asks for, gets this answer.
  void script(int code, const nlohmann::json& headers) {
    auto r = host::relayRequest(base::background(), server, "POST", "/script", "",
                                nlohmann::json{{"code", code}, {"body", ""}, {"headers", headers}}, false);
    ASSERT_TRUE(r) << r.error().text();
  }

  base::Result<void> install(const std::string& path, const std::string& digest,
                             const base::ContextPtr& ctx = base::background()) {
    return installVideoComponent(ctx, target(), server + path, digest, client);
  }

  fs::path data() const { return dir / "data"; }
  fs::path target() const { return data() / "video" / "ffmpeg-9.0.2"; }

  // After a failure: no component, no working folder, nothing anywhere else.
  void expectNothingLeft() { EXPECT_EQ(tree(dir.path()), (std::set<std::string>{"data", "data/video"})); }

  static inline quillmar::testing::HttpsStub* stub = nullptr;
  std::string server;
  quillmar::testing::TempDir dir;
  host::VideoDownloadClient client;
};

TEST_F(ComponentInstall, InstallsTheThreeFilesAndNothingElse) {
  auto entries = componentEntries();
  // Names that are not the wanted ones, whatever they look like, are never
  // written anywhere; a later copy of a wanted name is skipped unread.
  for (const char* name :
       {"../ffmpeg.exe", "/ffmpeg.exe", "../ffmpeg-9.0.2-essentials_build/bin/ffmpeg.exe",
        "/ffmpeg-9.0.2-essentials_build/bin/ffmpeg.exe", "bin/ffmpeg.exe",
        "ffmpeg-9.0.2-essentials_build/../../ffmpeg.exe", "ffmpeg-9.0.2-essentials_build/bin/ffplay.exe",
        "ffmpeg-9.0.2-essentials_build\\bin\\ffmpeg.exe", "ffmpeg-9.0.2-essentials_build/README.TXT"})
    entries.push_back({name, "not wanted"});
  entries.push_back({folder + "README.txt", "a second read-me"});
  entries.push_back({folder + "bin/ffmpeg.exe", "a folder", Entry::unixDirectory});
  const std::string zip = makeArchive(dir.path(), entries);
  ASSERT_FALSE(zip.empty());
  serve("component.zip", zip);

  // Five redirects are allowed.
  auto r = install("/hops/5/files/component.zip", sha256(zip));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(tree(dir.path()), (std::set<std::string>{
                                  "data", "data/video", "data/video/ffmpeg-9.0.2", "data/video/ffmpeg-9.0.2/ffmpeg.exe",
                                  "data/video/ffmpeg-9.0.2/LICENSE", "data/video/ffmpeg-9.0.2/README.txt"}));
  EXPECT_EQ(contents(target() / "ffmpeg.exe"), "MZ program bytes");
  EXPECT_EQ(contents(target() / "LICENSE"), "GPL text");
  EXPECT_EQ(contents(target() / "README.txt"), "read me");
#ifdef _WIN32
  ScopedEnv custom(ffmpegPathVariable, std::nullopt);
  EXPECT_EQ(fs::path(base::pathFromUTF8(encoderPath(base::pathToUTF8(data())))), target() / "ffmpeg.exe");
#else
  for (const char* name : {"ffmpeg.exe", "LICENSE", "README.txt"})
    EXPECT_EQ(fs::status(target() / name).permissions(), fs::perms::owner_read | fs::perms::owner_write) << name;
#endif

  // An installed component is never replaced.
  const std::string other = makeArchive(dir.path(), componentEntries("other program"));
  serve("other.zip", other);
  auto again = install("/files/other.zip", sha256(other));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().text().starts_with("cannot move the video component into place")) << again.error().text();
  EXPECT_EQ(contents(target() / "ffmpeg.exe"), "MZ program bytes");
  EXPECT_EQ(tree(dir.path()).size(), 6u) << "no working folder stays behind";
}

TEST_F(ComponentInstall, RefusesWhatTheServerSends) {
  const std::string zip = makeArchive(dir.path(), componentEntries());
  ASSERT_FALSE(zip.empty());
  serve("component.zip", zip);
  const std::string port = server.substr(server.rfind(':') + 1);

  // The limit exactly passes the length check and a byte more does not, even
  // with the right digest: no archive is ever larger than the limit.
  const std::string limitDigest = zerosDigest(componentArchiveLimit);
  const std::string overDigest = zerosDigest(componentArchiveLimit + 1);

  const std::string rejected = std::string(downloadFailedPrefix) + std::string(redirectRejectedText);
  struct Case {
    const char* name;
    std::string path;
    std::string digest;
    std::string redirect;  // a scripted redirect to this address first
    std::string error;     // the whole text, or its start when prefix
    bool prefix = false;
  } cases[] = {
      {"wrong digest", "/files/component.zip", sha256("something else"), "", std::string(checksumMismatchText)},
      {"not found", "/files/missing.zip", sha256(zip), "", std::string(downloadUnavailableText)},
      {"announced 200 MB", "/announce/200000000", sha256(zip), "", std::string(downloadUnavailableText)},
      {"announced a byte over the limit", "/zeros/167772161", overDigest, "", std::string(downloadUnavailableText)},
      // Refused whether the digest is of all the bytes or of the limit's worth.
      {"a byte over the limit unannounced", "/zeros/167772161?nolength", overDigest, "",
       std::string(checksumMismatchText)},
      {"a byte over the limit unannounced, first part matching", "/zeros/167772161?nolength", limitDigest, "",
       std::string(checksumMismatchText)},
      // The limit itself is read whole and accepted; then it is no archive.
      {"the limit unannounced", "/zeros/167772160?nolength", limitDigest, "",
       "cannot open the video component archive: ", true},
      // Announcing the limit passes; the body then breaks off.
      {"the limit announced, then cut off", "/announce/167772160?close", limitDigest, "",
       std::string(downloadFailedPrefix), true},
      {"redirect to http", "/anything", sha256(zip), "http://127.0.0.1:" + port + "/files/component.zip", rejected},
      {"a sixth redirect", "/hops/6/files/component.zip", sha256(zip), "", rejected},
      {"no server", "", sha256(zip), "", std::string(downloadFailedPrefix), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.redirect.empty()) script(302, {{"Location", c.redirect}});
    auto r = c.path.empty()
                 ? installVideoComponent(base::background(), target(), "https://127.0.0.1:1" + c.path, c.digest, client)
                 : install(c.path, c.digest);
    ASSERT_FALSE(r);
    if (c.prefix) {
      EXPECT_TRUE(r.error().text().starts_with(c.error)) << r.error().text();
    } else {
      EXPECT_EQ(r.error().text(), c.error);
    }
    if (c.error.starts_with(downloadFailedPrefix)) {
      // The client's own error stays attached.
      ASSERT_NE(r.error().cause(), nullptr);
      EXPECT_EQ(std::string(downloadFailedPrefix) + r.error().cause()->text(), r.error().text());
    }
    expectNothingLeft();
  }
}

TEST_F(ComponentInstall, RefusesWhatTheArchiveHolds) {
  const std::string exe = folder + "bin/ffmpeg.exe";
  auto without = [](std::vector<Entry> entries, const std::string& name) {
    std::erase_if(entries, [&](const Entry& e) { return e.name == name; });
    return entries;
  };
  auto replacing = [&](Entry program) {
    auto entries = without(componentEntries(), exe);
    entries.insert(entries.begin(), std::move(program));
    return entries;
  };
  const std::string good = makeArchive(dir.path(), componentEntries());

  struct Case {
    const char* name;
    std::string zip;
    std::string error;
    bool prefix = false;
  } cases[] = {
      {"truncated", good.substr(0, good.size() / 2), "cannot open the video component archive: ", true},
      {"ffmpeg.exe a folder", makeArchive(dir.path(), replacing({exe, "bytes", Entry::unixDirectory})),
       std::string(invalidFileText)},
      {"ffmpeg.exe a DOS folder", makeArchive(dir.path(), replacing({exe, "bytes", Entry::dosDirectory})),
       std::string(invalidFileText)},
      {"ffmpeg.exe a link", makeArchive(dir.path(), replacing({exe, "/bin/sh", Entry::symlink})),
       std::string(invalidFileText)},
      {"ffmpeg.exe empty", makeArchive(dir.path(), replacing({exe, ""})), std::string(invalidFileText)},
      {"no README.txt", makeArchive(dir.path(), without(componentEntries(), folder + "README.txt")),
       std::string(incompleteText)},
      // Spelled so that a path would lead to the wanted file; still not its name.
      {"wanted name spelled otherwise",
       makeArchive(dir.path(),
                   [&] {
                     auto entries = without(componentEntries(), exe);
                     for (const char* name : {"./ffmpeg-9.0.2-essentials_build/bin/ffmpeg.exe",
                                              "/ffmpeg-9.0.2-essentials_build/bin/ffmpeg.exe",
                                              "ffmpeg-9.0.2-essentials_build/bin/../bin/ffmpeg.exe",
                                              "ffmpeg-9.0.2-essentials_build\\bin\\ffmpeg.exe",
                                              "ffmpeg-9.0.2-essentials_build/bin/FFMPEG.EXE"})
                       entries.push_back({name, "program"});
                     return entries;
                   }()),
       std::string(incompleteText)},
  };
  std::string corrupt = makeArchive(dir.path(), replacing({exe, "0123456789abcdef", Entry::file, true}));
  corrupt[corrupt.find("0123456789abcdef")] = 'X';
  std::string shorter = makeArchive(dir.path(), replacing({exe, "0123456789", Entry::file, true}));
  setStatedSize(shorter, exe, 4);
  std::string tooLarge = makeArchive(dir.path(), replacing({exe, "0123456789", Entry::file, true}));
  setStatedSize(tooLarge, exe, componentFileLimit + 1);
  struct Crafted {
    const char* name;
    std::string zip;
    std::string error;
    bool prefix = false;
  } crafted[] = {
      // Read to its end, so the CRC is checked.
      {"damaged ffmpeg.exe", corrupt, "cannot read the video component archive: ", true},
      // Longer than it says: caught without reading on to the end.
      {"ffmpeg.exe longer than stated", shorter, std::string(fileSizeMismatchText)},
      {"ffmpeg.exe stated over 256 MiB", tooLarge, std::string(invalidFileText)},
  };

  auto check = [&](const char* name, const std::string& zip, const std::string& error, bool prefix) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(zip.empty());
    serve("case.zip", zip);
    auto r = install("/files/case.zip", sha256(zip));
    ASSERT_FALSE(r);
    if (prefix) {
      EXPECT_TRUE(r.error().text().starts_with(error)) << r.error().text();
    } else {
      EXPECT_EQ(r.error().text(), error);
    }
    expectNothingLeft();
  };
  for (const auto& c : cases) check(c.name, c.zip, c.error, c.prefix);
  for (const auto& c : crafted) check(c.name, c.zip, c.error, c.prefix);
}

// Ends the install's context at a chosen point of the download.
class CancelingClient : public DownloadClient {
 public:
  enum When { atFirstBytes, afterDownload };
  CancelingClient(DownloadClient& inner, base::CancelFn cancel, When when)
      : inner_(inner), cancel_(std::move(cancel)), when_(when) {}
  base::Result<void> get(const base::ContextPtr& ctx, const std::string& url,
                         const std::function<bool(const DownloadResponse&)>& response,
                         const std::function<bool(std::span<const std::uint8_t>)>& body) override {
    auto r = inner_.get(ctx, url, response, [&](std::span<const std::uint8_t> bytes) {
      const bool more = body(bytes);
      if (when_ == atFirstBytes) cancel_();
      return more;
    });
    if (when_ == afterDownload) cancel_();
    return r;
  }

 private:
  DownloadClient& inner_;
  base::CancelFn cancel_;
  When when_;
};

TEST_F(ComponentInstall, EndsWithTheContext) {
  const std::string zip = makeArchive(dir.path(), componentEntries());
  serve("component.zip", zip);
  struct Case {
    const char* name;
    std::string path;
    CancelingClient::When when;
  } cases[] = {
      // The server then sends nothing for 30 seconds; only the context ends it.
      {"during the download", "/trickle", CancelingClient::atFirstBytes},
      // Downloaded, checked and unpacked, but not yet in place.
      {"before the rename", "/files/component.zip", CancelingClient::afterDownload},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = base::withCancel(base::background());
    CancelingClient canceling(client, cancel, c.when);
    auto r = installVideoComponent(ctx, target(), server + c.path, sha256(zip), canceling);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(base::ErrorKind::canceled)) << r.error().text();
    expectNothingLeft();
  }
}

// Counts the downloads it is asked for.
class CountingClient : public DownloadClient {
 public:
  explicit CountingClient(DownloadClient& inner) : inner_(inner) {}
  base::Result<void> get(const base::ContextPtr& ctx, const std::string& url,
                         const std::function<bool(const DownloadResponse&)>& response,
                         const std::function<bool(std::span<const std::uint8_t>)>& body) override {
    ++calls;
    return inner_.get(ctx, url, response, body);
  }
  int calls = 0;

 private:
  DownloadClient& inner_;
};

TEST_F(ComponentInstall, UsesTheUsersOwnFFmpegOrNone) {
  // An empty PATH folder keeps this machine's own FFmpeg out.
  fs::create_directories(dir / "bin");
  ScopedEnv path("PATH", base::pathToUTF8(dir / "bin"));
  const fs::path own = dir / "own" / "ffmpeg.Exe";
  fs::create_directories(own.parent_path());
  std::ofstream(own) << "program";
  fs::permissions(own, fs::perms::owner_all);
  fs::create_directories(dir / "folder.EXE");

  const std::string zip = makeArchive(dir.path(), componentEntries());
  serve("component.zip", zip);
  CountingClient counting(client);
  const ComponentDownload download{
      .address = server + "/files/component.zip", .digest = sha256(zip), .client = &counting};
  const std::string custom(customEncoderInvalidText);

  struct Case {
    const char* name;
    std::optional<std::string> variable;
    std::string error;  // empty: no error
  } cases[] = {
      {"usable", base::pathToUTF8(own), ""},
      {"relative", "own/ffmpeg.Exe", custom},
      {"a folder", base::pathToUTF8(dir / "folder.EXE"), custom},
      {"missing", base::pathToUTF8(dir / "own" / "missing.exe"), custom},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv variable(ffmpegPathVariable, c.variable);
    auto r = InstallVideoComponent(base::background(), base::pathToUTF8(data()), &download);
    EXPECT_EQ(r ? std::string() : r.error().text(), c.error);
    // The product's own entry decides the same without any download.
    auto product = host::InstallVideoComponent(base::background(), base::pathToUTF8(data()));
    EXPECT_EQ(product ? std::string() : product.error().text(), c.error);
    EXPECT_FALSE(fs::exists(data()));
  }
  EXPECT_EQ(counting.calls, 0);

  // Nothing chosen and nothing installed: the component is downloaded once.
  ScopedEnv unset(ffmpegPathVariable, std::nullopt);
  EXPECT_FALSE(InstallVideoComponent(base::background(), base::pathToUTF8(data()), nullptr));
  auto r = InstallVideoComponent(base::background(), base::pathToUTF8(data()), &download);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(counting.calls, 1);
  EXPECT_EQ(contents(target() / "ffmpeg.exe"), "MZ program bytes");
#ifdef _WIN32
  // Now found, so a second call has nothing to do.
  EXPECT_TRUE(InstallVideoComponent(base::background(), base::pathToUTF8(data()), &download));
  EXPECT_EQ(counting.calls, 1);
#endif
}

}  // namespace
}  // namespace quillmar::video
