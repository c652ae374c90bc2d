/*
 * Turns a secret and a clock time into six-digit codes, checks entered codes, and writes the
 * secret out as a URI. Validate turns the time into a counter with Step and compares the input
 * with Code for three neighbouring counters. No state is kept between calls: the caller must save
 * the step Validate returns and pass it back as last, or the same code is accepted again.
 */
#include "internal/totp/totp.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>

#include "internal/base/errors.h"

namespace kiv::totp {
namespace {

// URI writes this period and the digit count out as text, and the modulus in Code is ten to the
// power kDigits, so they change together.
constexpr int64_t kPeriod = 30;
constexpr size_t kDigits = 6;
constexpr size_t kSecretSize = 20;

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '_' || c == '.' || c == '~';
}

void PercentByte(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// One URL path segment: sub-delimiters a label keeps readable stay as they are.
std::string EscapePath(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (Unreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@') {
      out += static_cast<char>(c);
    } else {
      PercentByte(out, c);
    }
  }
  return out;
}

std::string EscapeQuery(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      PercentByte(out, c);
    }
  }
  return out;
}

}  // namespace

std::string Code(std::string_view secret, uint64_t counter) {
  std::array<unsigned char, 8> msg;
  // The counter goes in most significant byte first, as HOTP requires: counter 1 gives seven zero
  // bytes and then 1.
  for (int i = 7; i >= 0; --i, counter >>= 8) msg[i] = counter & 0xFF;
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac;
  unsigned int len = 0;
  if (HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()), msg.data(), msg.size(),
           mac.data(), &len) == nullptr) {
    throw Error("calcul HMAC-SHA1 impossible");
  }
  // The last of the 20 MAC bytes picks an offset from 0 to 15, so the four bytes read end at index
  // 18 at most.
  unsigned offset = mac[len - 1] & 0x0F;
  uint32_t bin = (uint32_t(mac[offset] & 0x7F) << 24) | (uint32_t(mac[offset + 1]) << 16) |
                 (uint32_t(mac[offset + 2]) << 8) | uint32_t(mac[offset + 3]);
  // A remainder such as 81804 has five digits and gets one zero in front.
  std::string code = std::to_string(bin % 1000000);
  return std::string(kDigits - code.size(), '0') + code;
}

std::optional<int64_t> Validate(std::string_view secret, std::string_view code,
                                std::chrono::system_clock::time_point now, int64_t last) {
  if (code.size() != kDigits) return std::nullopt;
  for (char c : code) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  int64_t current = Step(now);
  for (int64_t step = current - 1; step <= current + 1; ++step) {
    std::string want = Code(secret, static_cast<uint64_t>(step));
    // The size check above keeps this comparison within both strings; its time does not depend on
    // where they differ.
    if (CRYPTO_memcmp(want.data(), code.data(), kDigits) == 0 && step > last) return step;
  }
  return std::nullopt;
}

std::string URI(std::string_view issuer, std::string_view account, std::string_view secret) {
  std::string label(issuer);
  label += ':';
  label += account;
  return "otpauth://totp/" + EscapePath(label) + "?algorithm=SHA1&digits=6&issuer=" +
         EscapeQuery(issuer) + "&period=30&secret=" + EscapeQuery(EncodeSecret(secret));
}

std::string GenerateSecret() {
  std::string secret(kSecretSize, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(secret.data()), kSecretSize) != 1) {
    throw Error("source d'aléa indisponible");
  }
  return secret;
}

std::string EncodeSecret(std::string_view secret) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : secret) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += kAlphabet[(acc >> bits) & 31];
    }
  }
  // For "f" the loop emits M from 01100 and leaves 110, which is filled up on the right to 11000
  // and gives Y.
  if (bits > 0) out += kAlphabet[(acc << (5 - bits)) & 31];
  return out;
}

int64_t Step(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count() / kPeriod;
}

}  // namespace kiv::totp
