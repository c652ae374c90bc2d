// The data disk's reserve for recordings. The served folder is the session's
// transfer folder, on the disk where the server writes its recordings: the
// server's uploads and the drive's writes together never take that disk's free
// space below a tenth of its size, so that transfers never stop recordings.
// The server keeps the same reserve on its side.
#pragma once

#include <cstdint>

namespace bridge {

// The bytes that may still be written on the file system of fd before its
// free space falls to the reserve; 0 when it cannot be read.
uint64_t disk_room(int fd);

}  // namespace bridge
