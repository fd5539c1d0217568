/*
 * Checks the pure helpers behind the offline servers, with no sockets involved. They decide which
 * client addresses count as local peers, map request paths to the web app's files and content
 * types, and limit pairing attempts per address and in total over a sliding minute. They also
 * render the certificate page. The attempt tests pass explicit time points, so the window logic
 * runs on a fixed clock rather than the wall clock.
 */
#include "host/offline_web.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/paths.h"

namespace quillmar::host {
namespace {

TEST(OfflineWeb, OnlyPrivateAndLoopbackClientsArePeers) {
  for (const auto& [remote, ok] : std::initializer_list<std::pair<const char*, bool>>{
           {"192.168.1.5:50000", true},  {"10.0.0.1:1", true},         {"172.16.0.1:2", true},
           {"172.31.255.255:2", true},   {"172.32.0.1:2", false},      {"127.0.0.1:80", true},
           {"[::1]:80", true},           {"[fd00::1]:9", true},        {"[2001:db8::1]:9", false},
           {"203.0.113.9:443", false},   {"169.254.1.1:80", false},    {"192.168.1.5", false},
           {"localhost:80", false},      {"[::1:80", false},           {"", false},
       }) {
    EXPECT_EQ(privatePeer(remote), ok) << remote;
  }
}

// A path maps to a file only when it starts with "/" and names a listed asset. The page routes map
// to index.html, but "/index.html" itself does not. Paths with "..", paths under tests, and
// relative paths get nothing.
TEST(OfflineWeb, PathsServeTheAppsFilesWithTheirTypesAndNothingElse) {
  struct Case {
    const char* path;
    const char* file;  // null: 404
    const char* type;
  };
  for (const auto& c : {
           Case{"/", "index.html", "text/html; charset=utf-8"},
           Case{"/app", "index.html", "text/html; charset=utf-8"},
           Case{"/privacy", "index.html", "text/html; charset=utf-8"},
           Case{"/app.js", "app.js", "text/javascript; charset=utf-8"},
           Case{"/lib/link.js", "lib/link.js", "text/javascript; charset=utf-8"},
           Case{"/styles.css", "styles.css", "text/css; charset=utf-8"},
           Case{"/icon.svg", "icon.svg", "image/svg+xml"},
           Case{"/icon-512.png", "icon-512.png", "image/png"},
           Case{"/manifest.webmanifest", "manifest.webmanifest", "application/manifest+json"},
           Case{"/index.html", nullptr, nullptr},
           Case{"/lib/../app.js", nullptr, nullptr},
           Case{"/../relay/api.cpp", nullptr, nullptr},
           Case{"/tests/link.test.mjs", nullptr, nullptr},
           Case{"app.js", nullptr, nullptr},
       }) {
    SCOPED_TRACE(c.path);
    auto a = offlineAsset(c.path);
    ASSERT_EQ(a.has_value(), c.file != nullptr);
    if (!a) continue;
    EXPECT_EQ(a->file, c.file);
    EXPECT_EQ(a->contentType, c.type);
  }
}

// The list is kept by hand: a module added to the web app must be added to it.
TEST(OfflineWeb, EveryFileTheWebAppShipsIsServed) {
  // Only the top folder, lib and ui are walked, with no recursion, matching the folders the server
  // test fetches.
  const std::filesystem::path web = testing::sourcePath("web");
  int seen = 0;
  for (const auto& folder : {web, web / "lib", web / "ui"}) {
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      if (!entry.is_regular_file()) continue;
      const auto rel = std::filesystem::relative(entry.path(), web).generic_string();
      if (rel == "index.html") continue;  // served for the app's pages
      SCOPED_TRACE(rel);
      auto a = offlineAsset("/" + rel);
      ASSERT_TRUE(a.has_value());
      EXPECT_EQ(a->file, rel);
      ++seen;
    }
  }
  // The lower bound guards against the walk silently finding an empty or wrong folder and passing
  // with no checks.
  EXPECT_GT(seen, 10);
}

// With eight attempts at t0..t0+7s, the ninth at 8s is refused while another address is still
// allowed. At 59.999s the attempt at t0 is still counted, so the address stays refused. At 60s it
// has left the window. That refusal at 60s would not pass if refused attempts were counted, so
// refusals are not recorded.
TEST(OfflineWeb, AttemptsAreLimitedPerAddressAndInAllWithinASlidingMinute) {
  using Clock = AttemptWindow::Clock;
  const Clock::time_point t0{};
  AttemptWindow w;
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(w.allow("192.168.1.5", t0 + std::chrono::seconds(i))) << i;
  EXPECT_FALSE(w.allow("192.168.1.5", t0 + std::chrono::seconds(8)));  // the ninth
  EXPECT_TRUE(w.allow("192.168.1.6", t0 + std::chrono::seconds(8)));
  // The first attempt leaves the window 60 seconds after it was made.
  EXPECT_FALSE(w.allow("192.168.1.5", t0 + std::chrono::milliseconds(59999)));
  EXPECT_TRUE(w.allow("192.168.1.5", t0 + std::chrono::seconds(60)));

  AttemptWindow all;
  // i/5 spreads the 40 attempts over 10.0.0.0..10.0.0.7, five each, so no single address reaches
  // its own limit of eight and only the total of 40 applies.
  for (int i = 0; i < 40; ++i) EXPECT_TRUE(all.allow("10.0.0." + std::to_string(i / 5), t0)) << i;
  EXPECT_FALSE(all.allow("10.0.1.1", t0));  // the 41st, from a fresh address
  EXPECT_TRUE(all.allow("10.0.1.1", t0 + std::chrono::seconds(60)));
}

TEST(OfflineWeb, TheCertificatePageShowsTheFingerprintEscapedAndLinksBothDownloads) {
  // The fingerprint carries markup so the test can show that the page escapes it rather than
  // embedding it raw.
  const auto page = certificatePage("AB:CD<script>");
  EXPECT_NE(page.find("<title>Quillmar certificate</title>"), std::string::npos);
  EXPECT_NE(page.find("Connect to your own computer."), std::string::npos);
  EXPECT_NE(page.find("AB:CD&lt;script&gt;"), std::string::npos);
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_NE(page.find("href=\"/phone.mobileconfig\""), std::string::npos);
  EXPECT_NE(page.find("href=\"/ca.cer\""), std::string::npos);
}

}  // namespace
}  // namespace quillmar::host
