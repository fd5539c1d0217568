/*
 * Fills an OpenSSL certificate store with trust anchors. They come either from a PEM file read
 * whole into a memory BIO, or from OpenSSL's default locations plus, on Windows, the system root
 * store decoded from DER.
 */
#include "base/tls_trust.h"

#ifdef _WIN32
#include <windows.h>
#include <wincrypt.h>
#endif
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>

namespace quillmar::base {

bool addPemCertificates(X509_STORE* store, const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  const std::string pem((std::istreambuf_iterator<char>(in)), {});
  std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) return false;
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    // Counts only certificates the store accepted. A file whose certificates all fail to add
    // therefore returns false.
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  ERR_clear_error();  // the end of the file reads as an error
  return added > 0;
}

void addPlatformAuthorities(X509_STORE* store) {
  X509_STORE_set_default_paths(store);
#ifdef _WIN32
  HCERTSTORE roots = CertOpenSystemStoreW(0, L"ROOT");
  if (!roots) return;
  for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(roots, nullptr); c;
       c = CertEnumCertificatesInStore(roots, c)) {
    const unsigned char* der = c->pbCertEncoded;
    // d2i_X509 advances der past what it read; a root that fails to parse is skipped, not fatal.
    if (X509* cert = d2i_X509(nullptr, &der, static_cast<long>(c->cbCertEncoded))) {
      X509_STORE_add_cert(store, cert);
      X509_free(cert);
    }
  }
  CertCloseStore(roots, 0);
#endif
}

}  // namespace quillmar::base
