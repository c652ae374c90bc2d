#include <openssl/evp.h>
#include <openssl/provider.h>

#include <memory>

#include "internal/vncproxy/handshake.h"

namespace kiv::vncproxy {

namespace {

// DES lives in OpenSSL's legacy provider only. It is loaded into a library
// context of its own so that the rest of the process keeps the default one.
const EVP_CIPHER* DesEcb() {
  static EVP_CIPHER* const cipher = [] {
    OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
    if (ctx == nullptr || OSSL_PROVIDER_load(ctx, "legacy") == nullptr) {
      return static_cast<EVP_CIPHER*>(nullptr);
    }
    return EVP_CIPHER_fetch(ctx, "DES-ECB", nullptr);
  }();
  if (cipher == nullptr) {
    throw kiv::Error("chiffrement DES indisponible (fournisseur « legacy » d'OpenSSL absent)");
  }
  return cipher;
}

unsigned char Reverse(unsigned char b) {
  unsigned char r = 0;
  for (int i = 0; i < 8; ++i) {
    r = static_cast<unsigned char>(r << 1 | (b >> i & 1));
  }
  return r;
}

}  // namespace

std::array<unsigned char, 16> vncAuthResponse(std::string_view password,
                                              std::span<const unsigned char, 16> challenge) {
  unsigned char key[8] = {};
  for (size_t i = 0; i < password.size() && i < 8; ++i) {
    key[i] = Reverse(static_cast<unsigned char>(password[i]));
  }
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  std::array<unsigned char, 16> out{};
  int n = 0, tail = 0;
  // ECB encrypts each 8-byte half on its own.
  if (ctx == nullptr || EVP_EncryptInit_ex2(ctx.get(), DesEcb(), key, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &n, challenge.data(), 16) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &tail) != 1 || n + tail != 16) {
    throw kiv::Error("chiffrement DES de la réponse VNC impossible");
  }
  return out;
}

}  // namespace kiv::vncproxy
