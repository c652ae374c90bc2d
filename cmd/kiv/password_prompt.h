// Reads a new account password for the administrative commands.
#pragma once

#include <string>

namespace kiv::cli {

// From the terminal without echo (asked twice), or from one line of standard
// input when it is not a terminal; checks the password rule and returns the
// stored form (Argon2id text).
std::string askPassword();

}  // namespace kiv::cli
