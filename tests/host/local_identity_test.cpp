// The local certificate authority against a real folder, read back with
// OpenSSL the way a phone's browser would check the server it vouches for.

#include "host/local_identity.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <string>

#include "support/temp_dir.h"

namespace quillmar::host {
namespace {

using namespace std::chrono;
using testing::TempDir;

const base::IPAddress lanIP = *base::parseIP("192.168.1.20");

std::string readText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}
void writeText(const std::filesystem::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using Cert = std::unique_ptr<X509, X509Free>;

Cert fromPEM(const std::string& text) {
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  Cert c(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return c;
}
Cert fromDER(const std::vector<std::uint8_t>& der) {
  const unsigned char* p = der.data();
  return Cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// Seconds since the Unix epoch of a certificate time.
std::int64_t unixTime(const ASN1_TIME* t) {
  std::unique_ptr<ASN1_TIME, void (*)(ASN1_TIME*)> epoch(ASN1_TIME_set(nullptr, 0), ASN1_TIME_free);
  int days = 0, secs = 0;
  EXPECT_EQ(ASN1_TIME_diff(&days, &secs, epoch.get(), t), 1);
  return std::int64_t{days} * 86400 + secs;
}
std::int64_t unixTime(system_clock::time_point t) { return duration_cast<seconds>(t.time_since_epoch()).count(); }

std::string commonName(X509* cert) {
  char cn[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
  return cn;
}

TEST(LocalIdentity, TheFirstStartMakesTheCAAndLaterStartsReuseItWithAFreshServerCertificate) {
  TempDir dir;
  const auto folder = dir.path() / "local";
  const auto now = system_clock::now();
  auto first = Certificates(folder, lanIP, now);
  ASSERT_TRUE(first) << first.error().text();
  const std::string caText = readText(folder / localCAFileName);
  EXPECT_NE(readText(folder / localCAKeyFileName).find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
#ifndef _WIN32
  for (const char* name : {localCAFileName, localCAKeyFileName}) {
    const auto perms = std::filesystem::status(folder / name).permissions();
    EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
        << name;
  }
  EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);
#endif

  // The fingerprint names the CA's DER bytes.
  EXPECT_TRUE(std::regex_match(first->Fingerprint, std::regex("([0-9A-F]{2}:){31}[0-9A-F]{2}")));
  unsigned char digest[32];
  EVP_Digest(first->CA.data(), first->CA.size(), digest, nullptr, EVP_sha256(), nullptr);
  char firstByte[3];
  std::snprintf(firstByte, sizeof firstByte, "%02X", digest[0]);
  EXPECT_TRUE(first->Fingerprint.starts_with(firstByte));
  auto ca = fromDER(first->CA);
  ASSERT_TRUE(ca);
  auto fileCA = fromPEM(caText);
  ASSERT_TRUE(fileCA);
  EXPECT_EQ(X509_cmp(ca.get(), fileCA.get()), 0);

  auto second = Certificates(folder, lanIP, now + minutes(1));
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->Fingerprint, first->Fingerprint);
  EXPECT_EQ(readText(folder / localCAFileName), caText);
  EXPECT_NE(second->certificatePEM, first->certificatePEM);
  EXPECT_NE(second->keyPEM, first->keyPEM);
}

TEST(LocalIdentity, TheCAAndTheServerCertificateAreWhatAPhoneChecks) {
  TempDir dir;
  const auto now = system_clock::now();
  auto id = Certificates(dir.path(), lanIP, now);
  ASSERT_TRUE(id) << id.error().text();
  auto ca = fromDER(id->CA);
  auto server = fromPEM(id->certificatePEM);
  ASSERT_TRUE(ca && server);

  EXPECT_TRUE(std::regex_match(commonName(ca.get()), std::regex("Quillmar Local [0-9a-f]{8}")));
  EXPECT_EQ(X509_check_ca(ca.get()), 1);
  EXPECT_EQ(X509_get_key_usage(ca.get()) & (KU_DIGITAL_SIGNATURE | KU_KEY_CERT_SIGN | KU_CRL_SIGN),
            static_cast<std::uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_CERT_SIGN | KU_CRL_SIGN));
  EXPECT_EQ(X509_get_pathlen(ca.get()), 0);
  EXPECT_NEAR(static_cast<double>(unixTime(X509_get0_notBefore(ca.get()))), static_cast<double>(unixTime(now - minutes(5))), 1);
  const auto year = unixTime(X509_get0_notAfter(ca.get())) - unixTime(now);
  EXPECT_TRUE(year == 365 * 86400 || year == 366 * 86400) << year;

  EXPECT_EQ(commonName(server.get()), "Quillmar Host");
  EXPECT_EQ(X509_check_ca(server.get()), 0);
  EXPECT_NEAR(static_cast<double>(unixTime(X509_get0_notAfter(server.get()))), static_cast<double>(unixTime(now + days(30))), 1);
  EXPECT_EQ(X509_check_ip_asc(server.get(), "127.0.0.1", 0), 1);
  EXPECT_EQ(X509_check_ip_asc(server.get(), "192.168.1.20", 0), 1);
  EXPECT_EQ(X509_check_host(server.get(), "localhost", 0, 0, nullptr), 1);
  EXPECT_NE(X509_check_ip_asc(server.get(), "192.168.1.21", 0), 1);

  // Its key is the server certificate's, and the CA vouches for it as a TLS server.
  BIO* keyBio = BIO_new_mem_buf(id->keyPEM.data(), static_cast<int>(id->keyPEM.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
  BIO_free(keyBio);
  ASSERT_TRUE(key);
  EXPECT_EQ(X509_check_private_key(server.get(), key), 1);
  EVP_PKEY_free(key);
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, ca.get());
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, server.get(), nullptr);
  X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
  EXPECT_EQ(X509_verify_cert(ctx), 1) << X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
}

TEST(LocalIdentity, DamagedOrForeignFilesAreRefusedAndLeftAsTheyAre) {
  TempDir source;
  ASSERT_TRUE(Certificates(source.path() / "a", lanIP));
  ASSERT_TRUE(Certificates(source.path() / "b", lanIP));
  auto server = Certificates(source.path() / "c", lanIP);
  ASSERT_TRUE(server);
  const std::string caA = readText(source.path() / "a" / localCAFileName);
  const std::string keyA = readText(source.path() / "a" / localCAKeyFileName);
  const std::string caB = readText(source.path() / "b" / localCAFileName);
  EVP_PKEY* rsa = EVP_RSA_gen(2048);
  ASSERT_TRUE(rsa);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, rsa, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const std::string rsaKey(data, static_cast<std::size_t>(BIO_get_mem_data(bio, &data)));
  BIO_free(bio);
  EVP_PKEY_free(rsa);

  struct Case {
    const char* what;
    std::optional<std::string> cert, key;
    std::string error;
  };
  const std::string incomplete =
      "local certificate files are incomplete; restore both files or reset the local identity";
  for (const auto& c : {
           Case{"the key deleted", caA, std::nullopt, incomplete},
           Case{"the certificate deleted", std::nullopt, keyA, incomplete},
           Case{"a certificate file without a PEM block", "not a certificate\n", keyA, "invalid local identity files"},
           Case{"a key that is not ECDSA", caA, rsaKey, "unsupported CA key"},
           Case{"another CA's certificate", caB, keyA, "local certificate and private key do not match"},
           Case{"a certificate that is no CA", server->certificatePEM, server->keyPEM,
                "local certificate and private key do not match"},
       }) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    if (c.cert) writeText(dir.path() / localCAFileName, *c.cert);
    if (c.key) writeText(dir.path() / localCAKeyFileName, *c.key);
    auto r = Certificates(dir.path(), lanIP);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_EQ(std::filesystem::exists(dir.path() / localCAFileName), c.cert.has_value());
    EXPECT_EQ(std::filesystem::exists(dir.path() / localCAKeyFileName), c.key.has_value());
    if (c.cert) {
      EXPECT_EQ(readText(dir.path() / localCAFileName), *c.cert);
    }
  }
}

TEST(LocalIdentity, ACANearItsEndIsRefusedAndTheServerCertificateNeverOutlivesIt) {
  TempDir dir;
  const auto made = system_clock::now() - days(360);
  auto first = Certificates(dir.path(), lanIP, made);
  ASSERT_TRUE(first) << first.error().text();
  const auto end = system_clock::time_point(seconds(unixTime(X509_get0_notAfter(fromDER(first->CA).get()))));

  auto late = Certificates(dir.path(), lanIP, end - hours(23));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), "local CA expired; remove its trust from your phone and reset the local identity");

  auto inTime = Certificates(dir.path(), lanIP, end - hours(25));
  ASSERT_TRUE(inTime) << inTime.error().text();
  EXPECT_EQ(unixTime(X509_get0_notAfter(fromPEM(inTime->certificatePEM).get())), unixTime(end));
  auto tenDays = Certificates(dir.path(), lanIP, end - days(10));
  ASSERT_TRUE(tenDays);
  EXPECT_EQ(unixTime(X509_get0_notAfter(fromPEM(tenDays->certificatePEM).get())), unixTime(end));
}

TEST(LocalIdentity, TheIPhoneProfileCarriesTheCAAsATrustedRoot) {
  TempDir dir;
  auto id = Certificates(dir.path(), lanIP);
  ASSERT_TRUE(id);
  auto profile = IPhoneProfile(*id);
  ASSERT_TRUE(profile) << profile.error().text();
  unsigned char digest[32];
  EVP_Digest(id->CA.data(), id->CA.size(), digest, nullptr, EVP_sha256(), nullptr);
  std::string identifier = "app.quillmar.local.";
  for (int i = 0; i < 12; ++i) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    identifier += two;
  }
  std::string der64(4 * ((id->CA.size() + 2) / 3) + 1, '\0');
  der64.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(der64.data()),
                                                        id->CA.data(), static_cast<int>(id->CA.size()))));
  for (const std::string& want : std::vector<std::string>{
           "<key>PayloadType</key>\n  <string>Configuration</string>",
           "<key>PayloadType</key>\n      <string>com.apple.security.root</string>",
           "<string>" + identifier + "</string>",
           "<string>" + identifier + ".root</string>",
           "<data>" + der64 + "</data>",
           std::string("<string>Quillmar Local Certificate</string>"),
           std::string("<string>Quillmar Local CA</string>"),
           std::string("<string>Quillmar-Local-CA.cer</string>"),
           std::string("<key>PayloadRemovalDisallowed</key>\n  <false/>"),
       }) {
    EXPECT_NE(profile->find(want), std::string::npos) << want;
  }
  const std::regex uuid("<key>PayloadUUID</key>\\s*<string>([0-9a-f-]{36})</string>");
  std::vector<std::string> uuids;
  for (auto it = std::sregex_iterator(profile->begin(), profile->end(), uuid); it != std::sregex_iterator(); ++it)
    uuids.push_back((*it)[1]);
  ASSERT_EQ(uuids.size(), 2u);
  EXPECT_NE(uuids[0], uuids[1]);
}

TEST(LocalIdentity, ProfileUUIDsAreVersion4) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (int i = 0; i < 32; ++i) {
    auto u = profileUUID();
    ASSERT_TRUE(u);
    EXPECT_TRUE(std::regex_match(*u, form)) << *u;
  }
}

}  // namespace
}  // namespace quillmar::host
