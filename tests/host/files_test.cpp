// The incoming side of file transfer, one message at a time, against a real
// folder: names, limits, the messages the controller gets, and that nothing
// but finished files is ever left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "host/files.h"
#include "host/service.h"
#include "support/fake_desktop.h"
#include "support/temp_dir.h"

namespace quillmar::host {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* refused = "Choose a PDF, photo, or video up to 10 MB. The session limit is 50 MB.";
constexpr const char* exceeded = "The incoming file exceeded its declared size.";
constexpr const char* endedEarly = "The transfer ended before the whole file arrived.";

rtc::Message text(const json& j) { return {false, j.dump()}; }
rtc::Message bytes(std::size_t n, char fill = 'x') { return {true, std::string(n, fill)}; }
rtc::Message start(const std::string& name, std::int64_t size) {
  return text({{"type", "file_start"}, {"name", name}, {"size", size}});
}
const rtc::Message end = text({{"type", "file_end"}});
const rtc::Message cancel = text({{"type", "file_cancel"}});

class Receiving : public ::testing::Test {
 protected:
  Receiving() { make(); }

  // Resets the old receiver before building the new one, so the old receiver is destroyed first;
  // the RefusalsAndFailures loop relies on that destruction to discard any file left in progress.
  void make(std::chrono::steady_clock::duration timeout = transferTimeout) {
    receiver.reset();
    receiver = std::make_unique<fileReceiver>(
        folder(), [this](const nlohmann::ordered_json& m) { sent.push_back(m.dump()); }, timeout);
  }
  // The folder sits two levels below the temporary directory, so the receiver has to create both
  // "data" and "Received files"; the permission checks look at both.
  std::filesystem::path folder() const { return dir / "data" / "Received files"; }

  // Every file in the folder, by name.
  std::vector<std::string> files() const {
    // Uses the error_code overload so a folder that was never created lists as empty instead of
    // throwing.
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder(), ec)) {
      names.push_back(base::pathToUTF8(e.path().filename()));
    }
    // Sorted so that comparisons don't depend on the directory's iteration order.
    std::sort(names.begin(), names.end());
    return names;
  }
  // Gives the message of the latest reply when it is a file_error, and otherwise the raw reply or
  // a marker, so a failed expectation shows what was actually sent.
  std::string lastError() const {
    if (sent.empty()) return "(nothing sent)";
    auto m = json::parse(sent.back());
    return m.value("type", "") == "file_error" ? m.value("message", "") : sent.back();
  }
  void receive(const rtc::Message& m) { receiver->receive(m); }
  // A whole transfer of `size` bytes of `fill`.
  void transfer(const std::string& name, std::size_t size, char fill = 'x') {
    // The last chunk carries the remainder, size - at; for example, 2 * fileChunkBytes + 100 bytes
    // go out as two full chunks and one of 100 bytes.
    receive(start(name, static_cast<std::int64_t>(size)));
    for (std::size_t at = 0; at < size; at += fileChunkBytes) receive(bytes(std::min(fileChunkBytes, size - at), fill));
    receive(end);
  }

  // Members are destroyed in reverse order, so the receiver goes before sent, which its callback
  // writes to, and before dir removes the folder.
  testing::TempDir dir;
  std::vector<std::string> sent;
  std::unique_ptr<fileReceiver> receiver;
};

TEST_F(Receiving, AWholeFileIsSavedUnderAPrefixedNameAndOnlyThen) {
  receive(start("Report.PDF", 40000));
  receive(bytes(fileChunkBytes, 'a'));
  // A file exists after the first chunk, so data is written under a temporary "incoming-" name
  // while it arrives.
  ASSERT_EQ(files().size(), 1u);
  EXPECT_TRUE(files()[0].starts_with("incoming-")) << files()[0];
  receive(bytes(fileChunkBytes, 'b'));
  receive(bytes(40000 - 2 * fileChunkBytes, 'c'));
  EXPECT_TRUE(sent.empty()) << "nothing is answered before the end";
  receive(end);

  ASSERT_EQ(sent, std::vector<std::string>{R"({"type":"file_saved","name":"Report.PDF"})"});
  auto names = files();
  ASSERT_EQ(names.size(), 1u);
  // The saved name is 8 characters, a dash and the sent name; "Report.PDF" gives 8 + 1 + 10 = 19
  // characters.
  ASSERT_EQ(names[0].size(), 8 + 1 + std::string("Report.PDF").size()) << names[0];
  EXPECT_EQ(names[0].substr(8), "-Report.PDF");
  // The prefix differs for each file, so only its character set is checked.
  for (char c : names[0].substr(0, 8)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_');

  std::ifstream in(folder() / names[0], std::ios::binary);
  // The bytes read back must be the a's, the b's and the c's in that order, so chunks are appended
  // in the order they arrive.
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, std::string(fileChunkBytes, 'a') + std::string(fileChunkBytes, 'b') +
                         std::string(40000 - 2 * fileChunkBytes, 'c'));

#ifndef _WIN32
  using std::filesystem::perms;
  // Masking with perms::all drops the set-id and sticky bits, so only the read, write and execute
  // bits are compared.
  auto mode = [](const std::filesystem::path& p) { return std::filesystem::status(p).permissions() & perms::all; };
  EXPECT_EQ(mode(folder()), perms::owner_all) << "the folder is the owner's alone";
  EXPECT_EQ(mode(dir / "data"), perms::owner_all) << "so is the parent it had to create";
  EXPECT_EQ(mode(folder() / names[0]), perms::owner_read | perms::owner_write);
#endif
}

TEST_F(Receiving, TwoFilesWithOneNameAreKeptSideBySide) {
  transfer("scan.pdf", 100, '1');
  transfer("scan.pdf", 200, '2');
  auto names = files();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_NE(names[0], names[1]);
  std::vector<std::uintmax_t> sizes;
  // The prefixes are generated, so the sorted names say nothing about which file came first; the
  // sizes are sorted and compared instead.
  for (const auto& n : names) sizes.push_back(std::filesystem::file_size(folder() / n));
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<std::uintmax_t>{100, 200}));
}

// Each case starts a fresh receiver, plays the messages and expects the last
// reply and what stays in the folder.
TEST_F(Receiving, RefusalsAndFailures) {
  // 157 'a's plus ".pdf" make the 161-byte name of that case.
  const std::string longName(157, 'a');
  std::string padded = start("a.pdf", 10).data;
  // Pads spaces in just before the closing brace, so the message stays valid JSON and its length
  // is its only fault; the assert pins it at 1025 bytes.
  padded.insert(padded.size() - 1, std::string(maxFileTextBytes + 1 - padded.size(), ' '));
  ASSERT_EQ(padded.size(), 1025u);

  struct Case {
    const char* what;
    std::vector<rtc::Message> messages;
    std::string error;  // empty: nothing sent
  } cases[] = {
      {"largest file", {start("Report.PDF", maxTransferFileBytes)}, ""},
      {"one byte too large", {start("Report.PDF", maxTransferFileBytes + 1)}, refused},
      {"empty file", {start("Report.PDF", 0)}, refused},
      {"negative size", {start("Report.PDF", -5)}, refused},
      {"text file", {start("notes.txt", 10)}, refused},
      {"leading space", {start(" a.pdf", 10)}, refused},
      {"slash", {start("a/b.pdf", 10)}, refused},
      {"parent folder", {start("../a.pdf", 10)}, refused},
      {"backslash parent", {start("..\\a.pdf", 10)}, refused},
      {"drive path", {start("C:\\a.pdf", 10)}, refused},
      {"device name", {start("CON.pdf", 10)}, refused},
      {"device name with a second extension", {start("nul.txt.png", 10)}, refused},
      {"port name", {start("COM1.jpg", 10)}, refused},
      {"alternate data stream", {start("a.pdf:hidden", 10)}, refused},
      {"trailing dot", {start("a.pdf.", 10)}, refused},
      {"161-byte name", {start(longName + ".pdf", 10)}, refused},
      {"1025-byte message", {{false, padded}}, "Invalid file transfer."},
      {"not JSON", {{false, "file_start"}}, "Invalid file transfer."},
      {"not an object", {{false, "[\"file_start\"]"}}, "Invalid file transfer."},
      {"size as text", {text({{"type", "file_start"}, {"name", "a.pdf"}, {"size", "10"}})}, "Invalid file transfer."},
      {"fractional size", {{false, R"({"type":"file_start","name":"a.pdf","size":1.5})"}}, "Invalid file transfer."},
      {"no type", {text({{"name", "a.pdf"}})}, "Invalid file transfer."},
      {"start while receiving", {start("a.pdf", 10), start("b.pdf", 10)}, "Finish the current transfer first."},
      {"end one byte short", {start("a.pdf", 10000), bytes(9999), end}, endedEarly},
      {"end without a start", {end}, endedEarly},
      {"chunk above 16384 bytes", {start("a.pdf", 100000), bytes(fileChunkBytes + 1)}, exceeded},
      {"empty chunk", {start("a.pdf", 10), bytes(0)}, exceeded},
      {"chunk past the size", {start("a.pdf", 10), bytes(6), bytes(5)}, exceeded},
      {"bytes with no transfer", {bytes(100)}, ""},
      {"the controller's own kinds", {text({{"type", "file_saved"}, {"name", "a.pdf"}}),
                                      text({{"type", "file_error"}, {"message", "x"}}), text({{"type", "hello"}})},
       ""},
      {"cancel", {start("a.pdf", 10), bytes(5), cancel}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sent.clear();
    // A fresh receiver for each case, so no case inherits a transfer or the session total from an
    // earlier one.
    make();
    for (const auto& m : c.messages) receive(m);
    if (c.error.empty()) {
      // gtest evaluates the streamed message only when the expectation fails, and then sent is not
      // empty, so back() has an element.
      EXPECT_TRUE(sent.empty()) << sent.back();
    } else {
      ASSERT_EQ(sent.size(), 1u);
      // Compared as exact text built with ordered_json, so "type" must come before "message".
      EXPECT_EQ(sent[0], nlohmann::ordered_json({{"type", "file_error"}, {"message", c.error}}).dump());
    }
    // Only a transfer still in progress has a file, and only until it is discarded.
    const bool stillReceiving = receiver->deadline().has_value();
    EXPECT_EQ(files().size(), stillReceiving ? 1u : 0u);
    receiver.reset();
    EXPECT_TRUE(files().empty());
    // Nor anything anywhere else: at most the two folders.
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
      EXPECT_TRUE(e.path() == dir / "data" || e.path() == folder()) << base::pathToUTF8(e.path());
    }
  }
}

TEST_F(Receiving, TheSessionLimitCountsCancelledTransfers) {
  for (int i = 0; i < 4; ++i) {
    receive(start("big.mp4", 10'000'000));
    receive(cancel);
  }
  receive(start("five.mp4", 5'000'000));
  receive(bytes(100));
  // Four cancelled 10,000,000-byte starts plus this 5,000,000 make 45,000,000, although only 100
  // bytes arrived: the total counts declared sizes.
  receive(cancel);  // 45,000,000 declared so far
  EXPECT_EQ(receiver->received(), 45'000'000);
  // 45,000,000 + 6,000,000 = 51,000,000 is over the limit and refused, while 5,000,000 next
  // reaches exactly 50,000,000 and is accepted.
  receive(start("six.mp4", 6'000'000));
  EXPECT_EQ(lastError(), refused);
  // Cleared so that an empty list shows the next start got no reply at all.
  sent.clear();
  receive(start("five.mp4", 5'000'000));
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(receiver->received(), 50'000'000);
}

TEST_F(Receiving, ATransferRunsOutOfTime) {
  make(50ms);
  EXPECT_FALSE(receiver->deadline());
  const auto before = std::chrono::steady_clock::now();
  receive(start("a.pdf", 10));
  auto deadline = receiver->deadline();
  ASSERT_TRUE(deadline);
  EXPECT_GE(*deadline, before + 50ms);
  // Called straight away without waiting out the 50 ms, and the timeout reply is still expected.
  receiver->expire();
  EXPECT_EQ(lastError(), "The transfer timed out.");
  EXPECT_FALSE(receiver->deadline());
  EXPECT_TRUE(files().empty());
}

TEST_F(Receiving, AFolderThatCannotBeMadeIsReported) {
  // A regular file stands where the "data" folder must go, so the receiver cannot create its
  // folder.
  std::ofstream(dir / "data") << "a file where the folder's parent should be";
  receive(start("a.pdf", 10));
  EXPECT_EQ(lastError(), "The PC could not create its received files folder.");
  // The failed start left no transfer, so these bytes draw no reply and the end reports
  // endedEarly.
  receive(bytes(10));
  receive(end);
  EXPECT_EQ(lastError(), endedEarly);
}

#ifndef _WIN32
// The process dies at each step of a transfer in turn: nothing half-written
// ever carries a final name, and the next start sweeps what the cut transfer
// left, and only that.
TEST_F(Receiving, ACrashAtAnyStepLeavesNoHalfFileAndTheNextStartSweeps) {
  const std::size_t size = 2 * fileChunkBytes + 100;
  const std::vector<rtc::Message> steps = {start("scan.pdf", static_cast<std::int64_t>(size)),
                                           bytes(fileChunkBytes, 'a'), bytes(fileChunkBytes, 'a'), bytes(100, 'a'),
                                           end};
  // diesAfter runs from 0, dying before any message, to steps.size(), dying after the end message.
  for (std::size_t diesAfter = 0; diesAfter <= steps.size(); ++diesAfter) {
    SCOPED_TRACE("dies after step " + std::to_string(diesAfter));
    testing::TempDir data;
    const auto received = data.path() / "Received files";
    // Neighbours that look alike but are not the cut transfer's.
    ASSERT_TRUE(base::makeOwnerOnlyFolder(received));
    std::ofstream(received / "notes-incoming-1.txt") << "mine";
    std::ofstream(data.path() / "incoming-plan.txt") << "mine";
    std::ofstream(data.path() / "saved-pcs-Xy12") << "[]";

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child feeds the first diesAfter steps and then SIGKILLs itself, so no destructor runs
    // and the receiver gets no chance to discard its file.
    if (child == 0) {
      fileReceiver r(received, [](const nlohmann::ordered_json&) {});
      for (std::size_t i = 0; i < diesAfter; ++i) r.receive(steps[i]);
      ::kill(::getpid(), SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Confirms the child died by the signal rather than exiting some other way.
    ASSERT_TRUE(WIFSIGNALED(status));

    const bool finished = diesAfter == steps.size();
    // A file ending in "-scan.pdf" must hold the whole content; temporary names are generated, so
    // they collapse into one placeholder.
    auto listing = [&] {
      std::vector<std::string> names;
      for (const auto& e : std::filesystem::directory_iterator(received)) {
        const auto name = base::pathToUTF8(e.path().filename());
        if (name.ends_with("-scan.pdf")) {
          std::ifstream in(e.path(), std::ios::binary);
          EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), std::string(size, 'a'));
          names.push_back("<saved>-scan.pdf");
        } else {
          names.push_back(name.starts_with("incoming-") ? "incoming-<temporary>" : name);
        }
      }
      std::sort(names.begin(), names.end());
      return names;
    };
    std::vector<std::string> before = {finished ? "<saved>-scan.pdf" : "incoming-<temporary>", "notes-incoming-1.txt"};
    // With no step delivered, no start was received, so only the neighbour is there.
    if (diesAfter == 0) before = {"notes-incoming-1.txt"};
    std::sort(before.begin(), before.end());
    EXPECT_EQ(listing(), before);

    Config c;
    c.IP = "127.0.0.1";
    c.Desktop = std::make_shared<testing::FakeDesktop>();
    c.Directory = data.path();
    c.DisableOfflinePairing = true;
    // Starting a Service on the data directory performs the sweep; afterwards the temporary file
    // is gone, while the saved file and the neighbour inside the folder remain.
    ASSERT_TRUE(Service::New(c));
    std::vector<std::string> after = {"notes-incoming-1.txt"};
    if (finished) after.insert(after.begin(), "<saved>-scan.pdf");
    EXPECT_EQ(listing(), after);
    EXPECT_TRUE(std::filesystem::exists(data.path() / "incoming-plan.txt"));
    // The service is expected to remove "saved-pcs-Xy12" in the data directory and to keep
    // "incoming-plan.txt".
    EXPECT_FALSE(std::filesystem::exists(data.path() / "saved-pcs-Xy12"));
  }
}
#endif

}  // namespace
}  // namespace quillmar::host
