/*
 * Builds PduError values, each factory pairing a kind with a finished message that starts with the
 * context; they return the error, and the caller throws it.
 */
#include "bridge/src/rdpdr/pdu_error.h"

namespace bridge::rdpdr {

// Both numbers are printed as given, so callers must count received and expected from the same
// point.
PduError PduError::not_enough_bytes(std::string_view context, size_t received, size_t expected) {
  return PduError(Kind::NotEnoughBytes, context,
                  std::string(context) + ": not enough bytes: received " +
                      std::to_string(received) + ", expected " + std::to_string(expected));
}

// The views are copied into the message and the context, so they need not outlive the call.
PduError PduError::invalid_field(std::string_view context, std::string_view field,
                                 std::string_view reason) {
  return PduError(Kind::InvalidField, context,
                  std::string(context) + ": invalid `" + std::string(field) +
                      "`: " + std::string(reason));
}

PduError PduError::unsupported_value(std::string_view context, std::string_view field,
                                     std::string_view value) {
  return PduError(Kind::UnsupportedValue, context,
                  std::string(context) + ": unsupported `" + std::string(field) +
                      "` value: " + std::string(value));
}

// For failures that fit no other kind; the description becomes the text after the context.
PduError PduError::other(std::string_view context, std::string_view description) {
  return PduError(Kind::Other, context, std::string(context) + ": " + std::string(description));
}

}  // namespace bridge::rdpdr
