// Texts from outside (headers, user names, audit details) made storable:
// PostgreSQL refuses invalid UTF-8 and cannot hold NUL in a text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kiv::store {

// Each run of invalid UTF-8 bytes becomes U+FFFD; NUL bytes are dropped.
std::string CleanText(std::string_view text);

// CleanText applied to every string and key of a JSON value.
nlohmann::json CleanJSON(const nlohmann::json& value);

// The first n characters (code points) of a text.
std::string Truncate(std::string_view text, size_t n);

}  // namespace kiv::store
