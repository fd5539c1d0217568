// The file operations that differ between POSIX and Windows, against a real
// folder; the same tests run on both.
#include "base/file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "support/temp_dir.h"

namespace quillmar::base {
namespace {

// Reads the whole file in binary mode, so bytes compare exactly on both platforms.
std::string contents(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(File, CreateExclusiveNeverOpensATakenName) {
  testing::TempDir dir;
  const auto path = dir.path() / "a.pdf";
  auto made = createExclusive(path);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_TRUE(made->writeAll(std::string_view("hello")));
  EXPECT_TRUE(made->close());
  EXPECT_EQ(contents(path), "hello");

  auto again = createExclusive(path);
  ASSERT_FALSE(again);
  // The taken name is refused with file_exists, and the earlier contents stay untouched.
  EXPECT_EQ(again.error(), std::errc::file_exists);
  EXPECT_EQ(contents(path), "hello");
}

TEST(File, ReadsBackWhatWasWrittenAndKnowsItsSize) {
  testing::TempDir dir;
  const auto path = dir.path() / "b.png";
  // 70000 bytes need five reads of the 16384-byte buffer (four full reads and one of 4464 bytes),
  // and the final 'y' proves the tail arrives.
  std::string data(70000, 'x');
  data[69999] = 'y';
  {
    auto f = createExclusive(path);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->writeAll(data));
  }
  auto f = openForReading(path);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->regularFileSize(), 70000);
  std::string back;
  std::uint8_t buffer[16384];
  for (;;) {
    auto n = f->read(buffer);
    ASSERT_TRUE(n);
    // A read of zero bytes marks the end of the file.
    if (*n == 0) break;
    back.append(reinterpret_cast<const char*>(buffer), *n);
  }
  EXPECT_EQ(back, data);

  EXPECT_FALSE(openForReading(dir.path() / "missing.png"));
}

TEST(File, AFolderHasNoRegularFileSize) {
  testing::TempDir dir;
  auto f = openForReading(dir.path());
#ifdef _WIN32
  // Windows opens folders only with backup semantics; refusing is enough.
  if (!f) return;
#endif
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->regularFileSize());
}

TEST(File, MoveNeverReplaces) {
  testing::TempDir dir;
  const auto from = dir.path() / "incoming-1", to = dir.path() / "taken.pdf";
  std::ofstream(from) << "new";
  std::ofstream(to) << "old";
  // moveWithoutReplacing returns an error value that tests false on success. Here the target
  // exists, so the move is refused and both files keep their contents.
  EXPECT_EQ(moveWithoutReplacing(from, to), std::errc::file_exists);
  EXPECT_EQ(contents(to), "old");
  EXPECT_EQ(contents(from), "new");

  const auto free = dir.path() / "free.pdf";
  EXPECT_FALSE(moveWithoutReplacing(from, free));
  EXPECT_EQ(contents(free), "new");
  EXPECT_FALSE(std::filesystem::exists(from));
}

TEST(File, OwnerOnlyFolderWithParents) {
  testing::TempDir dir;
  const auto folder = dir.path() / "data" / "Received files";
  ASSERT_TRUE(makeOwnerOnlyFolder(folder));
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_TRUE(makeOwnerOnlyFolder(folder));  // already there
#ifndef _WIN32
  // On POSIX, both the folder and the parent it created must carry exactly the owner's read, write
  // and execute bits.
  for (const auto& p : {folder, folder.parent_path()}) {
    EXPECT_EQ(std::filesystem::status(p).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all)
        << p;
  }
#endif
  // A file in the way is not a folder.
  std::ofstream(dir.path() / "file") << "x";
  // A regular file at the path, or standing in as one of its parents, is an error and is not
  // replaced.
  EXPECT_FALSE(makeOwnerOnlyFolder(dir.path() / "file"));
  EXPECT_FALSE(makeOwnerOnlyFolder(dir.path() / "file" / "below"));
}

TEST(File, UTF8PathsRoundTrip) {
  testing::TempDir dir;
  const std::string name = "Grüße 世界 \U0001F600.pdf";
  // The name mixes accented Latin, CJK and an emoji outside the Basic Multilingual Plane,
  // converted to the platform's native path form.
  const auto path = dir.path() / pathFromUTF8(name);
  auto f = createExclusive(path);
  ASSERT_TRUE(f);
  f->close();
  bool found = false;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    // Converts each listed name back to UTF-8; finding the original text shows the conversion is
    // lossless in both directions.
    if (pathToUTF8(entry.path().filename()) == name) found = true;
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace quillmar::base
