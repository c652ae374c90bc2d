// Device I/O requests addressed to file-system and printer devices, the
// client's replies, and the file and volume information structures they carry.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "bridge/src/rdpdr/core_pdus.h"
#include "bridge/src/rdpdr/cursor.h"

namespace bridge::rdpdr {

// Requests hold the function as a raw uint32_t, so a value outside this list can still be carried
// and answered as not supported. A new entry also needs a case in known_major_function in
// rdpdr.cpp, or the channel refuses it before decoding its body.
enum MajorFunction : uint32_t {
  IRP_MJ_CREATE = 0x00,
  IRP_MJ_CLOSE = 0x02,
  IRP_MJ_READ = 0x03,
  IRP_MJ_WRITE = 0x04,
  IRP_MJ_QUERY_INFORMATION = 0x05,
  IRP_MJ_SET_INFORMATION = 0x06,
  IRP_MJ_QUERY_VOLUME_INFORMATION = 0x0A,
  IRP_MJ_SET_VOLUME_INFORMATION = 0x0B,
  IRP_MJ_DIRECTORY_CONTROL = 0x0C,
  IRP_MJ_DEVICE_CONTROL = 0x0E,
  IRP_MJ_LOCK_CONTROL = 0x11,
};

// These tell the directory-control requests apart. A directory-control request with minor function
// 3 decodes to nothing.
inline constexpr uint32_t IRP_MN_QUERY_DIRECTORY = 0x01;
inline constexpr uint32_t IRP_MN_NOTIFY_CHANGE_DIRECTORY = 0x02;

// The 20-byte header of every Device I/O Request (after the RDPDR header).
struct DeviceIoRequest {
  // Selects the entry in the channel's device list; a request whose id is not there gets no reply.
  uint32_t device_id = 0;
  uint32_t file_id = 0;
  // Goes back in the reply, through DeviceIoResponse::to, so the server can pair the two; file_id
  // is not copied there.
  uint32_t completion_id = 0;
  uint32_t major_function = 0;
  uint32_t minor_function = 0;

  // Throws PduError unless 20 bytes are left. Call it once the 4-byte RDPDR header is consumed; it
  // leaves r at the body, where the body decoders go on.
  static DeviceIoRequest decode(ReadCursor& r);
};

// The wire body is a fixed part of 4+8+4+4+4+4+4 = 32 bytes, ending in the path length in bytes,
// and then the UTF-16 path.
struct DeviceCreateRequest {
  DeviceIoRequest io;
  uint32_t desired_access = 0;
  uint64_t allocation_size = 0;
  uint32_t file_attributes = 0;
  uint32_t shared_access = 0;
  uint32_t create_disposition = 0;
  uint32_t create_options = 0;
  // UTF-8 without the trailing NULs. Decoding is lenient: an unpaired surrogate becomes U+FFFD,
  // and an empty path is accepted.
  std::string path;
};

struct DeviceCloseRequest {
  DeviceIoRequest io;
};

// Length and offset take 12 bytes, but the 20 padding bytes after them must be present too, or
// decoding fails.
struct DeviceReadRequest {
  DeviceIoRequest io;
  uint32_t length = 0;
  uint64_t offset = 0;
};

struct DeviceWriteRequest {
  DeviceIoRequest io;
  uint64_t offset = 0;
  // An owned copy of as many bytes as the request's length field says. Fewer bytes are an error,
  // and bytes beyond the length are ignored.
  std::string data;
};

struct DeviceControlRequest {
  DeviceIoRequest io;
  uint32_t output_buffer_length = 0;
  // Counts the input bytes that follow the 32-byte body; the smart-card path in Rdpdr cuts this
  // many from the cursor.
  uint32_t input_buffer_length = 0;
  uint32_t io_control_code = 0;

  // The 32-byte body; the input buffer is left in r.
  static DeviceControlRequest decode(const DeviceIoRequest& io, ReadCursor& r);
};

struct ServerDriveQueryInformationRequest {
  DeviceIoRequest io;
  uint32_t fs_information_class = 0;
};

struct ServerDriveQueryDirectoryRequest {
  DeviceIoRequest io;
  uint32_t fs_information_class = 0;
  bool initial_query = false;
  // Decoded strictly, unlike the create path: invalid UTF-16 raises an InvalidField error.
  // Trailing NULs are dropped here as well.
  std::string path;
};

// One byte, four bytes and 27 bytes of padding make up the 32-byte body, so the filter is
// unaligned on the wire.
struct ServerDriveNotifyChangeDirectoryRequest {
  DeviceIoRequest io;
  uint8_t watch_tree = 0;
  uint32_t completion_filter = 0;
};

// The request also announces a buffer that is not kept here but must be present: 8 bytes announced
// with 7 left is an error.
struct ServerDriveQueryVolumeInformationRequest {
  DeviceIoRequest io;
  uint32_t fs_information_class = 0;
};

struct ServerDriveLockControlRequest {
  DeviceIoRequest io;
  uint32_t operation = 0;
};

// File information classes.
enum FileInformationClassLevel : uint32_t {
  // Classes 1, 2, 3 and 12 lay out directory entries and share DirectoryEntryInformation.
  FileDirectoryInformationClass = 1,
  FileFullDirectoryInformationClass = 2,
  FileBothDirectoryInformationClass = 3,
  FileBasicInformationClass = 4,
  FileStandardInformationClass = 5,
  FileRenameInformationClass = 10,
  FileNamesInformationClass = 12,
  FileDispositionInformationClass = 13,
  FileAllocationInformationClass = 19,
  FileEndOfFileInformationClass = 20,
  FileAttributeTagInformationClass = 35,
};

// Volume information classes.
enum FsInformationClassLevel : uint32_t {
  FileFsVolumeInformationClass = 1,
  FileFsSizeInformationClass = 3,
  // FsInformation has no alternative for this class, so a query for it cannot be answered with a
  // buffer.
  FileFsDeviceInformationClass = 4,
  FileFsAttributeInformationClass = 5,
  FileFsFullSizeInformationClass = 7,
};

// The size is the packed wire size, 4*8 + 4 = 36. Do not replace it with sizeof, which alignment
// padding can raise to 40.
struct FileBasicInformation {
  int64_t creation_time = 0;
  int64_t last_access_time = 0;
  int64_t last_write_time = 0;
  int64_t change_time = 0;
  uint32_t file_attributes = 0;

  size_t size() const { return 36; }
  void encode(WriteCursor& w) const;
};

// Packed as 8+8+4+1+1 = 22 bytes, with the two flags last and nothing after them.
struct FileStandardInformation {
  int64_t allocation_size = 0;
  int64_t end_of_file = 0;
  uint32_t number_of_links = 0;
  uint8_t delete_pending = 0;
  uint8_t directory = 0;

  size_t size() const { return 22; }
  void encode(WriteCursor& w) const;
};

struct FileAttributeTagInformation {
  uint32_t file_attributes = 0;
  uint32_t reparse_tag = 0;

  size_t size() const { return 8; }
  void encode(WriteCursor& w) const;
};

// What the four directory classes say of one entry; each lays out its own
// part of it.
struct DirectoryEntryInformation {
  // A query reply holds a single entry, so zero, meaning that no entry follows, is the fitting
  // value.
  uint32_t next_entry_offset = 0;
  uint32_t file_index = 0;
  int64_t creation_time = 0;
  int64_t last_access_time = 0;
  int64_t last_write_time = 0;
  int64_t change_time = 0;
  int64_t end_of_file = 0;
  int64_t allocation_size = 0;
  uint32_t file_attributes = 0;
  // UTF-8 in memory but UTF-16 on the wire, without a terminator. The size() of an entry must
  // count the encoded bytes: "a" takes 2, not 1.
  std::string file_name;
};

// Offsets and index (8), six 64-bit values (48), attributes (4) and name length (4) put 64 bytes
// before the name; "a" gives 66.
struct FileDirectoryInformation : DirectoryEntryInformation {
  size_t size() const;
  void encode(WriteCursor& w) const;
};

// Adds ea_size between the name length and the name: 68 bytes, then the name.
struct FileFullDirectoryInformation : DirectoryEntryInformation {
  uint32_t ea_size = 0;
  size_t size() const;
  void encode(WriteCursor& w) const;
};

// Without the reserved byte before ShortName: 93 bytes before the name.
struct FileBothDirectoryInformation : DirectoryEntryInformation {
  uint32_t ea_size = 0;
  uint8_t short_name_length = 0;
  // All 24 bytes are sent whatever short_name_length says, so an entry without a short name
  // carries 24 zeros.
  std::array<char, 24> short_name{};
  size_t size() const;
  void encode(WriteCursor& w) const;
};

// Sends just the offset, the index, the name length and the name, 12 bytes plus the name; the
// inherited times, sizes and attributes stay off the wire.
struct FileNamesInformation : DirectoryEntryInformation {
  size_t size() const;
  void encode(WriteCursor& w) const;
};

// The structures that query replies carry.
using FileInformation =
    std::variant<FileBasicInformation, FileStandardInformation, FileAttributeTagInformation,
                 FileBothDirectoryInformation, FileFullDirectoryInformation, FileNamesInformation,
                 FileDirectoryInformation>;

// The structures that set-information requests carry.
struct FileEndOfFileInformation {
  // Signed, so eight wire bytes holding -5 decode to -5 and not to a huge length.
  int64_t end_of_file = 0;
  size_t size() const { return 8; }
};

struct FileDispositionInformation {
  // A request whose length is 0 carries no byte for this and decodes to true; with length 1 the
  // byte decides.
  bool delete_pending = false;
  size_t size() const { return 1; }
};

struct FileRenameInformation {
  // True for a wire byte of 1; 0 and 2 both decode to false.
  bool replace_if_exists = false;
  uint8_t root_directory = 0;
  std::string file_name;
  // Counts the UTF-16 terminator although file_name does not hold it: for "\d\n.txt", 1+1+4 + 2*8
  // + 2 = 24.
  size_t size() const;
};

struct FileAllocationInformation {
  int64_t allocation_size = 0;
  size_t size() const { return 8; }
};

using SetInformation = std::variant<FileBasicInformation, FileEndOfFileInformation,
                                    FileDispositionInformation, FileRenameInformation,
                                    FileAllocationInformation>;

// The alternative held in information follows fs_information_class, for example 13 for
// FileDispositionInformation. Taking another one with std::get throws std::bad_variant_access.
struct ServerDriveSetInformationRequest {
  DeviceIoRequest io;
  uint32_t fs_information_class = 0;
  uint32_t length = 0;
  SetInformation information;
};

// Unlike a directory entry's name, the label is sent with a terminator that its length includes:
// "KIV" gives 8+4+4+1 + 8 = 25 bytes.
struct FileFsVolumeInformation {
  int64_t volume_creation_time = 0;
  uint32_t volume_serial_number = 0;
  uint8_t supports_objects = 0;
  std::string volume_label;

  size_t size() const;
  void encode(WriteCursor& w) const;
};

// Capacity is the product of units, sectors and bytes: 2560 units of 8 sectors of 512 bytes are
// 10485760 bytes.
struct FileFsSizeInformation {
  int64_t total_allocation_units = 0;
  int64_t available_allocation_units = 0;
  uint32_t sectors_per_allocation_unit = 0;
  uint32_t bytes_per_sector = 0;

  size_t size() const { return 24; }
  void encode(WriteCursor& w) const;
};

// The name is sent with its terminator: "FAT32" gives 12 + 2*6 = 24 bytes.
struct FileFsAttributeInformation {
  uint32_t file_system_attributes = 0;
  uint32_t maximum_component_name_length = 0;
  std::string file_system_name;

  size_t size() const;
  void encode(WriteCursor& w) const;
};

struct FileFsFullSizeInformation {
  int64_t total_allocation_units = 0;
  int64_t caller_available_allocation_units = 0;
  int64_t actual_available_allocation_units = 0;
  uint32_t sectors_per_allocation_unit = 0;
  uint32_t bytes_per_sector = 0;

  size_t size() const { return 32; }
  void encode(WriteCursor& w) const;
};

using FsInformation = std::variant<FileFsVolumeInformation, FileFsSizeInformation,
                                   FileFsAttributeInformation, FileFsFullSizeInformation>;

using ServerDriveIoRequest =
    std::variant<DeviceCreateRequest, ServerDriveQueryInformationRequest, DeviceCloseRequest,
                 ServerDriveQueryDirectoryRequest, ServerDriveNotifyChangeDirectoryRequest,
                 ServerDriveQueryVolumeInformationRequest, DeviceControlRequest,
                 DeviceReadRequest, DeviceWriteRequest, ServerDriveSetInformationRequest,
                 ServerDriveLockControlRequest>;

using PrinterIoRequest = std::variant<DeviceCreateRequest, DeviceCloseRequest, DeviceWriteRequest>;

// The body of a request to a file-system device. None for a request that is
// well formed but not served (an unknown function or information class):
// the channel answers it as not supported.
std::optional<ServerDriveIoRequest> decode_drive_request(const DeviceIoRequest& io,
                                                         ReadCursor& r);
// The body of a create, close or write request to a printer.
PrinterIoRequest decode_printer_request(const DeviceIoRequest& io, ReadCursor& r);

// The completion header of every reply.
struct DeviceIoResponse {
  // These 12 bytes follow the 4-byte RDPDR header. The size() of each reply below counts them but
  // not that header.
  uint32_t device_id = 0;
  uint32_t completion_id = 0;
  uint32_t io_status = 0;

  // The ids of the request, with a status.
  static DeviceIoResponse to(const DeviceIoRequest& request, uint32_t status) {
    return {request.device_id, request.completion_id, status};
  }
  void encode(WriteCursor& w) const;
};

// 12 + 4 + 1 = 17 bytes, which makes 21 on the wire with the RDPDR header.
struct DeviceCreateResponse {
  DeviceIoResponse io;
  uint32_t file_id = 0;
  uint8_t information = 0;

  std::string_view name() const { return "DR_CREATE_RSP"; }
  size_t size() const { return 17; }
  void encode(WriteCursor& w) const;
};

// Also the reply to requests that are not served.
struct DeviceCloseResponse {
  DeviceIoResponse io;

  std::string_view name() const { return "DR_CLOSE_RSP"; }
  // The completion header and four zero bytes.
  size_t size() const { return 16; }
  void encode(WriteCursor& w) const;
};

struct DeviceReadResponse {
  DeviceIoResponse io;
  std::string data;

  std::string_view name() const { return "DR_READ_RSP"; }
  // The 16 covers the completion header and a 4-byte data length, which is sent even when data is
  // empty.
  size_t size() const { return 16 + data.size(); }
  void encode(WriteCursor& w) const;
};

struct DeviceWriteResponse {
  DeviceIoResponse io;
  uint32_t length = 0;

  std::string_view name() const { return "DR_WRITE_RSP"; }
  // One padding byte follows the length: 12 + 4 + 1.
  size_t size() const { return 17; }
  void encode(WriteCursor& w) const;
};

// Never with an output buffer.
struct DeviceControlResponse {
  DeviceIoResponse io;

  std::string_view name() const { return "DR_CONTROL_RSP"; }
  size_t size() const { return 16; }
  void encode(WriteCursor& w) const;
};

struct ClientDriveQueryInformationResponse {
  DeviceIoResponse io;
  // When empty, a zero length is written in its place, giving 16 bytes.
  std::optional<FileInformation> buffer;

  std::string_view name() const { return "DR_DRIVE_QUERY_INFORMATION_RSP"; }
  size_t size() const;
  void encode(WriteCursor& w) const;
};

struct ClientDriveQueryDirectoryResponse {
  DeviceIoResponse io;
  // When empty, as at the end of a listing, a zero length and one padding byte are written, giving
  // 17 bytes. With an entry there is no padding byte.
  std::optional<FileInformation> buffer;

  std::string_view name() const { return "DR_DRIVE_QUERY_DIRECTORY_RSP"; }
  size_t size() const;
  void encode(WriteCursor& w) const;
};

struct ClientDriveQueryVolumeInformationResponse {
  DeviceIoResponse io;
  std::optional<FsInformation> buffer;

  std::string_view name() const { return "DR_DRIVE_QUERY_VOLUME_INFORMATION_RSP"; }
  size_t size() const;
  void encode(WriteCursor& w) const;
};

struct ClientDriveSetInformationResponse {
  DeviceIoResponse io;
  // A number only: no buffer follows it, so size() stays 16 whatever it holds.
  uint32_t length = 0;

  std::string_view name() const { return "DR_DRIVE_SET_INFORMATION_RSP"; }
  size_t size() const { return 16; }
  void encode(WriteCursor& w) const;
};

struct ClientDriveLockControlResponse {
  DeviceIoResponse io;

  std::string_view name() const { return "DR_DRIVE_LOCK_RSP"; }
  // The completion header and five zero bytes.
  size_t size() const { return 17; }
  void encode(WriteCursor& w) const;
};

}  // namespace bridge::rdpdr
