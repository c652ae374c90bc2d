// The status line and the other lines of standard error. The server reads the
// first JSON line with a "status" key; every other line is a diagnostic that it
// logs. All of them go through one lock so that no line is cut into another.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "bridge/src/main/errors.h"

namespace bridge {

struct Ready {
  uint16_t width;
  uint16_t height;
};

struct Failure {
  ErrorKind kind;
  std::string message;
};

struct Fingerprint {
  std::string fingerprint;
};

using Status = std::variant<Ready, Failure, Fingerprint>;

// The compact JSON object of the status, ended by "\n".
std::string status_line(const Status& status);

// Writes the status line on standard error; write errors are ignored.
void write_status(const Status& status);

// The Failure status that reports a connection failure.
Status status_from_error(const BridgeError& error);

// Writes text (whole lines, each ended by "\n") on standard error under the
// lock that status lines take; write errors are ignored.
void write_stderr(std::string_view text);

// One diagnostic line.
void write_diagnostic(std::string_view line);

}  // namespace bridge
