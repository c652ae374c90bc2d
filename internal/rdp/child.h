// What the bridge's children are started with.
#pragma once

#include <sys/types.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace kiv::rdp {

// The child's environment: no secret of the server's reaches it.
inline std::vector<std::string> ChildEnvironment() {
  std::vector<std::string> env{"PATH=/usr/bin:/bin"};
  const char* debug = std::getenv("KIV_RDP_DEBUG");
  if (debug != nullptr && *debug != '\0') env.emplace_back("KIV_RDP_DEBUG=1");
  return env;
}

// argv or envp for posix_spawn; valid while texts lives unchanged.
inline std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Waits for the child's exit (it has exited or been killed), removes the
// folder where it kept FreeRDP's files, /tmp/kiv-rdp.<pid>.XXXXXX, which a
// killed bridge leaves behind, then reaps the child. The folder goes while
// the child still holds its process id, so that it cannot be another
// bridge's; only folders of the server's own user are touched.
void ReapBridge(pid_t pid);

}  // namespace kiv::rdp
