// Time-based one-time codes of the second sign-in factor: RFC 6238 over
// HMAC-SHA1, 6 digits, 30-second steps. Stateless: the last accepted step is
// kept in the user's row by the caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::totp {

// The 6-digit code (leading zeros kept) of a counter (HOTP, RFC 4226).
std::string Code(std::string_view secret, uint64_t counter);

// The earliest of the steps now-1, now, now+1 whose code equals code and that
// is later than last; nothing when none does.
std::optional<int64_t> Validate(std::string_view secret, std::string_view code,
                                std::chrono::system_clock::time_point now, int64_t last);

// otpauth://totp/<issuer>:<account>?algorithm=SHA1&digits=6&issuer=...&period=30&secret=...
std::string URI(std::string_view issuer, std::string_view account, std::string_view secret);

// 20 bytes from the secure random source.
std::string GenerateSecret();

// Base32 (RFC 4648 alphabet) without padding.
std::string EncodeSecret(std::string_view secret);

// Unix seconds divided by 30.
int64_t Step(std::chrono::system_clock::time_point t);

}  // namespace kiv::totp
