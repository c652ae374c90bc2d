/*
 * Finds the bridge program by trying paths in a fixed order, and checks keyboard layout codes
 * against the Layouts table. An unusable configured path is no error in itself: the search moves
 * on, and it throws only when no candidate is an executable non-folder.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "internal/rdp/rdp.h"

namespace kiv::rdp {
namespace {

// The folder of the running program, empty when the system does not tell.
std::string OwnFolder() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  // readlink neither terminates the text nor reports truncation, so a result that fills the buffer
  // is taken as cut off.
  if (n <= 0 || n >= static_cast<ssize_t>(sizeof buf)) return {};
  std::string path(buf, static_cast<size_t>(n));
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

}  // namespace

bool IsLayout(std::string_view code) {
  return std::ranges::any_of(Layouts, [&](const Layout& l) { return l.code == code; });
}

std::string Bridge(std::string_view configured) {
  std::vector<std::string> candidates;
  if (!configured.empty()) candidates.emplace_back(configured);
  if (std::string own = OwnFolder(); !own.empty()) candidates.push_back(own + "/kiv-rdp");
  candidates.emplace_back("/usr/local/bin/kiv-rdp");
  for (const std::string& path : candidates) {
    if (IsExecutableFile(path)) return path;
  }
  throw kiv::Error(ErrBridgeNotFound);
}

}  // namespace kiv::rdp
