#pragma once
// A development certificate authority and a server certificate signed by it,
// so the service runs over TLS without an operator-supplied certificate.
// Clients trust DIR/dev-ca.pem; the files are made once and reused until the
// names they must cover change or they near their end. The authority may
// certify only loopback and private addresses, localhost, and the names it
// was made for: its key, should it leak, cannot vouch for anyone's public site.

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"

namespace quillmar::relay {

struct DevCertificate {
  std::filesystem::path caFile;    // dev-ca.pem, to be trusted by clients
  std::filesystem::path certFile;  // dev-server.pem
  std::filesystem::path keyFile;   // dev-server-key.pem, owner-only
};

struct CertificateNames {
  std::vector<std::string> ips;  // textual IPv4 or IPv6 addresses
  std::vector<std::string> dns;
};

// The names a certificate for a listen address must cover: the address
// itself (or, for a wildcard address, every local one), localhost and
// 127.0.0.1.
CertificateNames certificateNames(const std::string& listenIP);

base::Result<DevCertificate> ensureDevCertificate(const std::filesystem::path& dir, const CertificateNames& names);

}  // namespace quillmar::relay
