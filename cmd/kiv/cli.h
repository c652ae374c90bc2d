// The kiv command line: word dispatch, usage text and exit statuses.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace kiv::cli {

inline constexpr const char* kVersion = "0.13.0";

// Runs the command named by args[0] (args excludes the program name) and
// returns the process exit status.
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

std::string Usage();

}  // namespace kiv::cli
