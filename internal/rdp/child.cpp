/*
 * Cleans up after one bridge child in three steps: wait for its exit without reaping, remove its
 * folders under /tmp, then reap it.
 */
#include "internal/rdp/child.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace kiv::rdp {

void ReapBridge(pid_t pid) {
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  namespace fs = std::filesystem;
  // The closing dot keeps process 12 from matching a folder of process 123.
  const std::string prefix = "kiv-rdp." + std::to_string(pid) + ".";
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator("/tmp", ec)) {
    const std::string path = entry.path().string();
    if (entry.path().filename().string().rfind(prefix, 0) != 0) continue;
    struct stat st{};
    // lstat does not follow links, so a link to a folder is skipped.
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) continue;
    fs::remove_all(entry.path(), ec);
  }
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace kiv::rdp
