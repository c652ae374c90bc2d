#include "internal/transfer/disk_reserve.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <limits>

namespace kiv::transfer {
namespace {

// Bytes claimed by uploads and not yet given back.
std::atomic<int64_t> writing{0};

// The bytes that may still be written on the file system of fd before its
// free space falls to a tenth of its size; 0 when it cannot be read.
int64_t Room(int fd) {
  struct statvfs fs;
  if (fstatvfs(fd, &fs) != 0) return 0;
  const unsigned __int128 unit = fs.f_frsize;
  const unsigned __int128 free = unit * fs.f_bavail;
  const unsigned __int128 reserve = unit * fs.f_blocks / 10;
  if (free <= reserve) return 0;
  return static_cast<int64_t>(
      std::min<unsigned __int128>(free - reserve, std::numeric_limits<int64_t>::max()));
}

}  // namespace

bool LeavesReserve(int fd, int64_t n) { return writing.load() + n <= Room(fd); }

DiskClaim::DiskClaim(int fd, int64_t n) : n_(n) {
  // Claimed before the room is read: of two claims made together, the later
  // sees the earlier.
  const int64_t before = writing.fetch_add(n);
  ok_ = before + n <= Room(fd);
  if (!ok_) {
    writing -= n;
    n_ = 0;
  }
}

DiskClaim::~DiskClaim() { writing -= n_; }

}  // namespace kiv::transfer
