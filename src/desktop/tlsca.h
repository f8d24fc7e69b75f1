// The local certificate authority: a long-lived CA that the DJ trusts once and a
// shorter-lived server certificate for the loopback API, signed by it, both kept
// in the Bridge's configuration folder and reused while valid.
#pragma once

#include <optional>
#include <string>

#include "util/clock.h"
#include "util/error.h"

namespace bridge::desktop {

// File names inside the folder.
inline constexpr const char* kCACertFile = "bellwick-bridge-ca.pem";
inline constexpr const char* kCAKeyFile = "bellwick-bridge-ca-key.pem";
inline constexpr const char* kLeafCertFile = "bridge-cert.pem";
inline constexpr const char* kLeafKeyFile = "bridge-key.pem";

// Where the files the caller needs live.
struct Paths {
  std::string LeafCert;  // server certificate (PEM)
  std::string LeafKey;   // server private key (PEM, SEC 1)
  std::string CACert;    // CA certificate (PEM), for the DJ to trust
};

// The outcome of EnsureServerCert: the paths always, and the error when one occurred.
struct ServerCertResult {
  Paths paths;
  std::optional<util::Error> error;

  bool ok() const { return !error.has_value(); }
};

// Makes sure a valid CA and a valid server certificate signed by it exist in the
// folder, creating or replacing them as needed. Damaged or foreign files are
// replaced, never reported; key generation, signing and write failures are.
ServerCertResult EnsureServerCert(const std::string& folder);
ServerCertResult EnsureServerCert(const std::string& folder, const util::Clock& clock);

// Loads a certificate and its key as EnsureServerCert does before reusing them,
// reporting why they cannot be used.
util::Status TEST_LoadCertKey(const std::string& certPath, const std::string& keyPath);

}  // namespace bridge::desktop
