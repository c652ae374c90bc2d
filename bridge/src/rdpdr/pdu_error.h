// The one error type of the device-redirection channel: a PDU that cannot be
// decoded or encoded, tagged with the structure or step that met it.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace bridge::rdpdr {

class PduError : public std::runtime_error {
 public:
  enum class Kind { NotEnoughBytes, InvalidField, UnsupportedValue, Other };

  Kind kind() const { return kind_; }
  const std::string& context() const { return context_; }

  // "<context>: not enough bytes: received R, expected E"
  static PduError not_enough_bytes(std::string_view context, size_t received, size_t expected);
  // "<context>: invalid `<field>`: <reason>"
  static PduError invalid_field(std::string_view context, std::string_view field,
                                std::string_view reason);
  // "<context>: unsupported `<field>` value: <value>"
  static PduError unsupported_value(std::string_view context, std::string_view field,
                                    std::string_view value);
  static PduError other(std::string_view context, std::string_view description);

 private:
  PduError(Kind kind, std::string_view context, const std::string& text)
      : std::runtime_error(text), kind_(kind), context_(context) {}

  Kind kind_;
  std::string context_;
};

}  // namespace bridge::rdpdr
