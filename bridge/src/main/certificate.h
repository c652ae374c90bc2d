// The target's TLS certificate: its fingerprint (SHA-256 of the DER bytes,
// upper-case hexadecimal pairs joined by ":"), the pin that guards a session,
// and the checks made on the certificate before it is trusted.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bridge {

using Der = std::vector<uint8_t>;

std::string certificate_fingerprint(std::span<const uint8_t> der);

// The ASCII hexadecimal digits of text, upper-cased; everything else dropped.
std::string normalize_fingerprint(std::string_view text);

// The DER bytes of the first certificate of a PEM text.
std::optional<Der> pem_to_der(std::string_view pem);

// The subjectPublicKey bits of a certificate that is the whole of der, or
// nothing when it does not decode or the bits do not end on a byte boundary.
std::optional<Der> subject_public_key(std::span<const uint8_t> der);

// A DNS name (labels of letters, digits, "-" and "_", none beginning or
// ending with "-", the last not all digits, one final dot allowed) or an IPv4
// or IPv6 address literal: what TLS can name as the server.
bool is_server_name(std::string_view host);

// The server-certificate verifier: without a pinned fingerprint every
// certificate is accepted; with one (an empty one included) only the
// certificate whose fingerprint has the same digits.
class Pin {
 public:
  explicit Pin(const std::optional<std::string>& fingerprint);

  // Keeps der as the certificate seen, then says whether it is trusted.
  bool check_server_certificate(std::span<const uint8_t> der);

  const Der& seen() const { return seen_; }

 private:
  std::optional<std::string> pinned_;
  Der seen_;
};

}  // namespace bridge
