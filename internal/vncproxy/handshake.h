// The client opening towards a target, exposed for the tests.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <span>
#include <string>
#include <string_view>

#include "internal/vncproxy/vncproxy.h"

namespace kiv::vncproxy {

// The client side of the opening, up to and including the security result;
// the ClientInit is not sent.
asio::awaitable<void> handshakeTarget(Stream& target, std::string password);

// VNC authentication: each half of the challenge encrypted with single-block
// DES under the first 8 bytes of the password (zero-padded), each key byte
// with its bits in reverse order.
std::array<unsigned char, 16> vncAuthResponse(std::string_view password,
                                              std::span<const unsigned char, 16> challenge);

// A length-prefixed failure reason; "raison inconnue" when it is longer than
// 4096 bytes or cannot be read.
asio::awaitable<std::string> readReason(Stream& s);

}  // namespace kiv::vncproxy
