/*
 * Tests that ensureDevCertificate writes a development authority and a server certificate into a
 * folder, keeps both private keys owner-only, and reuses the files while the requested names stay
 * the same. It also checks that the authority is constrained, so it cannot vouch for names beyond
 * local ranges or the exact public listen addresses it was made for. The helpers load and write
 * PEM files with OpenSSL and build certificates signed by a chosen key. trusted verifies a leaf
 * against one trusted authority the way a TLS client does, including the IP name check. The last
 * test checks which names certificateNames derives from a listen address.
 */
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "relay/dev_cert.h"
#include "relay/files.h"
#include "support/temp_dir.h"

namespace quillmar::relay {
namespace {

using ::testing::Contains;

using Cert = std::unique_ptr<X509, void (*)(X509*)>;

// Returns an empty handle when the file cannot be opened or holds no PEM certificate, so callers
// test it before use. The file is closed on both paths.
Cert load(const std::filesystem::path& p) {
  std::FILE* f = std::fopen(p.c_str(), "r");
  X509* x = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
  if (f) std::fclose(f);
  return Cert(x, &X509_free);
}

// A failed read becomes an empty string, so two unreadable files would compare equal here.
std::string contents(const std::filesystem::path& p) { return readFile(p, 1 << 20).value_or(""); }

using Key = std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)>;

// Each call makes a fresh P-256 EC key, the type and 256-bit size the server key is expected to
// have.
Key newKey() { return Key(EVP_EC_gen("P-256"), &EVP_PKEY_free); }

// Same shape as load: an empty handle on a missing file or unparsable key, and the file closed
// either way.
Key loadKey(const std::filesystem::path& p) {
  std::FILE* f = std::fopen(p.c_str(), "r");
  EVP_PKEY* k = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
  if (f) std::fclose(f);
  return Key(k, &EVP_PKEY_free);
}

// A certificate for key with the given extensions, signed by the authority
// ca with caKey, or by itself when ca is null.
Cert certify(EVP_PKEY* key, X509* ca, EVP_PKEY* caKey, const std::vector<std::pair<int, std::string>>& exts) {
  // The serial is fixed at 7 because the tests never compare serials; only chain and name checks
  // matter.
  Cert cert(X509_new(), &X509_free);
  // Version value 2 is X.509 v3, the version that carries extensions such as basic constraints and
  // subject alternative names.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
  // The validity starts a minute in the past so a small clock difference cannot make the
  // certificate not yet valid, and it ends 365 days ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400 * 365);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("test"), -1, -1, 0);
  // With a null ca the certificate is self-issued: its issuer is its own subject.
  X509_set_issuer_name(cert.get(), ca ? X509_get_subject_name(ca) : X509_get_subject_name(cert.get()));
  X509_set_pubkey(cert.get(), key);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Extensions that refer to the issuer resolve against ca, or against the certificate itself when
  // it signs itself.
  X509V3_set_ctx(&ctx, ca ? ca : cert.get(), cert.get(), nullptr, nullptr, 0);
  for (const auto& [nid, value] : exts) {
    // Each pair is an extension NID and its configuration text, such as NID_subject_alt_name with
    // "IP:..." entries. X509_add_ext stores a copy, so the local extension is freed.
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signs with caKey when an authority is given, otherwise with the certificate's own key.
  X509_sign(cert.get(), caKey ? caKey : key, EVP_sha256());
  return cert;
}

// Writes whichever of certificate and key is non-null into one file, with the key unencrypted.
void writePem(const std::filesystem::path& p, X509* cert, EVP_PKEY* key) {
  std::FILE* f = std::fopen(p.c_str(), "w");
  if (cert) PEM_write_X509(f, cert);
  if (key) PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
}

// Keeps only the permission bits, e.g. 0600 for owner read and write. A failed stat leaves st
// zeroed, so the result is 0.
mode_t modeOf(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// What a TLS client checks: the chain up to the trusted CA and the name.
bool trusted(X509* ca, X509* leaf, const char* ip) {
  // Only ca is trusted, so the leaf must chain directly to it, and any name constraints on ca
  // apply to the leaf's names.
  std::unique_ptr<X509_STORE, void (*)(X509_STORE*)> store(X509_STORE_new(), &X509_STORE_free);
  std::unique_ptr<X509_STORE_CTX, void (*)(X509_STORE_CTX*)> ctx(X509_STORE_CTX_new(), &X509_STORE_CTX_free);
  X509_STORE_add_cert(store.get(), ca);
  X509_STORE_CTX_init(ctx.get(), store.get(), leaf, nullptr);
  // The expected name is an IP address, so the check passes only when the leaf lists that exact
  // address among its IP subject alternative names.
  X509_VERIFY_PARAM_set1_ip_asc(X509_STORE_CTX_get0_param(ctx.get()), ip);
  X509_VERIFY_PARAM_set_purpose(X509_STORE_CTX_get0_param(ctx.get()), X509_PURPOSE_SSL_SERVER);
  return X509_verify_cert(ctx.get()) == 1;
}

// The server certificate must verify for a listed address and fail for an unlisted one. It must
// not be an authority and must use a 256-bit EC key, and both private key files must be
// owner-only.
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
  // X509_check_ca returns 0 for a certificate that cannot act as an authority.
  EXPECT_EQ(X509_check_ca(leaf.get()), 0);
  EXPECT_EQ(EVP_PKEY_get_id(X509_get0_pubkey(leaf.get())), EVP_PKEY_EC);
  EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(leaf.get())), 256);
}

// The same names keep the server file byte for byte. An added address replaces only the server
// certificate, and a damaged key is replaced while the authority stays.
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

// Should the authority's key leak, it must not vouch for anyone's public site.
TEST(DevCertificateTest, TheAuthorityCertifiesOnlyLocalNames) {
  quillmar::testing::TempDir dir;
  ASSERT_TRUE(ensureDevCertificate(dir.path(), {{"127.0.0.1", "192.168.1.20"}, {"localhost"}}));
  auto ca = load(dir / "dev-ca.pem");
  auto caKey = loadKey(dir / "dev-ca-key.pem");
  ASSERT_TRUE(ca && caKey);
  struct Case {
    std::string altName;
    const char* ip;  // checked by the client, when the name is an address
    bool trusted;
  };
  // The first five cases are local-range addresses other than the two the authority was made for,
  // showing that the constraints cover whole ranges. The last two fail although one of their names
  // is local, because every name in a leaf must fit the constraints.
  const Case cases[] = {
      {"IP:192.168.77.3", "192.168.77.3", true},  // the PC's next address on the same network
      {"IP:10.1.2.3", "10.1.2.3", true},
      {"IP:172.20.0.9", "172.20.0.9", true},
      {"IP:100.100.1.1", "100.100.1.1", true},
      {"IP:127.0.0.2", "127.0.0.2", true},
      {"IP:8.8.8.8", "8.8.8.8", false},
      {"IP:203.0.113.5", "203.0.113.5", false},
      {"IP:2001:db8::1", "2001:db8::1", false},
      {"DNS:localhost,IP:8.8.8.8", "8.8.8.8", false},
      {"DNS:bank.example,IP:10.1.2.3", "10.1.2.3", false},
  };
  // Each case signs a fresh non-authority leaf with the authority's own key, so only the
  // authority's constraints can refuse it.
  for (const auto& c : cases) {
    auto key = newKey();
    auto leaf = certify(key.get(), ca.get(), caKey.get(),
                      {{NID_basic_constraints, "critical,CA:FALSE"}, {NID_subject_alt_name, c.altName}});
    EXPECT_EQ(trusted(ca.get(), leaf.get(), c.ip), c.trusted) << c.altName;
  }
}

TEST(DevCertificateTest, AnAuthorityIsRemadeWhenItCannotCoverTheNames) {
  quillmar::testing::TempDir dir;
  // One made by an older version, without constraints.
  auto oldKey = newKey();
  // A self-signed pathlen:0 authority with no name constraints, written into the folder before the
  // first call.
  auto old = certify(oldKey.get(), nullptr, nullptr,
                   {{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"}, {NID_key_usage, "critical,keyCertSign"}});
  writePem(dir / "dev-ca.pem", old.get(), nullptr);
  writePem(dir / "dev-ca-key.pem", nullptr, oldKey.get());
  const auto unconstrained = contents(dir / "dev-ca.pem");
  ASSERT_TRUE(ensureDevCertificate(dir.path(), {{"127.0.0.1"}, {"localhost"}}));
  const auto constrained = contents(dir / "dev-ca.pem");
  EXPECT_NE(constrained, unconstrained);

  // A public address is certified only when the service listens on it, and
  // then by an authority that names it exactly.
  ASSERT_TRUE(ensureDevCertificate(dir.path(), {{"127.0.0.1", "203.0.113.5"}, {"localhost"}}));
  // Adding a public listen address remakes the authority again, since the constrained one cannot
  // cover it.
  EXPECT_NE(contents(dir / "dev-ca.pem"), constrained);
  auto ca = load(dir / "dev-ca.pem"), leaf = load(dir / "dev-server.pem");
  EXPECT_TRUE(trusted(ca.get(), leaf.get(), "203.0.113.5"));
  auto caKey = loadKey(dir / "dev-ca-key.pem");
  auto key = newKey();
  // A public address next to the listen address, signed by the same key, must fail, because the
  // authority permits the listen address exactly and not its neighbours.
  auto neighbour = certify(key.get(), ca.get(), caKey.get(),
                         {{NID_basic_constraints, "critical,CA:FALSE"}, {NID_subject_alt_name, "IP:203.0.113.6"}});
  EXPECT_FALSE(trusted(ca.get(), neighbour.get(), "203.0.113.6"));
}

// A concrete listen address is included alongside loopback and localhost. An IPv6 address is kept
// as given.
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
