/*
 * Counts in 128 bits, so block counts times unit size cannot overflow, and gives 0 once free space
 * is within the reserve.
 */
#include "bridge/src/drive/disk_reserve.h"

#include <sys/statvfs.h>

namespace bridge {

uint64_t disk_room(int fd) {
  struct statvfs fs;
  if (fd < 0 || ::fstatvfs(fd, &fs) != 0) return 0;
  const unsigned __int128 unit = fs.f_frsize;
  const unsigned __int128 free = unit * fs.f_bavail;
  const unsigned __int128 reserve = unit * fs.f_blocks / 10;
  return free > reserve ? static_cast<uint64_t>(free - reserve) : 0;
}

}  // namespace bridge
