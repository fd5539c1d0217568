#include <sys/stat.h>

#include <gtest/gtest.h>

#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "relay/accounts.h"
#include "relay/crypto.h"
#include "relay/files.h"
#include "relay/grants.h"
#include "support/temp_dir.h"
#include "verify.h"

namespace quillmar::relay {
namespace {

using namespace std::chrono_literals;

const TimePoint t0 = TimePoint(std::chrono::milliseconds(1'750'000'000'000));

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

mode_t modeOf(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

class AccountsTest : public ::testing::Test {
 protected:
  quillmar::testing::TempDir dir_;
  Accounts accounts_{dir_.path()};
};

TEST_F(AccountsTest, SecretsAreStoredOnlyAsHashes) {
  auto issued = accounts_.add("alice", t0);
  ASSERT_TRUE(issued) << issued.error().text();
  EXPECT_TRUE(isLowerHex(issued->account, 64));
  EXPECT_TRUE(isBase64url(issued->code, 43));
  auto in = accounts_.signIn(issued->code, t0);
  ASSERT_TRUE(in && *in);
  EXPECT_EQ((*in)->account, issued->account);

  const auto file = dir_ / "accounts.json";
  EXPECT_EQ(modeOf(file), 0600u);
  const std::string text = slurp(file);
  EXPECT_EQ(text.find(issued->code), std::string::npos);
  EXPECT_EQ(text.find((*in)->credential), std::string::npos);
  EXPECT_NE(text.find(sha256Hex((*in)->credential)), std::string::npos);
  // No temporary files are left next to it.
  for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

TEST_F(AccountsTest, NamesAndDuplicates) {
  struct Case {
    std::string name;
    bool ok;
  };
  const Case cases[] = {
      {"alice", true},
      {"Ana María", true},
      {std::string(64, 'x'), true},
      {"", false},
      {std::string(65, 'x'), false},
      {"tab\there", false},
      {"line\nbreak", false},
      {"\xff\xfe", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Accounts::checkName(c.name).empty(), c.ok) << c.name;
  ASSERT_TRUE(accounts_.add("alice", t0));
  auto again = accounts_.add("alice", t0);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "An account named \"alice\" already exists.");
  EXPECT_FALSE(accounts_.add("", t0));
  EXPECT_FALSE(accounts_.issueCode("nobody", t0));
}

TEST_F(AccountsTest, FurtherCodesSignInToTheSameAccount) {
  auto first = accounts_.add("alice", t0);
  auto second = accounts_.issueCode("alice", t0);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->account, second->account);
  EXPECT_NE(first->code, second->code);
  auto a = accounts_.signIn(first->code, t0);
  auto b = accounts_.signIn(second->code, t0);
  ASSERT_TRUE(a && *a && b && *b);
  EXPECT_NE((*a)->credential, (*b)->credential);
  EXPECT_EQ(*accounts_.accountFor((*a)->credential, t0), first->account);
  EXPECT_EQ(*accounts_.accountFor((*b)->credential, t0), first->account);
}

TEST_F(AccountsTest, CodesExpire) {
  auto issued = accounts_.add("alice", t0);
  ASSERT_TRUE(issued);
  auto late = accounts_.signIn(issued->code, t0 + Accounts::codeLifetime);
  ASSERT_TRUE(late);
  EXPECT_FALSE(*late);
}

// The operator's command and the running service are two processes sharing
// one file; two objects on one folder stand in for them.
TEST_F(AccountsTest, SharedBetweenProcesses) {
  Accounts service(dir_.path());
  ASSERT_TRUE(service.accountFor(newToken(), t0));  // the service has read the (empty) state

  auto issued = accounts_.add("alice", t0);
  ASSERT_TRUE(issued);
  auto in = service.signIn(issued->code, t0);
  ASSERT_TRUE(in && *in);
  // Spent in one process, spent for all.
  auto again = accounts_.signIn(issued->code, t0);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(*accounts_.accountFor((*in)->credential, t0), issued->account);

  // A later account made elsewhere is seen without a restart.
  auto bob = accounts_.add("bob", t0);
  ASSERT_TRUE(bob);
  auto bobIn = service.signIn(bob->code, t0);
  ASSERT_TRUE(bobIn && *bobIn);
  EXPECT_EQ(*service.accountFor((*bobIn)->credential, t0), bob->account);
  EXPECT_EQ(*service.accountFor((*in)->credential, t0), issued->account);
}

TEST_F(AccountsTest, OldestCredentialsAreDropped) {
  ASSERT_TRUE(accounts_.add("alice", t0));
  std::vector<std::string> credentials;
  for (std::size_t i = 0; i <= Accounts::credentialLimit; ++i) {
    auto code = accounts_.issueCode("alice", t0);
    ASSERT_TRUE(code);
    auto in = accounts_.signIn(code->code, t0);
    ASSERT_TRUE(in && *in);
    credentials.push_back((*in)->credential);
  }
  EXPECT_FALSE(*accounts_.accountFor(credentials.front(), t0));
  EXPECT_TRUE(*accounts_.accountFor(credentials[1], t0));
  EXPECT_TRUE(*accounts_.accountFor(credentials.back(), t0));
}

TEST_F(AccountsTest, CredentialsExpire) {
  auto made = accounts_.add("alice", t0);
  ASSERT_TRUE(made);
  auto in = accounts_.signIn(made->code, t0);
  ASSERT_TRUE(in && *in);
  const auto& credential = (*in)->credential;
  EXPECT_EQ(*accounts_.accountFor(credential, t0 + Accounts::credentialLifetime - 1ms), made->account);
  EXPECT_FALSE(*accounts_.accountFor(credential, t0 + Accounts::credentialLifetime));
  // Another process reads the same end from the file.
  Accounts other(dir_.path());
  EXPECT_EQ(*other.accountFor(credential, t0 + Accounts::credentialLifetime - 1ms), made->account);
  EXPECT_FALSE(*other.accountFor(credential, t0 + Accounts::credentialLifetime));
}

TEST_F(AccountsTest, RevokingSignsOutEveryBrowserAndVoidsUnusedLinks) {
  Accounts service(dir_.path());
  auto alice = accounts_.add("alice", t0);
  auto bob = accounts_.add("bob", t0);
  ASSERT_TRUE(alice && bob);
  std::vector<std::string> credentials;
  for (int i = 0; i < 2; ++i) {
    auto code = i == 0 ? *alice : *accounts_.issueCode("alice", t0);
    auto in = service.signIn(code.code, t0);
    ASSERT_TRUE(in && *in);
    credentials.push_back((*in)->credential);
  }
  auto unused = accounts_.issueCode("alice", t0);
  auto bobIn = service.signIn(bob->code, t0);
  ASSERT_TRUE(unused && bobIn && *bobIn);

  auto revoked = accounts_.revoke("alice", t0);
  ASSERT_TRUE(revoked) << revoked.error().text();
  EXPECT_EQ(revoked->credentials, 2u);
  EXPECT_EQ(revoked->codes, 1u);
  // The running service notices without a restart.
  for (const auto& c : credentials) EXPECT_FALSE(*service.accountFor(c, t0));
  EXPECT_FALSE(*service.signIn(unused->code, t0));
  EXPECT_EQ(*service.accountFor((*bobIn)->credential, t0), bob->account);
  // The account stays, and a new link signs it in again.
  auto fresh = accounts_.issueCode("alice", t0);
  ASSERT_TRUE(fresh);
  auto back = service.signIn(fresh->code, t0);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->account, alice->account);

  auto nobody = accounts_.revoke("nobody", t0);
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().text(), "There is no account named \"nobody\".");
}

// While another process rewrites the file it holds the lock; a wrong code
// must be answered from memory rather than wait for it and read the file.
TEST_F(AccountsTest, AWrongCodeNeitherWaitsForTheLockNorReadsTheFile) {
  auto made = accounts_.add("alice", t0);
  ASSERT_TRUE(made);
  Accounts service(dir_.path());
  ASSERT_TRUE(service.accountFor(newToken(), t0));  // loaded once

  int lock = ::open((dir_ / "accounts.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  auto wrong = std::async(std::launch::async, [&] { return service.signIn(newToken(), t0); });
  const bool answered = wrong.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  ::close(lock);
  EXPECT_TRUE(answered);
  auto r = wrong.get();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  // The right code still works, under the lock.
  auto in = service.signIn(made->code, t0);
  ASSERT_TRUE(in && *in);
}

TEST_F(AccountsTest, CredentialsWithoutALifetimeLastOneFromTheFilesLastChange) {
  // As an earlier version wrote it: credentials as bare hashes.
  const std::string credential = newToken();
  nlohmann::json doc = {{"version", 1},
                        {"accounts",
                         {{{"id", std::string(64, 'a')},
                           {"name", "alice"},
                           {"created_at", 1},
                           {"signin_codes", nlohmann::json::array()},
                           {"credentials", {sha256Hex(credential)}}}}}};
  ASSERT_TRUE(writeFileAtomic(dir_ / "accounts.json", doc.dump()));
  const auto changed = std::filesystem::last_write_time(dir_ / "accounts.json");
  const auto changedAt = std::chrono::time_point_cast<TimePoint::duration>(std::chrono::file_clock::to_sys(changed));
  EXPECT_EQ(*accounts_.accountFor(credential, changedAt + Accounts::credentialLifetime - 1s), std::string(64, 'a'));
  EXPECT_FALSE(*accounts_.accountFor(credential, changedAt + Accounts::credentialLifetime + 1s));
  // The next change writes the end down, so it no longer moves.
  ASSERT_TRUE(accounts_.add("bob", t0));
  auto text = slurp(dir_ / "accounts.json");
  EXPECT_EQ(nlohmann::json::parse(text)["accounts"][0]["credentials"][0]["hash"], sha256Hex(credential));
  EXPECT_EQ(*accounts_.accountFor(credential, changedAt + Accounts::credentialLifetime - 1s), std::string(64, 'a'));
}

TEST_F(AccountsTest, DamagedFileIsAnError) {
  ASSERT_TRUE(writeFileAtomic(dir_ / "accounts.json", "{\"accounts\": [{\"id\": 1}]}"));
  auto r = accounts_.accountFor(newToken(), t0);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("is damaged"), std::string::npos);
  EXPECT_FALSE(accounts_.add("alice", t0));
}

TEST(GrantKeyTest, CreatedOnceAndReused) {
  quillmar::testing::TempDir dir;
  auto a = GrantKey::loadOrCreate(dir.path());
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(modeOf(dir / "grant-key.pem"), 0600u);
  EXPECT_TRUE(isBase64url(a->publicKey(), 43));
  auto b = GrantKey::loadOrCreate(dir.path());
  ASSERT_TRUE(b);
  EXPECT_EQ(a->publicKey(), b->publicKey());
  auto sig = b->sign("message");
  ASSERT_TRUE(sig);
  EXPECT_TRUE(testing::verifyEd25519(a->publicKey(), "message", *sig));
}

TEST(GrantKeyTest, RefusesAFileWithoutAnEd25519Key) {
  quillmar::testing::TempDir dir;
  ASSERT_TRUE(writeFileAtomic(dir / "grant-key.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"));
  auto k = GrantKey::loadOrCreate(dir.path());
  ASSERT_FALSE(k);
  EXPECT_NE(k.error().text().find("does not hold an Ed25519 private key"), std::string::npos);
}

TEST(FilesTest, LeftoversOfCutShortWritesAreRemoved) {
  quillmar::testing::TempDir dir;
  ASSERT_TRUE(writeFileAtomic(dir / "accounts.json", "{}"));
  for (const char* name : {"accounts.json.tmp-0123456789abcdef", "accounts.json.tmp-fedcba9876543210"})
    std::ofstream(dir / name) << "{\"accou";
  std::ofstream(dir / "saved.json.tmp-0123456789abcdef") << "{";
  auto removed = removeTemporaries(dir / "accounts.json");
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 2u);
  EXPECT_EQ(slurp(dir / "accounts.json"), "{}");
  EXPECT_TRUE(std::filesystem::exists(dir / "saved.json.tmp-0123456789abcdef"));
}

TEST(FilesTest, AnOpenDataFolderIsMadeOwnerOnly) {
  quillmar::testing::TempDir dir;
  const auto data = dir / "data";
  ASSERT_TRUE(ensureDataDir(data));
  EXPECT_EQ(modeOf(data), 0700u);
  ::chmod(data.c_str(), 0775);
  ASSERT_TRUE(ensureDataDir(data));
  EXPECT_EQ(modeOf(data), 0700u);
}

TEST(FilesTest, WriteOnceKeepsTheFirstContent) {
  quillmar::testing::TempDir dir;
  auto first = writeFileOnce(dir / "f", "one", 0640);
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  auto second = writeFileOnce(dir / "f", "two");
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  EXPECT_EQ(slurp(dir / "f"), "one");
  EXPECT_EQ(modeOf(dir / "f"), 0640u);
  ASSERT_TRUE(writeFileAtomic(dir / "f", "three"));
  EXPECT_EQ(slurp(dir / "f"), "three");
  EXPECT_EQ(modeOf(dir / "f"), 0600u);
  EXPECT_FALSE(readFile(dir / "f", 4));
  EXPECT_FALSE(readFile(dir / "missing", 4));
}

}  // namespace
}  // namespace quillmar::relay
