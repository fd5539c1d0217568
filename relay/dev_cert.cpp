/*
 * Keeps a development certificate authority and a server certificate as PEM files in a folder. The
 * files on disk are reused while they still fit, and replaced when they do not. certificateNames
 * gathers the addresses a listener can be reached on. ensureDevCertificate takes a file lock and
 * checks the authority: its key matches, it is fresh, and its name constraints permit those names.
 * It checks the server certificate against that authority only when the authority was reused, so a
 * new authority always brings a new server certificate. Each key and certificate pair is written
 * through writeFileAtomic, the key owner-only and the certificate readable by all.
 */
#include "relay/dev_cert.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <memory>

#include "base/ip.h"
#include "base/openssl_handles.h"
#include "relay/files.h"

namespace quillmar::relay {

namespace {

constexpr long caDays = 3650;
constexpr long serverDays = 365;
constexpr long renewDays = 30;  // a certificate this close to its end is replaced
// A PEM file larger than this makes readFile fail, so readKey and readCert return null and the
// file is regenerated rather than parsed.
constexpr std::size_t pemLimit = 64 * 1024;

using base::ssl::Bio;
using base::ssl::Cert;
using base::ssl::Key;

base::Error certError(std::string_view what) {
  return base::Error("Cannot create the development certificate (" + std::string(what) + ").");
}

// The BIO reads text in place, so text must outlive the returned handle; memBio callers keep the
// string alive for the BIO's whole use.
Bio memBio(std::string_view text) { return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))); }

// BIO_get_mem_data reports the length, so the copy does not depend on a terminating null byte.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// Any failure (missing, too large, not PEM, wrong content) gives null, and callers treat every one
// of these as there being no key and mint a new one.
Key readKey(const std::filesystem::path& path) {
  auto text = readFile(path, pemLimit);
  if (!text) return nullptr;
  auto bio = memBio(*text);
  return Key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

Cert readCert(const std::filesystem::path& path) {
  auto text = readFile(path, pemLimit);
  if (!text) return nullptr;
  auto bio = memBio(*text);
  return Cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

// The key is written unencrypted (no cipher, no passphrase); an empty result means failure, which
// writePair checks for.
std::string keyPem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) return {};
  return bioText(bio.get());
}

std::string certPem(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return {};
  return bioText(bio.get());
}

// Not expired and not about to be.
bool fresh(X509* cert) {
  // With renewDays at 30, soon is now plus 2,592,000 seconds; a certificate ending in 20 days
  // compares as not later than soon and is replaced. X509_cmp_time also returns 0 on error, which
  // counts as not fresh.
  time_t soon = time(nullptr) + renewDays * 86400;
  return X509_cmp_time(X509_get0_notAfter(cert), &soon) > 0;
}

// The ctx supplies the issuer and subject that values such as "hash" and "keyid:always" are
// computed from. X509_add_ext stores its own copy, so ext is freed whether or not adding
// succeeded.
bool addExt(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for key, signed by issuerKey (self-signed when issuer is null).
Cert makeCert(EVP_PKEY* key, const std::string& commonName, long days, X509* issuer, EVP_PKEY* issuerKey,
              const std::vector<std::pair<int, std::string>>& exts) {
  // Version numbers are zero-based in X509_set_version, so 2 makes an X.509 v3 certificate, which
  // the extensions require.
  Cert cert(X509_new());
  if (!cert || X509_set_version(cert.get(), 2) != 1) return nullptr;
  // A 127-bit random serial stays positive and within the 20 octets X.509 allows for serial
  // numbers.
  base::ssl::Bignum serial(BN_new());
  if (!serial || BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())))
    return nullptr;
  // An hour back, for clocks that lag a little.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  // days * 86400 seconds from now: 3650 days for the authority, 365 for the server certificate.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), days * 86400);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Quillmar"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                             -1, -1, 0);
  // With no issuer the certificate names itself as issuer, which makes it self-signed.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  if (X509_set_pubkey(cert.get(), key) != 1) return nullptr;
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The public key is set before this, because the subject key identifier "hash" is taken from it.
  // The authority key identifier of a server certificate is taken from issuer.
  X509V3_set_ctx(&ctx, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  for (const auto& [nid, value] : exts)
    if (!addExt(cert.get(), &ctx, nid, value)) return nullptr;
  // X509_sign returns the signature size on success, so anything at or below zero is a failure.
  if (X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) <= 0) return nullptr;
  return cert;
}

// Every listed IP and DNS name must match the certificate's subject alternative names; with no
// names at all it returns true.
bool covers(X509* cert, const CertificateNames& names) {
  for (const auto& ip : names.ips)
    if (X509_check_ip_asc(cert, ip.c_str(), 0) != 1) return false;
  for (const auto& dns : names.dns)
    if (X509_check_host(cert, dns.c_str(), dns.size(), 0, nullptr) != 1) return false;
  return true;
}

std::string altNames(const CertificateNames& names) {
  std::string out;
  for (const auto& dns : names.dns) out += (out.empty() ? "DNS:" : ",DNS:") + dns;
  for (const auto& ip : names.ips) out += (out.empty() ? "IP:" : ",IP:") + ip;
  return out;
}

// Address ranges a development service is reached on whatever its address
// of the day: loopback, private networks and shared address space.
constexpr std::string_view localRanges[] = {
    "127.0.0.0/255.0.0.0",
    "10.0.0.0/255.0.0.0",
    "172.16.0.0/255.240.0.0",
    "192.168.0.0/255.255.0.0",
    "100.64.0.0/255.192.0.0",
    "::1/ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
    "fc00::/fe00::",
};

// The authority's nameConstraints: the local ranges and localhost, plus any
// name given that they leave out, exactly.
std::string constraintsFor(const CertificateNames& names) {
  // Marked critical, so a client that cannot process name constraints must reject the authority
  // instead of ignoring the limits.
  std::string out = "critical,permitted;DNS:localhost";
  for (auto range : localRanges) out += ",permitted;IP:" + std::string(range);
  for (const auto& dns : names.dns)
    if (dns != "localhost") out += ",permitted;DNS:" + dns;
  for (const auto& ip : names.ips) {
    auto parsed = base::parseIP(ip);
    if (!parsed || parsed->isLoopback() || parsed->isPrivate() || parsed->isCGNAT()) continue;
    out += ",permitted;IP:" + parsed->toString() +
           (parsed->isIPv4() ? "/255.255.255.255" : "/ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
  }
  return out;
}

// Whether ca carries name constraints that let it certify every one of names.
bool permits(X509* ca, const CertificateNames& names) {
  // X509_get_ext_d2i gives null when the extension is absent, so an authority made without
  // constraints fails here and is replaced.
  std::unique_ptr<NAME_CONSTRAINTS, void (*)(NAME_CONSTRAINTS*)> nc(
      static_cast<NAME_CONSTRAINTS*>(X509_get_ext_d2i(ca, NID_name_constraints, nullptr, nullptr)),
      &NAME_CONSTRAINTS_free);
  if (!nc) return false;
  // A bare certificate with the names is what the constraints are checked on.
  Cert probe(X509_new());
  if (!probe) return false;
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The probe has no issuer; the context only needs a subject to build the alternative names.
  X509V3_set_ctx(&ctx, nullptr, probe.get(), nullptr, nullptr, 0);
  if (!addExt(probe.get(), &ctx, NID_subject_alt_name, altNames(names))) return false;
  // The check reads the names OpenSSL caches from the extensions; this fills the cache.
  X509_get_extension_flags(probe.get());
  // X509_V_OK only when every alternative name on the probe falls inside a permitted subtree of
  // ca.
  return NAME_CONSTRAINTS_check(probe.get(), nc.get()) == X509_V_OK;
}

// The key is written before the certificate, and a failed key write stops the certificate write.
base::Result<void> writePair(const std::filesystem::path& keyFile, EVP_PKEY* key,
                             const std::filesystem::path& certFile, X509* cert) {
  std::string kp = keyPem(key), cp = certPem(cert);
  if (kp.empty() || cp.empty()) return base::fail(certError("encoding failed"));
  if (auto r = writeFileAtomic(keyFile, kp, 0600); !r) return r;
  return writeFileAtomic(certFile, cp, 0644);
}

}  // namespace

CertificateNames certificateNames(const std::string& listenIP) {
  CertificateNames names;
  names.dns.push_back("localhost");
  auto add = [&](const std::string& ip) {
    if (std::find(names.ips.begin(), names.ips.end(), ip) == names.ips.end()) names.ips.push_back(ip);
  };
  add("127.0.0.1");
  auto parsed = base::parseIP(listenIP);
  if (parsed && parsed->isUnspecified()) {
    // A wildcard listener is reached through any local address.
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
      for (ifaddrs* a = list; a; a = a->ifa_next) {
        // Interfaces that are down or have no address are skipped.
        if (!a->ifa_addr || !(a->ifa_flags & IFF_UP)) continue;
        char text[INET6_ADDRSTRLEN] = {};
        // An IPv4 wildcard lists only IPv4 interface addresses; IPv6 ones are added only for an
        // IPv6 wildcard. Other families leave text empty.
        if (a->ifa_addr->sa_family == AF_INET)
          inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
        else if (a->ifa_addr->sa_family == AF_INET6 && !parsed->isIPv4())
          inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, text, sizeof text);
        auto ip = base::parseIP(text);
        // Link-local addresses are left out. toString gives each address one textual form, so
        // add's duplicate check compares like with like.
        if (ip && !ip->isLinkLocal()) add(ip->toString());
      }
      freeifaddrs(list);
    }
  } else if (parsed) {
    add(parsed->toString());
  }
  return names;
}

base::Result<DevCertificate> ensureDevCertificate(const std::filesystem::path& dir, const CertificateNames& names) {
  DevCertificate out{dir / "dev-ca.pem", dir / "dev-server.pem", dir / "dev-server-key.pem"};
  const auto caKeyFile = dir / "dev-ca-key.pem";
  // Two services starting on one folder must not mint two authorities.
  auto lock = FileLock::acquire(dir / "dev-cert.lock");
  // The lock is held until this function returns and FileLock's destructor closes the file.
  if (!lock) return base::fail(lock.error());

  Key caKey = readKey(caKeyFile);
  Cert ca = readCert(out.caFile);
  // An authority without constraints (made by an older version) or without
  // room for a new name is replaced; clients then trust the new one.
  bool caReused = caKey && ca && fresh(ca.get()) && X509_check_private_key(ca.get(), caKey.get()) == 1 &&
                  permits(ca.get(), names);
  if (!caReused) {
    caKey.reset(EVP_EC_gen("P-256"));
    if (!caKey) return base::fail(certError("key generation failed"));
    // pathlen:0 lets the authority sign end-entity certificates only. Its constraints are built
    // from the names asked for now, so a later name outside them forces a new authority.
    ca = makeCert(caKey.get(), "Quillmar development CA", caDays, nullptr, nullptr,
                  {{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
                   {NID_key_usage, "critical,keyCertSign,cRLSign"},
                   {NID_subject_key_identifier, "hash"},
                   {NID_name_constraints, constraintsFor(names)}});
    if (!ca) return base::fail(certError("signing failed"));
    if (auto r = writePair(caKeyFile, caKey.get(), out.caFile, ca.get()); !r) return base::fail(r.error());
  }

  Key key = readKey(out.keyFile);
  Cert cert = readCert(out.certFile);
  // The server pair is kept only if the authority was kept, the key matches, the certificate was
  // signed by this authority key, is fresh, and covers every name.
  bool reuse = caReused && key && cert && fresh(cert.get()) && X509_check_private_key(cert.get(), key.get()) == 1 &&
               X509_verify(cert.get(), caKey.get()) == 1 && covers(cert.get(), names);
  if (reuse) return out;

  key.reset(EVP_EC_gen("P-256"));
  if (!key) return base::fail(certError("key generation failed"));
  // The common name is the last address added: the listen address itself, or the last interface
  // address for a wildcard. The localhost fallback applies only when the caller passes no
  // addresses.
  const std::string cn = names.ips.empty() ? "localhost" : names.ips.back();
  cert = makeCert(key.get(), cn, serverDays, ca.get(), caKey.get(),
                  {{NID_basic_constraints, "critical,CA:FALSE"},
                   {NID_key_usage, "critical,digitalSignature"},
                   {NID_ext_key_usage, "serverAuth"},
                   {NID_subject_key_identifier, "hash"},
                   {NID_authority_key_identifier, "keyid:always"},
                   {NID_subject_alt_name, altNames(names)}});
  if (!cert) return base::fail(certError("signing failed"));
  if (auto r = writePair(out.keyFile, key.get(), out.certFile, cert.get()); !r) return base::fail(r.error());
  return out;
}

}  // namespace quillmar::relay
