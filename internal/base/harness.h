// What the tests and benchmarks read from the settings their scripts export
// (scripts/test, the scripts under bench/) and from the files they leave.
#pragma once

#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "internal/base/errors.h"
#include "internal/base/files.h"

namespace kiv::harness {

// A setting the script must have exported; throws kiv::Error naming it.
inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') {
    throw Error(std::string(name) + " manque : lancer par scripts/test ou par le script du banc");
  }
  return v;
}

// A file's whole text; empty when it cannot be read.
inline std::string FileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A file system of size bytes of its own (tmpfs) on a temporary folder, for
// as long as it lives: a disk that a test can fill. Mounting needs root (or
// CAP_SYS_ADMIN); failure says why it is not there.
class SmallDisk {
 public:
  explicit SmallDisk(uint64_t size) {
    char tmpl[] = "/tmp/kiv-disk.XXXXXX";
    path = mkdtemp(tmpl);
    std::string options = "size=" + std::to_string(size) + ",mode=0700";
    if (mount("kiv-test", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      failure = "montage d'un tmpfs sur " + path + " : " + SysError(errno) +
                " (ce test a besoin des droits root)";
    }
  }
  ~SmallDisk() {
    if (failure.empty()) umount2(path.c_str(), MNT_DETACH);
    rmdir(path.c_str());
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  std::string path;
  std::string failure;  // empty once mounted
};

}  // namespace kiv::harness
