// The status line that the bridge writes on its standard error (one JSON
// object), shared by the probe and the session launcher.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/errors.h"
#include "internal/rdp/rdp.h"

namespace kiv::rdp {

struct status {
  std::string Status;  // "ready", "fingerprint" or "error"
  std::string Kind;    // of an error: "auth", "cert", "network", "protocol", ...
  std::string Message;
  std::string Fingerprint;
  int Width = 0;
  int Height = 0;
};

// The line as a status: a JSON object with a non-empty "status"; nothing
// otherwise (a diagnostic line).
std::optional<status> parseStatus(std::string_view line);

// The error that an error status stands for: ErrAuthRefused or
// ErrCertMismatch followed by " : " and the bridge's message for those kinds,
// the message alone for the others.
kiv::Error statusError(const status& s);

}  // namespace kiv::rdp
