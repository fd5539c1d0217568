// The saved-PC store's files: the records' rules when read back, the atomic
// rewrite, and the computer's identity key.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "host/saved.h"
#include "support/temp_dir.h"

#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>
#endif

namespace quillmar::host {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Builds a string of n copies of c; the tests use it to give each field the exact length the
// reader checks.
std::string chars(char c, std::size_t n) { return std::string(n, c); }

// A record that passes every read-back check: a 22-character id, a 64-character lower-case
// account, a 43-character key of c, a 43-character host token one letter after c, and a
// 22-character controller. The last flag is false, so it is left out when written.
rememberedPC record(char c, bool trusted = true) {
  return {chars(c, 22), chars('a', 64), chars(c, 43), chars(static_cast<char>(c + 1), 43), chars('C', 22), trusted,
          false};
}

// Reads the whole file as raw bytes, with no newline translation.
std::string fileText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Truncates and writes through a temporary stream, opened in binary so the bytes land as given.
void writeText(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

TEST(SavedRecords, ReadBackRules) {
  // Five valid records with distinct ids. The reader keeps at most four, in file order, so the
  // fifth ('F') is dropped.
  json five = json::array();
  for (char c : {'A', 'B', 'D', 'E', 'F'}) five.push_back(record(c));
  json repeated = json::array({record('A'), record('A'), record('B')});
  json upper = json::array({record('A')});
  // The only difference from a valid record is an upper-case account, and that alone drops the
  // record.
  upper[0]["account"] = chars('A', 64);
  json badController = json::array({record('A')});
  badController[0]["controller"] = "short";
  json badKey = json::array({record('A'), record('B')});
  // 42 characters where the key needs 43. The second record keeps the right length (11 + 32 = 43)
  // but uses characters outside base64url, so both records are dropped.
  badKey[0]["key"] = chars('k', 42);
  badKey[1]["host_token"] = "not/a+token" + chars('x', 32);

  // name labels the trace, text is the raw file content, ids are the expected ids in order, and
  // unreadable is the expected flag. An empty or null list counts as readable; a non-list, a
  // cut-off list or anything over 64 KiB does not.
  const struct {
    const char* name;
    std::string text;
    std::vector<std::string> ids;
    bool unreadable;
  } cases[] = {
      {"the first 4 of 5", five.dump(), {chars('A', 22), chars('B', 22), chars('D', 22), chars('E', 22)}, false},
      {"a repeated id once", repeated.dump(), {chars('A', 22), chars('B', 22)}, false},
      {"upper-case account skipped", upper.dump(), {}, false},
      {"bad key and host token skipped", badKey.dump(), {}, false},
      {"null", "null\n", {}, false},
      {"empty list", "[]", {}, false},
      {"not a list", R"({"id":"x"})", {}, true},
      {"cut off", five.dump().substr(0, 100), {}, true},
      {"over 64 KiB", "[" + std::string(70 * 1024, ' ') + "]", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto loaded = parseRemembered(c.text);
    std::vector<std::string> ids;
    for (const auto& r : loaded.records) ids.push_back(r.ID);
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(loaded.unreadable, c.unreadable);
  }

  // A malformed controller does not drop the record, unlike a bad account or key.
  auto loaded = parseRemembered(badController.dump());
  ASSERT_EQ(loaded.records.size(), 1u);
  EXPECT_EQ(loaded.records[0].Controller, "") << "a malformed controller is cleared";
  EXPECT_FALSE(loaded.records[0].Trusted) << "and the record is no longer trusted";
}

TEST(SavedRecords, WrittenAsOneLineAndReadBack) {
  testing::TempDir dir;
  // Untrusted and with no controller, to show which members are omitted on disk.
  auto untrusted = record('B', false);
  untrusted.Controller.clear();
  ASSERT_TRUE(persistRemembered(dir.path(), std::vector{record('A'), untrusted}, false));
  const std::string text = fileText(dir / "saved-pcs.json");
  // The whole list is a single line, and its only newline is the last byte.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  EXPECT_EQ(text.back(), '\n');
  // Empty controller and false flags are left out.
  EXPECT_EQ(json::parse(text)[1], (json{{"account", chars('a', 64)}, {"host_token", chars('C', 43)},
                                        {"id", chars('B', 22)}, {"key", chars('B', 43)}}));
  // The round trip restores the omitted members as empty and false, so whole records compare
  // equal.
  EXPECT_EQ(loadRemembered(dir.path()).records, (std::vector{record('A'), untrusted}));

  // No list at all is written as the literal null line, and it reads back as no records.
  ASSERT_TRUE(persistRemembered(dir.path(), std::nullopt, false));
  EXPECT_EQ(fileText(dir / "saved-pcs.json"), "null\n");
  EXPECT_TRUE(loadRemembered(dir.path()).records.empty());
  // The rewrite goes through another file; only the final name may remain once it returns.
  for (const auto& e : fs::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().filename(), "saved-pcs.json") << "no temporary file is left";
}

TEST(SavedRecords, AnUnreadableFileIsKeptAsideNotOverwritten) {
  testing::TempDir dir;
  // Cut off inside the first object, so the reader flags it unreadable instead of reading it as
  // empty.
  const std::string damaged = "[{\"id\": \"from a newer version\"";
  writeText(dir / "saved-pcs.json", damaged);
  auto loaded = loadRemembered(dir.path());
  EXPECT_TRUE(loaded.records.empty());
  ASSERT_TRUE(loaded.unreadable);
  // Passing the unreadable flag makes the rewrite keep the old bytes, unchanged, under the
  // .unreadable name before writing the new list.
  ASSERT_TRUE(persistRemembered(dir.path(), std::vector{record('A')}, loaded.unreadable));
  EXPECT_EQ(fileText(dir / "saved-pcs.json.unreadable"), damaged);
  EXPECT_EQ(loadRemembered(dir.path()).records, std::vector{record('A')});
}

TEST(ComputerKey, CreatedOnceAndKept) {
  testing::TempDir dir;
  const auto folder = dir / "data";
  // The folder does not exist yet; computerKey creates it together with the key file.
  auto first = computerKey(folder);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(fs::file_size(folder / "computer-identity.key"), 32u);
  auto again = computerKey(folder);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);

  // Empty, and one byte either side of the required 32. Each is refused without the file being
  // replaced.
  for (std::size_t size : {0u, 31u, 33u}) {
    writeText(folder / "computer-identity.key", std::string(size, 'k'));
    auto bad = computerKey(folder);
    ASSERT_FALSE(bad) << size;
    EXPECT_EQ(bad.error().text(), "invalid saved computer identity");
    EXPECT_EQ(fs::file_size(folder / "computer-identity.key"), size) << "never overwritten";
  }
}

#ifndef _WIN32
// A child that runs fn and reports on a pipe; the parent reads its line.
struct Child {
  // Both stay -1 when the pipe cannot be made.
  pid_t pid = -1;
  int out = -1;
};

// Runs fn in a forked child and sends its returned string to the parent over a pipe. The child
// exits with _exit, so no static destructors or test-framework teardown run twice.
template <class Fn>
Child fork_(Fn fn) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    // The child only writes, so it drops the read end.
    close(fds[0]);
    const std::string line = fn();
    (void)!write(fds[1], line.data(), line.size());
    _exit(0);
  }
  // The parent drops its write end, so the pipe reaches end-of-file once the child exits.
  close(fds[1]);
  return {pid, fds[0]};
}

// Appends chunks until read returns 0 at end-of-file, or an error, then closes the descriptor.
std::string readAll(int fd) {
  std::string s;
  char buf[256];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<std::size_t>(n));
  close(fd);
  return s;
}

// Four processes call computerKey at the same moment on an empty folder, over five fresh rounds.
// Each must report the same 32 bytes that end up on disk.
TEST(ComputerKey, ProcessesRacingToCreateItEndWithOneKey) {
  for (int round = 0; round < 5; ++round) {
    testing::TempDir dir;
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    std::vector<Child> children;
    for (int i = 0; i < 4; ++i) {
      children.push_back(fork_([&] {
        char c;
        // Each child drops its copy of the write end. End-of-file therefore arrives only after the
        // parent closes its own copy, once all four exist.
        close(go[1]);
        (void)!read(go[0], &c, 1);  // all start together when the pipe closes
        auto key = computerKey(dir.path());
        if (!key) return std::string("error ") + key.error().text();
        return std::string(key->begin(), key->end());
      }));
    }
    // Closing the last write end wakes all four readers at once.
    close(go[0]);
    close(go[1]);
    std::vector<std::string> keys;
    for (auto& c : children) {
      // A child that failed sends "error …", which cannot equal the on-disk key below.
      keys.push_back(readAll(c.out));
      waitpid(c.pid, nullptr, 0);
    }
    const std::string onDisk = fileText(dir / "computer-identity.key");
    ASSERT_EQ(onDisk.size(), 32u);
    for (const auto& k : keys) EXPECT_EQ(k, onDisk) << "round " << round;
  }
}

// A child rewrites the file nonstop and is killed at a random moment. Each time, the file must
// still read as exactly one of the two complete lists.
TEST(SavedRecords, AKillMidRewriteLeavesTheOldFileOrTheNewWhole) {
  testing::TempDir dir;
  const std::vector<rememberedPC> a{record('A')}, b{record('B'), record('D'), record('E')};
  ASSERT_TRUE(persistRemembered(dir.path(), a, false));
  // A fixed seed makes the kill delays the same on every run.
  std::mt19937 random(7);
  for (int round = 0; round < 40; ++round) {
    Child writer = fork_([&] {
      // Even passes write b and odd passes write a. The loop never ends, so the child never writes
      // to the pipe.
      for (int i = 0;; ++i) (void)persistRemembered(dir.path(), i % 2 ? a : b, false);
      return std::string();
    });
    // Between 0 and 2999 microseconds, so the kill falls at varying points of a rewrite.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
    kill(writer.pid, SIGKILL);
    // Reaped before reading, so nothing is still writing while the file is loaded.
    waitpid(writer.pid, nullptr, 0);
    close(writer.out);
    auto loaded = loadRemembered(dir.path());
    EXPECT_FALSE(loaded.unreadable) << "round " << round;
    EXPECT_TRUE(loaded.records == a || loaded.records == b) << "round " << round;
  }
}
#endif

}  // namespace
}  // namespace quillmar::host
