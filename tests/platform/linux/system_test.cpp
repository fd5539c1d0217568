/*
 * Tests the Linux system layer on fixed tables and on the running machine. chooseNetworkAddresses
 * gets an optional default-route address and interface entries written as "address/prefix", and
 * returns the addresses to offer, in order. dataDirectoryFor builds the data path from a base
 * directory and a home directory. SingleInstance is tried on a lock directory made under the
 * temporary directory, with the process id in its name.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "platform/linux/system.h"

namespace quillmar::platform {
namespace {

TEST(ChooseNetworkAddresses, Situations) {
  struct Case {
    const char* name;
    std::optional<std::string> route;
    std::vector<std::string> interfaces;
    std::vector<std::string> want;
  } cases[] = {
      {"default route first, not twice", "192.168.1.20",
       {"127.0.0.1/8", "192.168.1.20/24", "10.0.0.5/8"}, {"192.168.1.20", "10.0.0.5"}},
      {"public route address is skipped", "203.0.113.7",
       {"203.0.113.7/24", "172.16.4.2/16", "10.1.2.3/8"}, {"172.16.4.2", "10.1.2.3"}},
      {"only link-local and loopback", std::nullopt, {"127.0.0.1/8", "169.254.3.4/16", "::1/128"}, {"127.0.0.1"}},
      {"no route, shared carrier range is not private", std::nullopt,
       {"100.64.0.9/10", "fd00::1/64", "10.9.8.7/24"}, {"10.9.8.7"}},
      {"mapped IPv6 and bad entries", std::nullopt,
       {"::ffff:192.168.5.6/128", "garbage", "10.0.0.1", "10.0.0.2/x", "10.0.0.3/33", "172.32.0.1/16"},
       {"192.168.5.6"}},
  };
  for (const auto& c : cases) EXPECT_EQ(chooseNetworkAddresses(c.route, c.interfaces), c.want) << c.name;
}

TEST(NetworkAddresses, NeverEmptyAndNeverLoopbackUnlessAlone) {
  auto list = NetworkAddresses();
  ASSERT_FALSE(list.empty());
  if (list.size() > 1) {
    // rfind with position 0 is zero only when the address starts with "127.".
    for (const auto& a : list) EXPECT_NE(a.rfind("127.", 0), 0u) << a;
  }
}

// An absolute base gets Quillmar/data added. An empty or relative base falls back to home's
// .local/share. With no home either, the path stays relative.
TEST(DataDirectory, Table) {
  EXPECT_EQ(dataDirectoryFor("/x/data", "/home/u"), "/x/data/Quillmar/data");
  EXPECT_EQ(dataDirectoryFor("", "/home/u"), "/home/u/.local/share/Quillmar/data");
  EXPECT_EQ(dataDirectoryFor("relative/x", "/home/u"), "/home/u/.local/share/Quillmar/data");
  EXPECT_EQ(dataDirectoryFor("", ""), "Quillmar/data");
}

TEST(SingleInstance, SecondStartLearnsThatOneRuns) {
  auto dir = std::filesystem::temp_directory_path() / ("quillmar-lock-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  {
    // The first lock is held while first lives, so second, made in the same process, reports that
    // one is running.
    auto first = SingleInstance(dir.string());
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->alreadyRunning());
    auto second = SingleInstance(dir.string());
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->alreadyRunning());
  }
  // Both earlier objects are destroyed at the end of the block, so the lock is free again.
  auto again = SingleInstance(dir.string());
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->alreadyRunning());

  // A lock directory that does not exist gives an error, not a result that says nothing is
  // running.
  auto missing = SingleInstance((dir / "no" / "such").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "instance lock unavailable");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quillmar::platform
