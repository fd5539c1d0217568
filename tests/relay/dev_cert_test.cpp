#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "relay/dev_cert.h"
#include "relay/files.h"
#include "support/temp_dir.h"

namespace quillmar::relay {
namespace {

using ::testing::Contains;

using Cert = std::unique_ptr<X509, void (*)(X509*)>;

Cert load(const std::filesystem::path& p) {
  std::FILE* f = std::fopen(p.c_str(), "r");
  X509* x = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
  if (f) std::fclose(f);
  return Cert(x, &X509_free);
}

std::string contents(const std::filesystem::path& p) { return readFile(p, 1 << 20).value_or(""); }

mode_t modeOf(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// What a TLS client checks: the chain up to the trusted CA and the name.
bool trusted(X509* ca, X509* leaf, const char* ip) {
  std::unique_ptr<X509_STORE, void (*)(X509_STORE*)> store(X509_STORE_new(), &X509_STORE_free);
  std::unique_ptr<X509_STORE_CTX, void (*)(X509_STORE_CTX*)> ctx(X509_STORE_CTX_new(), &X509_STORE_CTX_free);
  X509_STORE_add_cert(store.get(), ca);
  X509_STORE_CTX_init(ctx.get(), store.get(), leaf, nullptr);
  X509_VERIFY_PARAM_set1_ip_asc(X509_STORE_CTX_get0_param(ctx.get()), ip);
  X509_VERIFY_PARAM_set_purpose(X509_STORE_CTX_get0_param(ctx.get()), X509_PURPOSE_SSL_SERVER);
  return X509_verify_cert(ctx.get()) == 1;
}

TEST(DevCertificateTest, ServerCertificateChainsToTheDevelopmentCA) {
  quillmar::testing::TempDir dir;
  auto made = ensureDevCertificate(dir.path(), {{"127.0.0.1"}, {"localhost"}});
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(made->caFile, dir / "dev-ca.pem");
  EXPECT_EQ(modeOf(made->keyFile), 0600u);
  EXPECT_EQ(modeOf(dir / "dev-ca-key.pem"), 0600u);

  auto ca = load(made->caFile), leaf = load(made->certFile);
  ASSERT_TRUE(ca && leaf);
  EXPECT_TRUE(trusted(ca.get(), leaf.get(), "127.0.0.1"));
  EXPECT_FALSE(trusted(ca.get(), leaf.get(), "10.9.9.9"));
  EXPECT_EQ(X509_check_host(leaf.get(), "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ca(leaf.get()), 0);
  EXPECT_EQ(EVP_PKEY_get_id(X509_get0_pubkey(leaf.get())), EVP_PKEY_EC);
  EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(leaf.get())), 256);
}

TEST(DevCertificateTest, ReusedUntilTheNamesChange) {
  quillmar::testing::TempDir dir;
  ASSERT_TRUE(ensureDevCertificate(dir.path(), {{"127.0.0.1"}, {"localhost"}}));
  const auto ca = contents(dir / "dev-ca.pem"), cert = contents(dir / "dev-server.pem");
  ASSERT_TRUE(ensureDevCertificate(dir.path(), {{"127.0.0.1"}, {"localhost"}}));
  EXPECT_EQ(contents(dir / "dev-server.pem"), cert);

  // A new listen address needs a new server certificate, not a new authority
  // that every client would have to trust again.
  auto moved = ensureDevCertificate(dir.path(), {{"127.0.0.1", "10.1.2.3"}, {"localhost"}});
  ASSERT_TRUE(moved);
  EXPECT_EQ(contents(dir / "dev-ca.pem"), ca);
  EXPECT_NE(contents(dir / "dev-server.pem"), cert);
  auto caCert = load(dir / "dev-ca.pem"), leaf = load(dir / "dev-server.pem");
  EXPECT_TRUE(trusted(caCert.get(), leaf.get(), "10.1.2.3"));
  EXPECT_TRUE(trusted(caCert.get(), leaf.get(), "127.0.0.1"));

  // A damaged key is replaced rather than served.
  ASSERT_TRUE(writeFileAtomic(dir / "dev-server-key.pem", "junk"));
  ASSERT_TRUE(ensureDevCertificate(dir.path(), {{"127.0.0.1"}, {"localhost"}}));
  EXPECT_NE(contents(dir / "dev-server-key.pem"), "junk");
  EXPECT_EQ(contents(dir / "dev-ca.pem"), ca);
}

TEST(DevCertificateTest, NamesForTheListenAddress) {
  auto fixed = certificateNames("10.0.0.5");
  EXPECT_THAT(fixed.ips, Contains("10.0.0.5"));
  EXPECT_THAT(fixed.ips, Contains("127.0.0.1"));
  EXPECT_THAT(fixed.dns, Contains("localhost"));
  EXPECT_THAT(certificateNames("::1").ips, Contains("::1"));
  // A wildcard address is no name; loopback is always among the real ones.
  auto any = certificateNames("0.0.0.0");
  EXPECT_THAT(any.ips, Contains("127.0.0.1"));
  EXPECT_THAT(any.ips, ::testing::Not(Contains("0.0.0.0")));
}

}  // namespace
}  // namespace quillmar::relay
