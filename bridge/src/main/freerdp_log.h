// FreeRDP's own log messages: never on standard output (it carries the RFB
// stream), kept in memory to explain a failed connection, and shown as
// diagnostic lines when debugging.
#pragma once

#include <string>
#include <vector>

namespace bridge {

// Routes every FreeRDP and WinPR log message here; with debug, messages of
// level info and above are also written as diagnostic lines.
void capture_freerdp_log(bool debug);

// The error messages logged since the last call, oldest first, without the
// lines that only repeat the error code being set.
std::vector<std::string> take_freerdp_errors();

}  // namespace bridge
