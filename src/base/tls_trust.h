#pragma once
// Which certificate authorities our TLS clients trust: the platform's, and an
// extra PEM file for a self-hosted service (and the tests). Verification
// itself is never switched off.

#include <filesystem>

typedef struct x509_store_st X509_STORE;

namespace quillmar::base {

// Adds every certificate of a PEM file; false when none could be added.
bool addPemCertificates(X509_STORE* store, const std::filesystem::path& file);

// The platform's authorities: OpenSSL's default paths, and on Windows, where
// OpenSSL knows none, the system's root store.
void addPlatformAuthorities(X509_STORE* store);

}  // namespace quillmar::base
