#include <openssl/ssl.h>

#include "internal/base/errors.h"
#include "internal/tlsutil/ssl_error.h"
#include "internal/tlsutil/tlsutil.h"

namespace kiv::tlsutil {
namespace {

// TLS 1.2 suites, in order: ECDHE with AES-GCM or ChaCha20-Poly1305 only.
constexpr const char* kSuites =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";

}  // namespace

void Config(SSL_CTX* ctx, const std::string& cert_path, const std::string& key_path) {
  if (SSL_CTX_use_certificate_chain_file(ctx, cert_path.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key_path.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    throw Error("chargement du certificat : " + SslError());
  }
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(ctx, kSuites) != 1) {
    throw Error("configuration TLS : " + SslError());
  }
}

}  // namespace kiv::tlsutil
