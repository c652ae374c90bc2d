// The data disk's reserve for recordings: transfer files never take the free
// space of the file system they are written to below a tenth of its size, so
// that no transfer stops the recordings written beside them. The RDP bridge
// keeps the same reserve for the drive's writes into the same folders.
#pragma once

#include <cstdint>

namespace kiv::transfer {

// Whether n more bytes on the file system of fd leave it its reserve, with
// the bytes that uploads of this process are writing at the moment.
bool LeavesReserve(int fd, int64_t n);

// Bytes being written on the file system of fd, counted from the claim until
// the claim goes, so that uploads written at the same time never pass the
// reserve together.
class DiskClaim {
 public:
  // Claims n bytes; ok() is false, and nothing claimed, when they would take
  // the disk below its reserve or its space cannot be read.
  DiskClaim(int fd, int64_t n);
  ~DiskClaim();
  DiskClaim(const DiskClaim&) = delete;
  DiskClaim& operator=(const DiskClaim&) = delete;

  bool ok() const { return ok_; }

 private:
  int64_t n_;
  bool ok_;
};

}  // namespace kiv::transfer
