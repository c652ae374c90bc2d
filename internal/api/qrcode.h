// The QR code shown at enrolment, for authenticator applications to scan.
#pragma once

#include <string>
#include <string_view>

namespace kiv::api {

// A size × size PNG of text encoded at error-correction level M, black modules
// on white with a four-module quiet zone, scaled by a whole number of pixels
// and centred.
std::string QRCodePNG(std::string_view text, int size);

}  // namespace kiv::api
