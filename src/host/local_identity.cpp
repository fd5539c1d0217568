#include "host/local_identity.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/file.h"
#include "base/openssl_handles.h"
#include "base/random.h"
#include "protocol/sealing.h"

namespace quillmar::host {

namespace {

using namespace std::chrono;

// Returned when only one of the two files exists, or when either read fails. A half-present pair
// is never completed automatically.
constexpr std::string_view incompleteText =
    "local certificate files are incomplete; restore both files or reset the local identity";
constexpr std::string_view invalidText = "invalid local identity files";
constexpr std::string_view unsupportedKeyText = "unsupported CA key";
constexpr std::string_view mismatchText = "local certificate and private key do not match";
constexpr std::string_view expiredText =
    "local CA expired; remove its trust from your phone and reset the local identity";

using base::ssl::Bio;
using base::ssl::Cert;
using base::ssl::Key;

// OpenSSL's own reason, for errors the caller returns as they are.
base::Error sslError(std::string_view what) {
  // Takes the oldest queued OpenSSL error and then empties the queue, so a stale entry cannot be
  // blamed on a later call.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  char reason[256] = {};
  // With nothing queued the message is just `what`, with no colon appended.
  if (code) ERR_error_string_n(code, reason, sizeof reason);
  return base::Error(std::string(what) + (code ? std::string(": ") + reason : std::string()));
}

// EVP_EC_gen yields null on failure, so every caller tests the Key before using it.
Key newKey() { return Key(EVP_EC_gen("P-256")); }

// Uniformly random in [0, 2^128).
bool setSerial(X509* cert) {
  // Sixteen random bytes read big-endian give a non-negative integer of at most 128 bits, well
  // within the 20-octet serial limit that X.509 certificates allow.
  std::array<std::uint8_t, 16> bytes{};
  base::secureRandom(bytes);
  base::ssl::Bignum bn(BN_bin2bn(bytes.data(), bytes.size(), nullptr));
  return bn && BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) != nullptr;
}

std::time_t toTime(system_clock::time_point t) { return system_clock::to_time_t(t); }

// One calendar year on, 29 February becoming 28 February.
system_clock::time_point yearAfter(system_clock::time_point t) {
  // Splits t into its day and the time within that day, so the time of day carries over unchanged
  // to the new date.
  const auto day = floor<days>(t);
  year_month_day ymd{day};
  ymd += years{1};
  // Only 29 February of a leap year fails ok() after adding a year. It becomes the last day of
  // February in the following year, with the time of day kept.
  if (!ymd.ok()) ymd = ymd.year() / ymd.month() / last;
  return sys_days(ymd) + (t - day);
}

bool addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // For the self-signed CA the issuer and subject are the same certificate. For the server
  // certificate the issuer is the CA, which is where the "keyid" authority key identifier is taken
  // from.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  base::ssl::Extension ext(
      X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

bool setName(X509_NAME* name, const std::string& commonName) {
  return X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.data()),
                                    static_cast<int>(commonName.size()), -1, 0) == 1;
}

// Lower-case, two digits per byte, so the four-byte tag in makeCA gives eight characters.
std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (std::uint8_t b : bytes) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", b);
    out += two;
  }
  return out;
}

// A view over the vector's storage, valid only while the vector lives and is unchanged.
std::string_view bytesText(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The CA's SHA-256 as people compare it: upper-case pairs joined by ":".
std::string fingerprint(const std::vector<std::uint8_t>& ca) {
  std::string out;
  // The digest text is read two characters at a time. Each pair becomes one upper-cased group,
  // with a colon before every group except the first.
  const std::string digest = protocol::digest(bytesText(ca));
  for (std::size_t i = 0; i < digest.size(); i += 2) {
    if (i) out += ':';
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(digest[i])));
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(digest[i + 1])));
  }
  return out;
}

base::Result<Cert> makeCA(EVP_PKEY* key, system_clock::time_point now) {
  Cert cert(X509_new());
  // Four random bytes give each created CA its own subject name, so two CAs made by separate
  // resets can be told apart.
  std::array<std::uint8_t, 4> tag{};
  base::secureRandom(tag);
  const std::string name = "Quillmar Local " + hex(tag);
  // The chain stops at the first failing step, and sslError reports OpenSSL's reason. The CA is
  // valid from five minutes before now, which tolerates a slightly slow clock, until one calendar
  // year on. pathlen:0 allows it to sign only end-entity certificates.
  const bool ok = cert && X509_set_version(cert.get(), X509_VERSION_3) == 1 && setSerial(cert.get()) &&
                  ASN1_TIME_set(X509_getm_notBefore(cert.get()), toTime(now - minutes(5))) &&
                  ASN1_TIME_set(X509_getm_notAfter(cert.get()), toTime(yearAfter(now))) &&
                  setName(X509_get_subject_name(cert.get()), name) &&
                  setName(X509_get_issuer_name(cert.get()), name) && X509_set_pubkey(cert.get(), key) == 1 &&
                  addExtension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0") &&
                  addExtension(cert.get(), cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign,cRLSign") &&
                  addExtension(cert.get(), cert.get(), NID_subject_key_identifier, "hash") &&
                  X509_sign(cert.get(), key, EVP_sha256()) > 0;
  if (!ok) return base::fail(sslError("local CA certificate could not be made"));
  return cert;
}

base::Result<Cert> issueServer(X509* ca, EVP_PKEY* caKey, EVP_PKEY* key, const base::IPAddress& ip,
                               system_clock::time_point now) {
  Cert cert(X509_new());
  std::string names = "IP:127.0.0.1,DNS:localhost";
  if (const auto text = ip.toString(); text != "127.0.0.1") names = "IP:" + text + "," + names;
  // Valid for thirty days, back-dated five minutes like the CA. The next step cuts notAfter down
  // if the CA ends sooner.
  bool ok = cert && X509_set_version(cert.get(), X509_VERSION_3) == 1 && setSerial(cert.get()) &&
            ASN1_TIME_set(X509_getm_notBefore(cert.get()), toTime(now - minutes(5))) &&
            ASN1_TIME_set(X509_getm_notAfter(cert.get()), toTime(now + days(30))) &&
            setName(X509_get_subject_name(cert.get()), "Quillmar Host") &&
            X509_set_issuer_name(cert.get(), X509_get_subject_name(ca)) == 1 && X509_set_pubkey(cert.get(), key) == 1;
  // Never outlives the CA that vouches for it.
  if (ok && ASN1_TIME_compare(X509_get0_notAfter(cert.get()), X509_get0_notAfter(ca)) > 0)
    ok = X509_set1_notAfter(cert.get(), X509_get0_notAfter(ca)) == 1;
  // Extensions are added only after notAfter is settled. The authority key identifier copies the
  // CA's subject key identifier through the context built in addExtension.
  ok = ok && addExtension(cert.get(), ca, NID_subject_alt_name, names.c_str()) &&
       addExtension(cert.get(), ca, NID_basic_constraints, "critical,CA:FALSE") &&
       addExtension(cert.get(), ca, NID_key_usage, "critical,digitalSignature") &&
       addExtension(cert.get(), ca, NID_ext_key_usage, "serverAuth") &&
       addExtension(cert.get(), ca, NID_authority_key_identifier, "keyid") &&
       X509_sign(cert.get(), caKey, EVP_sha256()) > 0;
  if (!ok) return base::fail(sslError("server certificate could not be issued"));
  return cert;
}

// The writer must return 1 on success, as OpenSSL's PEM writers do. The memory BIO's contents are
// copied into a string before the BIO is freed.
std::optional<std::string> pem(const std::function<int(BIO*)>& write) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) return std::nullopt;
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::optional<std::string> keyPEM(EVP_PKEY* key) {
  // Unencrypted PEM: no cipher and no passphrase are given.
  return pem([key](BIO* b) { return PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
}
std::optional<std::string> certPEM(X509* cert) {
  return pem([cert](BIO* b) { return PEM_write_bio_X509(b, cert); });
}

// The whole file; nullopt when it does not exist, an error when it cannot be read.
base::Result<std::optional<std::string>> readIfPresent(const std::filesystem::path& path) {
  // Only a missing file counts as absent. Any other open error is a failure, so Certificates never
  // creates a new CA over files it could not read.
  auto f = base::openForReading(path);
  if (!f) {
    if (f.error() == std::errc::no_such_file_or_directory) return std::optional<std::string>();
    return base::fail("read " + base::pathToUTF8(path.filename()) + ": " + f.error().message());
  }
  std::string text;
  std::array<std::uint8_t, 4096> buf{};
  for (;;) {
    auto n = f->read(buf);
    // An empty result is a read error; zero bytes means end of file.
    if (!n) return base::fail("read " + base::pathToUTF8(path.filename()) + " failed");
    if (*n == 0) break;
    text.append(reinterpret_cast<const char*>(buf.data()), *n);
    // Text over 1 MiB is refused. The check runs after each append, so at most one 4096-byte
    // buffer past the limit is ever held.
    if (text.size() > 1 << 20) return base::fail("read " + base::pathToUTF8(path.filename()) + ": too large");
  }
  return std::optional<std::string>(std::move(text));
}

base::Result<void> writeNew(const std::filesystem::path& path, std::string_view text) {
  auto f = base::createExclusive(path);
  // Errors from creating the file carry the system message; a failed write or close gives only the
  // file name.
  if (!f) return base::fail("write " + base::pathToUTF8(path.filename()) + ": " + f.error().message());
  if (!f->writeAll(text) || !f->close()) return base::fail("write " + base::pathToUTF8(path.filename()) + " failed");
  return {};
}

bool hasPemBlock(const std::string& text) {
  // PEM_read_bio finds the first PEM block anywhere in the text. Its decoded parts are freed at
  // once and the error queue is cleared, because only whether a block exists matters here.
  Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  const bool found = bio && PEM_read_bio(bio.get(), &name, &header, &data, &len) == 1;
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  ERR_clear_error();
  return found;
}

struct LocalCA {
  Cert cert;
  Key key;
};

base::Result<LocalCA> loadCA(const std::string& certText, const std::string& keyText, system_clock::time_point now) {
  // Text with no PEM block gets the plain invalid message, instead of an OpenSSL reason from the
  // parsers below.
  if (!hasPemBlock(certText) || !hasPemBlock(keyText)) return base::fail(std::string(invalidText));
  Bio certBio(BIO_new_mem_buf(certText.data(), static_cast<int>(certText.size())));
  LocalCA ca;
  ca.cert.reset(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
  if (!ca.cert) return base::fail(sslError("local CA certificate could not be read"));
  Bio keyBio(BIO_new_mem_buf(keyText.data(), static_cast<int>(keyText.size())));
  ca.key.reset(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  if (!ca.key) return base::fail(sslError("local CA key could not be read"));
  // Only EC keys are accepted, the same kind newKey makes.
  if (!EVP_PKEY_is_a(ca.key.get(), "EC")) return base::fail(std::string(unsupportedKeyText));
  EVP_PKEY* pub = X509_get0_pubkey(ca.cert.get());
  // The certificate's public key must be EC and equal to the private key, and the certificate must
  // be a CA. Every one of these failures gives the same mismatch message, after the error queue is
  // cleared.
  if (!pub || !EVP_PKEY_is_a(pub, "EC") || EVP_PKEY_eq(pub, ca.key.get()) != 1 || X509_check_ca(ca.cert.get()) == 0) {
    ERR_clear_error();
    return base::fail(std::string(mismatchText));
  }
  // A CA ending within the next 24 hours is treated as expired, so a server certificate is never
  // issued for less than a day. A result of at most zero also covers a notAfter that cannot be
  // compared.
  std::time_t soon = toTime(now + hours(24));
  if (X509_cmp_time(X509_get0_notAfter(ca.cert.get()), &soon) <= 0) return base::fail(std::string(expiredText));
  return ca;
}

base::Result<LocalCA> createCA(const std::filesystem::path& directory, system_clock::time_point now) {
  LocalCA ca;
  ca.key = newKey();
  if (!ca.key) return base::fail(sslError("local CA key could not be made"));
  auto cert = makeCA(ca.key.get(), now);
  if (!cert) return base::fail(cert.error());
  ca.cert = std::move(*cert);
  const auto keyText = keyPEM(ca.key.get());
  const auto certText = certPEM(ca.cert.get());
  if (!keyText || !certText) return base::fail(sslError("local CA could not be encoded"));
  // The key first: a certificate on disk always has its key beside it.
  if (auto r = writeNew(directory / localCAKeyFileName, *keyText); !r) return base::fail(r.error());
  // If this write fails the key stays on disk alone, and the next call then finds the pair
  // incomplete.
  if (auto r = writeNew(directory / localCAFileName, *certText); !r) return base::fail(r.error());
  return ca;
}

}  // namespace

base::Result<Identity> Certificates(const std::filesystem::path& directory, const base::IPAddress& ip,
                                    system_clock::time_point now) {
  // The folder is made owner-only before either file is read or created.
  if (!base::makeOwnerOnlyFolder(directory)) return base::fail("create data folder failed");
  auto certText = readIfPresent(directory / localCAFileName);
  auto keyText = readIfPresent(directory / localCAKeyFileName);
  base::Result<LocalCA> ca = base::fail(std::string(incompleteText));
  // Both reads must succeed. Both files absent means first use, and both present means reuse.
  // Every other case, including any read error, keeps the incomplete error set above.
  if (certText && keyText && !*certText && !*keyText) {
    ca = createCA(directory, now);
  } else if (certText && keyText && *certText && *keyText) {
    ca = loadCA(**certText, **keyText, now);
  }
  if (!ca) return base::fail(ca.error());

  // The server key is new on every call and is only returned in memory, never written to the
  // folder.
  Key key = newKey();
  if (!key) return base::fail(sslError("server key could not be made"));
  auto server = issueServer(ca->cert.get(), ca->key.get(), key.get(), ip, now);
  if (!server) return base::fail(server.error());

  Identity id;
  const auto serverPEM = certPEM(server->get());
  const auto serverKeyPEM = keyPEM(key.get());
  unsigned char* der = nullptr;
  // Given a null output pointer, i2d_X509 allocates the DER buffer itself. The buffer is copied
  // into id.CA and then released with OPENSSL_free.
  const int derLen = i2d_X509(ca->cert.get(), &der);
  if (!serverPEM || !serverKeyPEM || derLen <= 0) return base::fail(sslError("local identity could not be encoded"));
  id.certificatePEM = *serverPEM;
  id.keyPEM = *serverKeyPEM;
  id.CA.assign(der, der + derLen);
  OPENSSL_free(der);
  id.Fingerprint = fingerprint(id.CA);
  return id;
}

base::Result<std::string> profileUUID() {
  std::array<std::uint8_t, 16> b{};
  base::secureRandom(b);
  // Sets the version nibble to 4 and the top two variant bits to binary 10, as a version 4 UUID
  // requires.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  const std::string h = hex(b);
  // Thirty-two hex digits split into groups of 8, 4, 4, 4 and 12.
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

base::Result<std::string> IPhoneProfile(const Identity& identity) {
  auto outerUUID = profileUUID();
  auto rootUUID = profileUUID();
  if (!outerUUID || !rootUUID) return base::fail("profile id could not be made");
  // Derived from the CA's digest, so one CA always gets the same identifier, while both UUIDs
  // change on every call.
  const std::string identifier = "app.quillmar.local." + protocol::digest(bytesText(identity.CA)).substr(0, 24);
  // Base64 needs 4 characters per started group of 3 bytes, plus one for the NUL that
  // EVP_EncodeBlock writes. For example, 500 bytes need 668 + 1. The string is then cut to the
  // returned length, which excludes the NUL.
  std::string data(4 * ((identity.CA.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(data.data()), identity.CA.data(),
                                static_cast<int>(identity.CA.size()));
  data.resize(static_cast<std::size_t>(n));
  // Only base64 text, hex digits and fixed words are placed between the tags, so nothing here
  // needs XML escaping.
  return std::string(
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
             "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
             "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
             "<plist version=\"1.0\">\n<dict>\n"
             "  <key>PayloadContent</key>\n  <array>\n    <dict>\n"
             "      <key>PayloadCertificateFileName</key>\n      <string>Quillmar-Local-CA.cer</string>\n"
             "      <key>PayloadContent</key>\n      <data>") +
         data +
         "</data>\n"
         "      <key>PayloadDisplayName</key>\n      <string>Quillmar Local CA</string>\n"
         "      <key>PayloadIdentifier</key>\n      <string>" +
         identifier +
         ".root</string>\n"
         "      <key>PayloadType</key>\n      <string>com.apple.security.root</string>\n"
         "      <key>PayloadUUID</key>\n      <string>" +
         *rootUUID +
         "</string>\n"
         "      <key>PayloadVersion</key>\n      <integer>1</integer>\n"
         "    </dict>\n  </array>\n"
         "  <key>PayloadDescription</key>\n  <string>Trust this certificate only after comparing its SHA-256 "
         "fingerprint with the one shown on your own computer. It installs one local certificate authority "
         "for encrypted connections to Quillmar on that computer. It does not enroll this phone in device "
         "management.</string>\n"
         "  <key>PayloadDisplayName</key>\n  <string>Quillmar Local Certificate</string>\n"
         "  <key>PayloadIdentifier</key>\n  <string>" +
         identifier +
         "</string>\n"
         "  <key>PayloadRemovalDisallowed</key>\n  <false/>\n"
         "  <key>PayloadType</key>\n  <string>Configuration</string>\n"
         "  <key>PayloadUUID</key>\n  <string>" +
         *outerUUID +
         "</string>\n"
         "  <key>PayloadVersion</key>\n  <integer>1</integer>\n"
         "</dict>\n</plist>\n";
}

}  // namespace quillmar::host
