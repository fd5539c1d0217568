#pragma once
// The PC's own certificate authority for offline pairing: a long-lived local
// CA that the user trusts on the phone once, and a short-lived server
// certificate it issues at every start for the configured address.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/ip.h"

namespace quillmar::host {

inline constexpr const char* localCAFileName = "ca.pem";
inline constexpr const char* localCAKeyFileName = "ca-key.pem";

struct Identity {
  // The server certificate and its PKCS #8 key, PEM, for a TLS server; the
  // key lives only in memory.
  std::string certificatePEM;
  std::string keyPEM;
  std::vector<std::uint8_t> CA;  // the CA certificate, DER
  std::string Fingerprint;       // SHA-256 of CA as "AB:CD:..." (95 characters)
};

// Creates the CA in `directory` on first use, checks and reuses it afterwards,
// and issues a fresh server certificate for 127.0.0.1, `ip` and "localhost".
// `now` is the clock every validity is measured against.
base::Result<Identity> Certificates(const std::filesystem::path& directory, const base::IPAddress& ip,
                                    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// An Apple configuration profile that installs the CA as a trusted root.
base::Result<std::string> IPhoneProfile(const Identity& identity);

// A random RFC 9562 version 4 UUID, lower-case.
base::Result<std::string> profileUUID();

}  // namespace quillmar::host
