// The server's HTTPS settings: a self-signed ECDSA P-256 certificate kept under
// the data directory, the TLS server configuration, the description of a
// certificate file and the loopback test that allows plain HTTP.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;

namespace kiv::tlsutil {

struct Files {
  std::string cert;  // <data>/tls/kiv.crt, 0644
  std::string key;   // <data>/tls/kiv.key, 0600
};

struct Info {
  std::string Fingerprint;          // SHA-256 of the DER, "AB:CD:…" (95 characters)
  std::vector<std::string> Names;   // DNS names, then IP addresses
  std::chrono::system_clock::time_point NotAfter;
};

struct LocalNames {
  std::vector<std::string> dns;
  std::vector<std::string> ips;
};

Files Paths(const std::string& data_dir);

// Keeps an existing pair (even expired); makes one when either file is missing.
// created tells whether a new pair was made.
struct Ensured {
  Files files;
  bool created;
};
Ensured EnsureSelfSigned(const std::string& data_dir);

// Makes a new key and certificate; both files are replaced together or not at all.
void Generate(const std::string& data_dir);

// Loads the pair into ctx (a server context) and sets TLS 1.2 as the minimum
// with the ECDHE AEAD suites only; TLS 1.3 keeps the library's suites.
void Config(SSL_CTX* ctx, const std::string& cert_path, const std::string& key_path);

// Fingerprint, names and end of validity of the first PEM block of the file.
Info Describe(const std::string& path);

// Whether a "host:port" listen address is on loopback.
bool IsLoopback(std::string_view address);

// SHA-256 of DER bytes as upper-case hexadecimal pairs joined by ":".
std::string Fingerprint(std::string_view der);

// "localhost" and the host name; 127.0.0.1, ::1 and the machine's other
// addresses that are neither loopback nor link-local.
LocalNames localNames(const std::string& host);

// Writes one PEM block into path + ".tmp" with mode and returns that name; the
// caller renames it into place.
std::string writePEM(const std::string& path, std::string_view type, std::string_view der,
                     mode_t mode);

}  // namespace kiv::tlsutil
