/*
 * Answers a remote session's file requests out of one local folder. Each request goes through
 * handle_drive_io_request to the method for its type, which finds the open handle by file id,
 * works on the file system and returns a reply with a status. Create adds to handles_, the other
 * methods look entries up there, and close removes them and carries out a deletion marked earlier.
 * Creations, growth and renames first call reserve, which measures the folder under a lock; the
 * descriptor it returns must stay alive until the change is made, or another holder of the lock
 * could count the same room as free.
 */
#include "bridge/src/drive/drive.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "bridge/src/drive/disk_reserve.h"
#include "bridge/src/drive/saturating.h"
#include "bridge/src/rdpdr/ntstatus.h"
#include "bridge/src/rdpdr/text.h"

namespace bridge {

using namespace rdpdr;

namespace {

// Values of create_disposition. FILE_OPEN and FILE_OVERWRITE need an existing entry, FILE_CREATE a
// missing one. The unnamed value 3 passes all the tests in create: it opens what exists without
// emptying it and makes what does not.
constexpr uint32_t FILE_SUPERSEDE = 0;
constexpr uint32_t FILE_OPEN = 1;
constexpr uint32_t FILE_CREATE = 2;
constexpr uint32_t FILE_OVERWRITE = 4;
constexpr uint32_t FILE_OVERWRITE_IF = 5;

constexpr uint32_t FILE_DIRECTORY_FILE = 0x1;
constexpr uint32_t FILE_NON_DIRECTORY_FILE = 0x40;
constexpr uint32_t FILE_DELETE_ON_CLOSE = 0x1000;

// What create reports in the information byte of its reply. A newly made entry is reported as
// FILE_SUPERSEDED.
constexpr uint8_t FILE_SUPERSEDED = 0;
constexpr uint8_t FILE_OPENED = 1;
constexpr uint8_t FILE_OVERWRITTEN = 3;

constexpr uint32_t FILE_ATTRIBUTE_HIDDEN = 0x02;
constexpr uint32_t FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr uint32_t FILE_ATTRIBUTE_ARCHIVE = 0x20;

// 1970-01-01 as a FILETIME.
constexpr int64_t UNIX_EPOCH_FILETIME = 116444736000000000;

// A FILETIME counts 100-nanosecond ticks, hence the factor of ten million: second 1 becomes
// 116444736010000000. The product is made in 128 bits and clamped, since an extreme time_t would
// overflow 64.
int64_t filetime(time_t seconds) {
  __int128 t = static_cast<__int128>(seconds) * 10'000'000 + UNIX_EPOCH_FILETIME;
  t = std::clamp<__int128>(t, std::numeric_limits<int64_t>::min(),
                           std::numeric_limits<int64_t>::max());
  return static_cast<int64_t>(t);
}

// Anything that is not a folder counts as an archive file. Names with a leading dot, such as
// ".profile", are shown as hidden; the length test leaves out "." itself.
uint32_t attributes(const struct stat& st, std::string_view name) {
  uint32_t a = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
  if (name.size() >= 2 && name[0] == '.') a |= FILE_ATTRIBUTE_HIDDEN;
  return a;
}

DirectoryEntryInformation entry_information(const struct stat& st, std::string_view name) {
  DirectoryEntryInformation e;
  // The stat structure has no creation time, so the status change time stands in for it here and
  // in query_information.
  e.creation_time = filetime(st.st_ctime);
  e.last_access_time = filetime(st.st_atime);
  e.last_write_time = filetime(st.st_mtime);
  e.change_time = filetime(st.st_ctime);
  e.end_of_file = st.st_size;
  e.allocation_size = st.st_size;
  e.file_attributes = attributes(st, name);
  e.file_name = std::string(name);
  return e;
}

// What the open file of that status gains on disk when it grows to size.
uint64_t growth_to(const struct stat& st, uint64_t size) {
  // Compares costs rather than lengths, so a file that gets longer without costing more needs no
  // reservation, and neither does one that shrinks.
  uint64_t now = FolderUsage::cost(st);
  uint64_t then = FolderUsage::cost_of_size(size);
  return then > now ? then - now : 0;
}

// Whether the folder that fd opens holds at least one entry; a folder that
// cannot be read counts as empty.
bool has_entries(const Fd& fd) {
  DirStream dir = dir_stream(fd);
  if (!dir) return false;
  while (dirent* de = ::readdir(dir.get())) {
    // Every folder lists itself and its parent; counting those two would make each folder look
    // occupied.
    std::string_view name = de->d_name;
    if (name != "." && name != "..") return true;
  }
  return false;
}

}  // namespace

Drive::Drive(std::string root, uint64_t max_bytes, ListingLimits listing_limits)
    : root_(std::move(root)), max_bytes_(max_bytes), listings_(listing_limits) {}

// Turns mebibytes into bytes: 5 gives 5242880, and 0 is raised to 1. Above 17592186044415 the
// shift would lose high bits, so the result stays at the 64-bit maximum.
uint64_t Drive::cap_bytes(uint64_t max_mb) {
  uint64_t mb = std::max<uint64_t>(max_mb, 1);
  return mb > (std::numeric_limits<uint64_t>::max() >> 20) ? std::numeric_limits<uint64_t>::max()
                                                            : mb << 20;
}

// The visitor needs an overload for each request type, or std::visit does not compile. The result
// is a list so that a request may go without an answer, as the folder change notification does.
std::vector<RdpdrPdu> Drive::handle_drive_io_request(const ServerDriveIoRequest& request) {
  struct Visitor {
    Drive& d;
    std::vector<RdpdrPdu> operator()(const DeviceCreateRequest& q) { return {d.create(q)}; }
    std::vector<RdpdrPdu> operator()(const DeviceCloseRequest& q) { return {d.close(q)}; }
    std::vector<RdpdrPdu> operator()(const DeviceReadRequest& q) { return {d.read(q)}; }
    std::vector<RdpdrPdu> operator()(const DeviceWriteRequest& q) { return {d.write(q)}; }
    std::vector<RdpdrPdu> operator()(const ServerDriveQueryInformationRequest& q) {
      return {d.query_information(q)};
    }
    std::vector<RdpdrPdu> operator()(const ServerDriveSetInformationRequest& q) {
      return {d.set_information(q)};
    }
    std::vector<RdpdrPdu> operator()(const ServerDriveQueryVolumeInformationRequest& q) {
      return {d.query_volume(q)};
    }
    std::vector<RdpdrPdu> operator()(const ServerDriveQueryDirectoryRequest& q) {
      return {d.query_directory(q)};
    }
    // Control codes are acknowledged without being looked at or carried out.
    std::vector<RdpdrPdu> operator()(const DeviceControlRequest& q) {
      return {DeviceControlResponse{DeviceIoResponse::to(q.io, STATUS_SUCCESS)}};
    }
    // Stays pending, as a folder that never changes.
    std::vector<RdpdrPdu> operator()(const ServerDriveNotifyChangeDirectoryRequest&) { return {}; }
    // Lock control is announced, so locks are granted at once: a program
    // waiting for one would otherwise hang.
    std::vector<RdpdrPdu> operator()(const ServerDriveLockControlRequest& q) {
      return {ClientDriveLockControlResponse{DeviceIoResponse::to(q.io, STATUS_SUCCESS)}};
    }
  };
  return std::visit(Visitor{*this}, request);
}

std::vector<RdpdrPdu> Drive::handle_printer_io_request(const PrinterIoRequest& request) {
  // The generic lambda takes the common header out of whichever printer request came in, so that
  // the refusal answers that very request.
  const DeviceIoRequest& io = std::visit([](const auto& q) -> const DeviceIoRequest& { return q.io; }, request);
  return {DeviceCloseResponse{DeviceIoResponse::to(io, STATUS_NOT_SUPPORTED)}};
}

// The pointer leads into handles_ and is null for an unknown id. It must not be kept once the
// entry is erased.
Drive::Handle* Drive::find(uint32_t file_id) {
  auto it = handles_.find(file_id);
  return it == handles_.end() ? nullptr : &it->second;
}

// The root has no name inside the drive, so it takes the last part of its local path:
// "/srv/files/" gives "files", and "/" gives an empty name.
std::string Drive::name_of(const DrivePath& p) const {
  if (!p.is_root()) return std::string(p.name());
  std::string root = root_.path();
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root.substr(root.rfind('/') + 1);
}

// Returns the locked root folder if growth more bytes fit under the cap with HEADROOM to spare,
// else an empty Fd. A growth of 0 still asks for the headroom.
Fd Drive::reserve(uint64_t growth) {
  // A flock belongs to the open file description, so a fresh one is opened for each reservation
  // and closing it ends the lock. O_PATH would not do here, as flock rejects such descriptors.
  Fd lock = root_.open(DrivePath(), O_RDONLY | O_DIRECTORY);
  if (lock.get() < 0) return Fd();
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return Fd();
  }
  // Handles of folders carry no descriptor and are passed over.
  std::vector<int> open_files;
  for (const auto& [id, h] : handles_) {
    if (h.file.get() >= 0) open_files.push_back(h.file.get());
  }
  // Measured only once the lock is held, so that two holders cannot both count on the same free
  // bytes. A failed measurement refuses the growth, and the saturating sums keep a huge growth
  // from wrapping round to a small total.
  std::optional<uint64_t> used = usage_.measure(root_.fd(), open_files);
  if (!used || add_saturating(add_saturating(*used, growth), HEADROOM) > max_bytes_) return Fd();
  return lock;
}

// Opens or makes an entry and registers a handle for it. Nothing enters handles_ before all steps
// have succeeded, so a refused request leaves no id behind.
RdpdrPdu Drive::create(const DeviceCreateRequest& q) {
  auto reply = [&](uint32_t status, uint32_t file_id = 0, uint8_t information = 0) {
    return DeviceCreateResponse{DeviceIoResponse::to(q.io, status), file_id, information};
  };
  std::optional<DrivePath> path = DrivePath::resolve(q.path);
  if (!path || handles_.size() >= MAX_HANDLES) return reply(STATUS_ACCESS_DENIED);
  Examined e = root_.examine(*path);
  if (e.kind == Examined::Kind::Refused) return reply(STATUS_ACCESS_DENIED);

  bool want_dir = q.create_options & FILE_DIRECTORY_FILE;
  Handle h;
  h.path = *path;
  uint8_t information;
  Fd growing;  // held until the new entry is made
  if (!e.exists()) {
    if (q.create_disposition == FILE_OPEN || q.create_disposition == FILE_OVERWRITE) {
      return reply(STATUS_NO_SUCH_FILE);
    }
    // A new entry is counted as one UNIT, which both the disk and the cap must have room for. The
    // disk is asked first, before any wait for the lock.
    if (disk_room(root_.fd()) < FolderUsage::UNIT) return reply(STATUS_UNSUCCESSFUL);
    if ((growing = reserve(FolderUsage::UNIT)).get() < 0) return reply(STATUS_UNSUCCESSFUL);
    if (want_dir) {
      // The parent is opened through root_ and the folder made relative to it, so mkdirat gets a
      // single name and no path to walk.
      Fd parent = root_.open(path->parent(), O_PATH | O_DIRECTORY);
      std::string name(path->name());
      if (parent.get() < 0 || ::mkdirat(parent.get(), name.c_str(), 0777) != 0) {
        return reply(STATUS_ACCESS_DENIED);
      }
    } else {
      // With O_EXCL, a file that appeared since the examination makes the call fail instead of
      // being opened as if it were new.
      h.file = root_.open(*path, O_RDWR | O_CREAT | O_EXCL, 0666);
      if (h.file.get() < 0) return reply(STATUS_ACCESS_DENIED);
    }
    information = FILE_SUPERSEDED;
  } else if (q.create_disposition == FILE_CREATE) {
    return reply(STATUS_OBJECT_NAME_COLLISION);
  } else if (e.is_dir()) {
    if (q.create_options & FILE_NON_DIRECTORY_FILE) return reply(STATUS_ACCESS_DENIED);
    // A folder's handle keeps no descriptor. This is how read, write and set_end_of_file recognise
    // it and refuse.
    information = FILE_OPENED;
  } else {
    if (want_dir) return reply(STATUS_NOT_A_DIRECTORY);
    bool truncate = q.create_disposition == FILE_SUPERSEDE ||
                    q.create_disposition == FILE_OVERWRITE ||
                    q.create_disposition == FILE_OVERWRITE_IF;
    // Opened for reading and writing whatever access is asked for, so a file the process may not
    // write is refused. O_NOFOLLOW makes the open fail if the last name has become a symbolic
    // link.
    h.file = root_.open(*path, O_RDWR | O_NOFOLLOW | (truncate ? O_TRUNC : 0));
    if (h.file.get() < 0) return reply(STATUS_ACCESS_DENIED);
    if (truncate) usage_.note_size(h.file.get());
    information = truncate ? FILE_OVERWRITTEN : FILE_OPENED;
  }
  h.delete_on_close = q.create_options & FILE_DELETE_ON_CLOSE;
  // After 4294967295 the ids go on from 1, since 0 is the id that refused replies carry.
  uint32_t id = next_id_;
  next_id_ = id == std::numeric_limits<uint32_t>::max() ? 1 : id + 1;
  handles_.insert_or_assign(id, std::move(h));
  return reply(STATUS_SUCCESS, id, information);
}

// Succeeds even for an unknown id and whatever becomes of the deletion, as the reply reports
// neither.
RdpdrPdu Drive::close(const DeviceCloseRequest& q) {
  auto it = handles_.find(q.io.file_id);
  if (it != handles_.end()) {
    // The handle leaves the table before any deletion, so its id is free of use even if the unlink
    // fails.
    Handle h = std::move(it->second);
    handles_.erase(it);
    h.file.reset();
    // The path is the handle's current one, which rename updates, so a file renamed while open is
    // deleted under its new name. The entry's type is read without following links: a link is
    // removed itself, and a folder goes only if it is empty.
    if (h.delete_on_close && !h.path.is_root()) {
      Fd parent = root_.open(h.path.parent(), O_PATH | O_DIRECTORY);
      std::string name(h.path.name());
      struct stat st;
      if (parent.get() >= 0 && ::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        ::unlinkat(parent.get(), name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0);
      }
    }
  }
  return DeviceCloseResponse{DeviceIoResponse::to(q.io, STATUS_SUCCESS)};
}

RdpdrPdu Drive::read(const DeviceReadRequest& q) {
  Handle* h = find(q.io.file_id);
  if (h == nullptr || h->file.get() < 0) {
    return DeviceReadResponse{DeviceIoResponse::to(q.io, STATUS_NO_SUCH_FILE), {}};
  }
  // A longer request is cut to MAX_READ, which also bounds the memory taken; the client sees a
  // shorter answer and can ask for the rest.
  std::string data(std::min(q.length, MAX_READ), '\0');
  size_t got = 0;
  // One pread may return less than asked, so it is repeated until the buffer is full or the file
  // ends. With 50 bytes asked at offset 90 of a 100-byte file, the first call gives 10, the next
  // 0, and 10 bytes are returned with success.
  while (got < data.size()) {
    ssize_t n = ::pread(h->file.get(), data.data() + got, data.size() - got,
                        static_cast<off_t>(q.offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || q.offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
      return DeviceReadResponse{DeviceIoResponse::to(q.io, STATUS_UNSUCCESSFUL), {}};
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  data.resize(got);
  return DeviceReadResponse{DeviceIoResponse::to(q.io, STATUS_SUCCESS), std::move(data)};
}

RdpdrPdu Drive::write(const DeviceWriteRequest& q) {
  auto reply = [&](uint32_t status, uint32_t length = 0) {
    return DeviceWriteResponse{DeviceIoResponse::to(q.io, status), length};
  };
  Handle* h = find(q.io.file_id);
  if (h == nullptr || h->file.get() < 0) return reply(STATUS_NO_SUCH_FILE);
  struct stat st;
  if (::fstat(h->file.get(), &st) != 0) return reply(STATUS_NO_SUCH_FILE);
  // The end saturates instead of wrapping, so an offset near the 64-bit maximum cannot pass for a
  // small file; the off_t test below then refuses it.
  uint64_t end = add_saturating(q.offset, q.data.size());
  uint64_t growth = growth_to(st, end);
  // Written into holes, bytes take room on the disk without growing the file.
  if (disk_room(root_.fd()) < q.data.size()) return reply(STATUS_UNSUCCESSFUL);
  Fd growing;  // held until the bytes are written
  // Overwriting bytes that the file's cost already covers gives a growth of 0 and takes no lock.
  if (growth > 0 && (growing = reserve(growth)).get() < 0) return reply(STATUS_UNSUCCESSFUL);
  // Must come before the loop, whose casts to off_t rely on every offset fitting.
  if (end > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
    return reply(STATUS_UNSUCCESSFUL);
  }
  size_t done = 0;
  while (done < q.data.size()) {
    ssize_t n = ::pwrite(h->file.get(), q.data.data() + done, q.data.size() - done,
                         static_cast<off_t>(q.offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Bytes written before the failure stay in the file, so its size is noted here too, though
      // the reply gives a length of 0.
      usage_.note_size(h->file.get());
      return reply(STATUS_UNSUCCESSFUL);
    }
    done += static_cast<size_t>(n);
  }
  usage_.note_size(h->file.get());
  return reply(STATUS_SUCCESS, static_cast<uint32_t>(q.data.size()));
}

RdpdrPdu Drive::query_information(const ServerDriveQueryInformationRequest& q) {
  auto reply = [&](uint32_t status, std::optional<FileInformation> buffer = std::nullopt) {
    return ClientDriveQueryInformationResponse{DeviceIoResponse::to(q.io, status), std::move(buffer)};
  };
  Handle* h = find(q.io.file_id);
  if (h == nullptr) return reply(STATUS_NO_SUCH_FILE);
  // Examined by path and not by descriptor, which serves folders as well. An entry removed since
  // it was opened is therefore reported as missing, even though its handle lives on.
  Examined e = root_.examine(h->path);
  if (!e.exists()) return reply(STATUS_NO_SUCH_FILE);
  uint32_t attrs = attributes(e.st, name_of(h->path));
  switch (q.fs_information_class) {
    case FileBasicInformationClass:
      return reply(STATUS_SUCCESS,
                   FileBasicInformation{filetime(e.st.st_ctime), filetime(e.st.st_atime),
                                        filetime(e.st.st_mtime), filetime(e.st.st_ctime), attrs});
    case FileStandardInformationClass:
      // Size and allocation are both the file's length, the link count is fixed at 1, and the
      // pending deletion comes from the handle, since the disk knows nothing of it until close.
      return reply(STATUS_SUCCESS,
                   FileStandardInformation{e.st.st_size, e.st.st_size, 1, h->delete_on_close,
                                           e.is_dir()});
    case FileAttributeTagInformationClass:
      return reply(STATUS_SUCCESS, FileAttributeTagInformation{attrs, 0});
    default:
      return reply(STATUS_NOT_SUPPORTED);
  }
}

RdpdrPdu Drive::set_information(const ServerDriveSetInformationRequest& q) {
  // Each reply, refusals included, gives back the size of the information received.
  uint32_t length =
      static_cast<uint32_t>(std::visit([](const auto& i) { return i.size(); }, q.information));
  auto reply = [&](uint32_t status) {
    return ClientDriveSetInformationResponse{DeviceIoResponse::to(q.io, status), length};
  };
  Handle* h = find(q.io.file_id);
  if (h == nullptr) return reply(STATUS_NO_SUCH_FILE);
  if (auto* eof = std::get_if<FileEndOfFileInformation>(&q.information)) {
    return reply(set_end_of_file(*h, eof->end_of_file));
  }
  if (auto* disposition = std::get_if<FileDispositionInformation>(&q.information)) {
    return reply(set_disposition(*h, disposition->delete_pending));
  }
  if (auto* info = std::get_if<FileRenameInformation>(&q.information)) {
    return reply(rename(*h, *info));
  }
  return reply(STATUS_SUCCESS);  // times and allocation are left as they are
}

uint32_t Drive::set_end_of_file(Handle& h, int64_t end_of_file) {
  if (h.file.get() < 0) return STATUS_UNSUCCESSFUL;
  struct stat st;
  if (::fstat(h.file.get(), &st) != 0) return STATUS_UNSUCCESSFUL;
  // A negative size is taken as 0 and empties the file.
  uint64_t wanted = static_cast<uint64_t>(std::max<int64_t>(end_of_file, 0));
  uint64_t growth = growth_to(st, wanted);
  Fd growing;  // held until the file has its new size
  if (growth > 0 && (growing = reserve(growth)).get() < 0) return STATUS_UNSUCCESSFUL;
  if (::ftruncate(h.file.get(), static_cast<off_t>(wanted)) != 0) return STATUS_UNSUCCESSFUL;
  usage_.note_size(h.file.get());
  return STATUS_SUCCESS;
}

// Only marks the handle; close does the deletion. Passing false also takes back a mark set by
// FILE_DELETE_ON_CLOSE.
uint32_t Drive::set_disposition(Handle& h, bool delete_pending) {
  if (h.path.is_root()) return STATUS_ACCESS_DENIED;
  // A folder with entries is refused now, because close could not report that its removal failed.
  if (delete_pending && root_.examine(h.path).is_dir() &&
      has_entries(root_.open(h.path, O_RDONLY | O_DIRECTORY))) {
    return STATUS_DIRECTORY_NOT_EMPTY;
  }
  h.delete_on_close = delete_pending;
  return STATUS_SUCCESS;
}

uint32_t Drive::rename(Handle& h, const FileRenameInformation& info) {
  std::optional<DrivePath> target = DrivePath::resolve(info.file_name);
  if (!target || target->is_root() || h.path.is_root()) return STATUS_ACCESS_DENIED;
  // This early look gives a name already in use its own status. It cannot rule out a later
  // arrival, which is left to RENAME_NOREPLACE below.
  if (!info.replace_if_exists) {
    Examined e = root_.examine(*target);
    if (e.kind == Examined::Kind::Refused) return STATUS_ACCESS_DENIED;
    if (e.exists()) return STATUS_OBJECT_NAME_COLLISION;
  }
  // Both parents are opened through root_, so renameat2 receives only the last names, relative to
  // folders already checked out there.
  Fd from = root_.open(h.path.parent(), O_PATH | O_DIRECTORY);
  Fd to = root_.open(target->parent(), O_PATH | O_DIRECTORY);
  if (from.get() < 0 || to.get() < 0) return STATUS_ACCESS_DENIED;
  // The name may take a new block of the folder it goes to.
  Fd growing = reserve(0);
  // Even a rename that adds no bytes fails when the headroom is gone.
  if (growing.get() < 0) return STATUS_UNSUCCESSFUL;
  std::string from_name(h.path.name());
  std::string to_name(target->name());
  // Without replacing, a file that arrives in the meantime is never overwritten.
  if (::renameat2(from.get(), from_name.c_str(), to.get(), to_name.c_str(),
                  info.replace_if_exists ? 0 : RENAME_NOREPLACE) != 0) {
    return errno == EEXIST ? STATUS_OBJECT_NAME_COLLISION : STATUS_ACCESS_DENIED;
  }
  // Later queries and a deletion on close go by this path, so it changes only once the rename has
  // succeeded.
  h.path = *target;
  return STATUS_SUCCESS;
}

// Presents the cap as the size of the volume. No lock is taken, so the free space is a snapshot
// that other writers may use up before the client does.
RdpdrPdu Drive::query_volume(const ServerDriveQueryVolumeInformationRequest& q) {
  auto reply = [&](uint32_t status, std::optional<FsInformation> buffer = std::nullopt) {
    return ClientDriveQueryVolumeInformationResponse{DeviceIoResponse::to(q.io, status),
                                                     std::move(buffer)};
  };
  std::optional<uint64_t> used;
  if (int root = root_.fd(); root >= 0) {
    std::vector<int> open_files;
    for (const auto& [id, h] : handles_) {
      if (h.file.get() >= 0) open_files.push_back(h.file.get());
    }
    used = usage_.measure(root, open_files);
  }
  // What a write may still take.
  uint64_t taken = used ? add_saturating(*used, HEADROOM) : max_bytes_;
  // Usage that cannot be measured counts as a full drive, giving 0. The comparison keeps the
  // unsigned subtraction from wrapping when usage is already over the cap.
  uint64_t free = taken < max_bytes_ ? max_bytes_ - taken : 0;
  free = std::min(free, disk_room(root_.fd()));
  // A unit is 4096 bytes, the 8 sectors of 512 bytes given in the replies below; the three numbers
  // must change together. A cap of 5 MiB gives 1280 units.
  int64_t total_units = static_cast<int64_t>(max_bytes_ / 4096);
  int64_t free_units = static_cast<int64_t>(free / 4096);
  switch (q.fs_information_class) {
    case FileFsVolumeInformationClass:
      return reply(STATUS_SUCCESS,
                   FileFsVolumeInformation{UNIX_EPOCH_FILETIME, 0x064B4956, 0, "KIV"});
    case FileFsSizeInformationClass:
      return reply(STATUS_SUCCESS, FileFsSizeInformation{total_units, free_units, 8, 512});
    case FileFsAttributeInformationClass:
      // Case-sensitive search, case-preserved and Unicode names.
      return reply(STATUS_SUCCESS, FileFsAttributeInformation{0x7, 255, "FAT32"});
    case FileFsFullSizeInformationClass:
      return reply(STATUS_SUCCESS,
                   FileFsFullSizeInformation{total_units, free_units, free_units, 8, 512});
    default:
      return reply(STATUS_NOT_SUPPORTED);
  }
}

// Hands out one entry per request. The initial query makes the listing in the handle, and the
// following ones take it further until it is used up. Finding nothing at all and reaching the end
// have different statuses, chosen by initial_query.
RdpdrPdu Drive::query_directory(const ServerDriveQueryDirectoryRequest& q) {
  uint32_t end_status = q.initial_query ? STATUS_NO_SUCH_FILE : STATUS_NO_MORE_FILES;
  auto reply = [&](uint32_t status, std::optional<FileInformation> buffer = std::nullopt) {
    return ClientDriveQueryDirectoryResponse{DeviceIoResponse::to(q.io, status), std::move(buffer)};
  };
  Handle* h = find(q.io.file_id);
  if (h == nullptr) return reply(end_status);
  if (q.initial_query) {
    // The last backslash parts folder from pattern: "\docs\*.txt" lists "\docs" for "*.txt".
    // Without one, the whole text is the pattern and the folder part is empty.
    size_t split = q.path.rfind('\\');
    std::string_view folder_text =
        split == std::string::npos ? std::string_view() : std::string_view(q.path).substr(0, split);
    std::string_view pattern =
        split == std::string::npos ? std::string_view(q.path) : std::string_view(q.path).substr(split + 1);
    // Dropped before anything can fail, so that a refused new search does not leave the previous
    // one to be continued.
    h->listing.reset();
    std::optional<DrivePath> folder = DrivePath::resolve(folder_text);
    if (!folder) return reply(end_status);
    h->listed = *folder;
    std::optional<Listing> listing;
    if (DirStream dir = dir_stream(root_.open(*folder, O_RDONLY | O_DIRECTORY))) {
      // A pattern that is not valid UTF-8 is searched as an empty one. A listing that cannot be
      // made is refused, while a folder that cannot be opened leaves none and ends below with the
      // end status.
      listing = Listing::read(dir.get(), decode_utf8(pattern).value_or(U""), listings_);
      if (!listing) return reply(STATUS_ACCESS_DENIED);
    }
    h->listing = std::move(listing);
  }
  if (!h->listing) return reply(end_status);
  while (std::optional<std::string_view> name = h->listing->next()) {
    // Sizes and times are read when the entry is handed out, so they are as fresh as the reply and
    // not as old as the listing.
    Examined e = root_.examine(h->listed.child(*name));
    if (!e.exists()) continue;  // gone since the listing was made
    DirectoryEntryInformation entry = entry_information(e.st, *name);
    switch (q.fs_information_class) {
      case FileDirectoryInformationClass:
        return reply(STATUS_SUCCESS, FileDirectoryInformation{entry});
      case FileFullDirectoryInformationClass:
        return reply(STATUS_SUCCESS, FileFullDirectoryInformation{entry});
      case FileBothDirectoryInformationClass:
        return reply(STATUS_SUCCESS, FileBothDirectoryInformation{entry});
      // Any other class is answered with names alone instead of an error.
      default:
        return reply(STATUS_SUCCESS, FileNamesInformation{entry});
    }
  }
  h->listing.reset();  // used up: its names go back
  return reply(end_status);
}

}  // namespace bridge
