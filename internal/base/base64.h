// Base64 in its three spellings: standard padded, standard unpadded, URL-safe
// unpadded. Decoding is strict about the alphabet and the padding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kiv {

enum class Base64 { Std, RawStd, RawURL };

std::string Base64Encode(std::string_view bytes, Base64 variant = Base64::Std);
std::optional<std::string> Base64Decode(std::string_view text,
                                        Base64 variant = Base64::Std);

}  // namespace kiv
