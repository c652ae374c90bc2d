// Small file-system helpers shared by the packages that keep files under the
// data directory.
#pragma once

#include <sys/types.h>

#include <string>

namespace kiv {

// Creates path and its missing parents, each new one with mode; an existing
// folder is left as it is. Throws kiv::Error with the system's reason.
void MakeDirs(const std::string& path, mode_t mode);

// The system's text for errno value err, for error messages.
std::string SysError(int err);

}  // namespace kiv
