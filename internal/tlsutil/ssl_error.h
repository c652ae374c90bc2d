// The reason of OpenSSL's most recent failure, for error messages.
#pragma once

#include <openssl/err.h>

#include <string>

namespace kiv::tlsutil {

inline std::string SslError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "erreur OpenSSL inconnue";
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? reason : "erreur OpenSSL " + std::to_string(code);
}

}  // namespace kiv::tlsutil
