// The parameter line that the server writes on the bridge's standard input:
// one JSON object (or array in field order) holding the session's parameters.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace bridge {

// Fields in the order of the array form.
struct Params {
  std::string host;
  uint16_t port = 0;
  std::string username;
  std::string password;
  std::optional<std::string> domain;
  uint16_t width = 0;
  uint16_t height = 0;
  std::string fingerprint;
  std::string layout;
  std::string title;
  bool clipboard = false;
  std::optional<std::string> drive_dir;
  uint64_t drive_max_mb = 1024;
};

// The reason followed by " at line L column C" (where reading stopped).
class ParamsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses the UTF-8 text of the parameter line.
Params parse_params(std::string_view text);

}  // namespace bridge
