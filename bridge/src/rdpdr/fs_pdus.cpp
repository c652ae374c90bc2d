/*
 * Translates file-system requests from the server into typed structures and encodes the client's
 * answers. The common header is decoded first; its major function, then a minor function or
 * information class, selects the body to read from the same cursor. Malformed input throws
 * PduError, while a well-formed drive request of an unsupported kind yields nullopt, so callers
 * can tell the two apart. On the way out, size() gives the length that encode() must fill, and the
 * two have to change together.
 */
#include "bridge/src/rdpdr/fs_pdus.h"

#include "bridge/src/rdpdr/pdu_error.h"
#include "bridge/src/rdpdr/text.h"

namespace bridge::rdpdr {
namespace {

// Used where a malformed name must fail the request; the error names the structure and the field.
std::string strict_path(std::string_view bytes, std::string_view context, std::string_view field) {
  std::optional<std::string> text = from_utf16le_strict(bytes);
  if (!text) throw PduError::invalid_field(context, field, "invalid UTF-16");
  return *text;
}

DeviceCreateRequest decode_create(const DeviceIoRequest& io, ReadCursor& r) {
  DeviceCreateRequest q;
  q.io = io;
  // The fixed part is 4 + 8 + 5 * 4 = 32 bytes. The path that follows is checked on its own by
  // bytes(), still under this context.
  r.need(32, "DR_CREATE_REQ");
  q.desired_access = r.u32();
  q.allocation_size = r.u64();
  q.file_attributes = r.u32();
  q.shared_access = r.u32();
  q.create_disposition = r.u32();
  q.create_options = r.u32();
  uint32_t path_length = r.u32();
  // The length counts bytes, not characters. Unlike the query and rename paths, this one is
  // decoded leniently, so bad UTF-16 does not reject the request here.
  q.path = from_utf16le_lossy(r.bytes(path_length));
  return q;
}

DeviceWriteRequest decode_write(const DeviceIoRequest& io, ReadCursor& r) {
  DeviceWriteRequest q;
  q.io = io;
  // 4 bytes of length, 8 of offset and 20 skipped make 32; the data itself comes after them.
  r.need(32, "DR_WRITE_REQ");
  uint32_t length = r.u32();
  q.offset = r.u64();
  r.skip(20);
  q.data = r.bytes(length);
  return q;
}

std::optional<ServerDriveIoRequest> decode_directory_control(const DeviceIoRequest& io,
                                                             ReadCursor& r) {
  if (io.minor_function == IRP_MN_QUERY_DIRECTORY) {
    ServerDriveQueryDirectoryRequest q;
    q.io = io;
    // The fixed part is 4 + 1 + 4 + 23 = 32 bytes, with the path behind it.
    r.need(32, "DR_DRIVE_QUERY_DIRECTORY_REQ");
    q.fs_information_class = r.u32();
    q.initial_query = r.u8() != 0;
    uint32_t path_length = r.u32();
    r.skip(23);
    // Taken before the class is examined, so a path that overruns the PDU throws even when the
    // class is unsupported.
    std::string_view path = r.bytes(path_length);
    switch (q.fs_information_class) {
      case FileDirectoryInformationClass:
      case FileFullDirectoryInformationClass:
      case FileBothDirectoryInformationClass:
      case FileNamesInformationClass:
        q.path = strict_path(path, "DR_DRIVE_QUERY_DIRECTORY_REQ", "Path");
        return q;
      default:
        return std::nullopt;
    }
  }
  if (io.minor_function == IRP_MN_NOTIFY_CHANGE_DIRECTORY) {
    ServerDriveNotifyChangeDirectoryRequest q{io};
    // All 32 bytes must be present although only the first five are read.
    r.need(32, "DR_DRIVE_NOTIFY_CHANGE_DIRECTORY_REQ");
    q.watch_tree = r.u8();
    q.completion_filter = r.u32();
    return q;
  }
  return std::nullopt;
}

std::optional<ServerDriveIoRequest> decode_set_information(const DeviceIoRequest& io,
                                                           ReadCursor& r) {
  ServerDriveSetInformationRequest q;
  q.io = io;
  r.need(32, "DR_DRIVE_SET_INFORMATION_REQ");
  q.fs_information_class = r.u32();
  q.length = r.u32();
  r.skip(24);
  // The class decides how much is read, and each case calls need() again so that a short body is
  // reported under its own structure's name. The length sent by the server is kept in the result
  // and consulted here only for the disposition class.
  switch (q.fs_information_class) {
    case FileBasicInformationClass: {
      // Four 8-byte times and 4 bytes of attributes.
      r.need(36, "FileBasicInformation");
      FileBasicInformation b;
      b.creation_time = r.i64();
      b.last_access_time = r.i64();
      b.last_write_time = r.i64();
      b.change_time = r.i64();
      b.file_attributes = r.u32();
      q.information = b;
      return q;
    }
    case FileRenameInformationClass: {
      // Two single bytes and the 4-byte name length; the name is checked when it is taken.
      r.need(6, "FileRenameInformation");
      FileRenameInformation n;
      n.replace_if_exists = r.u8() == 1;
      n.root_directory = r.u8();
      uint32_t name_length = r.u32();
      n.file_name = strict_path(r.bytes(name_length), "FileRenameInformation", "FileName");
      q.information = n;
      return q;
    }
    case FileDispositionInformationClass: {
      // A zero length means that no flag byte follows, and the request then counts as a delete.
      // Otherwise the byte decides, with zero clearing the pending delete.
      FileDispositionInformation d{true};
      if (q.length != 0) {
        r.need(1, "FileDispositionInformation");
        d.delete_pending = r.u8() != 0;
      }
      q.information = d;
      return q;
    }
    case FileAllocationInformationClass:
      r.need(8, "FileAllocationInformation");
      q.information = FileAllocationInformation{r.i64()};
      return q;
    case FileEndOfFileInformationClass:
      r.need(8, "FileEndOfFileInformation");
      q.information = FileEndOfFileInformation{r.i64()};
      return q;
    default:
      return std::nullopt;
  }
}

// Writes the length alone, because some structures place other fields between it and the text; the
// caller writes the text and any terminator. With nul set the length includes the two terminator
// bytes: "ab" gives 6 instead of 4.
void encode_name(WriteCursor& w, std::string_view name, std::string_view context,
                 std::string_view field, bool nul) {
  std::string text = utf16le(name);
  w.u32(u32_length(text.size() + (nul ? 2 : 0), context, field));
}

}  // namespace

// Must run before the other decoders, which expect the cursor just behind these five 4-byte
// fields.
DeviceIoRequest DeviceIoRequest::decode(ReadCursor& r) {
  r.need(20, "DR_DEVICE_IOREQUEST");
  DeviceIoRequest h;
  h.device_id = r.u32();
  h.file_id = r.u32();
  h.completion_id = r.u32();
  h.major_function = r.u32();
  h.minor_function = r.u32();
  return h;
}

// Leaves the cursor at the input buffer, which is neither read nor checked here.
DeviceControlRequest DeviceControlRequest::decode(const DeviceIoRequest& io, ReadCursor& r) {
  DeviceControlRequest q{io};
  r.need(32, "DR_CONTROL_REQ");
  q.output_buffer_length = r.u32();
  q.input_buffer_length = r.u32();
  q.io_control_code = r.u32();
  r.skip(20);
  return q;
}

// The caller must have decoded io from this same cursor. What a case leaves unread stays in the
// cursor.
std::optional<ServerDriveIoRequest> decode_drive_request(const DeviceIoRequest& io,
                                                         ReadCursor& r) {
  switch (io.major_function) {
    case IRP_MJ_CREATE:
      return decode_create(io, r);
    case IRP_MJ_QUERY_INFORMATION: {
      ServerDriveQueryInformationRequest q{io};
      r.need(4, "DR_DRIVE_QUERY_INFORMATION_REQ");
      q.fs_information_class = r.u32();
      return q;
    }
    case IRP_MJ_CLOSE:
      return DeviceCloseRequest{io};
    case IRP_MJ_DIRECTORY_CONTROL:
      return decode_directory_control(io, r);
    case IRP_MJ_QUERY_VOLUME_INFORMATION: {
      ServerDriveQueryVolumeInformationRequest q{io};
      // 4 + 4 + 24 = 32 bytes, then a variable part. That part is skipped without being used, but
      // a length beyond the end of the PDU still throws.
      r.need(32, "DR_DRIVE_QUERY_VOLUME_INFORMATION_REQ");
      q.fs_information_class = r.u32();
      uint32_t length = r.u32();
      r.skip(24);
      r.skip(length);
      switch (q.fs_information_class) {
        case FileFsVolumeInformationClass:
        case FileFsSizeInformationClass:
        case FileFsDeviceInformationClass:
        case FileFsAttributeInformationClass:
        case FileFsFullSizeInformationClass:
          return q;
        default:
          return std::nullopt;
      }
    }
    case IRP_MJ_DEVICE_CONTROL:
      return DeviceControlRequest::decode(io, r);
    case IRP_MJ_READ: {
      DeviceReadRequest q{io};
      // Only 12 of the 32 bytes carry fields used here; the other 20 must be present but stay
      // unread.
      r.need(32, "DR_READ_REQ");
      q.length = r.u32();
      q.offset = r.u64();
      return q;
    }
    case IRP_MJ_WRITE:
      return decode_write(io, r);
    case IRP_MJ_SET_INFORMATION:
      return decode_set_information(io, r);
    case IRP_MJ_LOCK_CONTROL: {
      ServerDriveLockControlRequest q{io};
      r.need(4, "DR_DRIVE_LOCK_REQ");
      q.operation = r.u32();
      return q;
    }
    default:
      return std::nullopt;
  }
}

// Has no unsupported result: whatever is neither a create nor a write comes back as a close that
// carries the original header.
PrinterIoRequest decode_printer_request(const DeviceIoRequest& io, ReadCursor& r) {
  switch (io.major_function) {
    case IRP_MJ_CREATE:
      return decode_create(io, r);
    case IRP_MJ_WRITE:
      return decode_write(io, r);
    default:
      return DeviceCloseRequest{io};
  }
}

size_t FileRenameInformation::size() const { return 8 + 2 * utf16_units(file_name); }

void FileBasicInformation::encode(WriteCursor& w) const {
  w.i64(creation_time);
  w.i64(last_access_time);
  w.i64(last_write_time);
  w.i64(change_time);
  w.u32(file_attributes);
}

void FileStandardInformation::encode(WriteCursor& w) const {
  w.i64(allocation_size);
  w.i64(end_of_file);
  w.u32(number_of_links);
  w.u8(delete_pending);
  w.u8(directory);
}

void FileAttributeTagInformation::encode(WriteCursor& w) const {
  w.u32(file_attributes);
  w.u32(reparse_tag);
}

namespace {

// The leading 60 bytes shared by three directory entry layouts: two 4-byte fields, six 8-byte ones
// and the attributes. The name length must follow directly.
void encode_entry_times(WriteCursor& w, const DirectoryEntryInformation& e) {
  w.u32(e.next_entry_offset);
  w.u32(e.file_index);
  w.i64(e.creation_time);
  w.i64(e.last_access_time);
  w.i64(e.last_write_time);
  w.i64(e.change_time);
  w.i64(e.end_of_file);
  w.i64(e.allocation_size);
  w.u32(e.file_attributes);
}

}  // namespace

// The 60 shared bytes plus the 4-byte name length, then two bytes for each UTF-16 unit. A
// three-letter ASCII name gives 64 + 6 = 70.
size_t FileDirectoryInformation::size() const { return 64 + 2 * utf16_units(file_name); }

void FileDirectoryInformation::encode(WriteCursor& w) const {
  encode_entry_times(w, *this);
  encode_name(w, file_name, "FileDirectoryInformation", "FileNameLength", false);
  w.bytes(utf16le(file_name));
}

// Four bytes more than the plain directory entry, for ea_size between the name length and the
// name.
size_t FileFullDirectoryInformation::size() const { return 68 + 2 * utf16_units(file_name); }

void FileFullDirectoryInformation::encode(WriteCursor& w) const {
  encode_entry_times(w, *this);
  encode_name(w, file_name, "FileFullDirectoryInformation", "FileNameLength", false);
  w.u32(ea_size);
  w.bytes(utf16le(file_name));
}

// 68 bytes as in the full entry, one for the short name's length and 24 for the short name. That
// field is written whole whatever short_name_length says, so the array has to stay 24 bytes long.
size_t FileBothDirectoryInformation::size() const { return 93 + 2 * utf16_units(file_name); }

void FileBothDirectoryInformation::encode(WriteCursor& w) const {
  encode_entry_times(w, *this);
  encode_name(w, file_name, "FileBothDirectoryInformation", "FileNameLength", false);
  w.u32(ea_size);
  w.u8(short_name_length);
  w.bytes(std::string_view(short_name.data(), short_name.size()));
  w.bytes(utf16le(file_name));
}

// Three 4-byte fields precede the name; this layout carries no times or sizes.
size_t FileNamesInformation::size() const { return 12 + 2 * utf16_units(file_name); }

void FileNamesInformation::encode(WriteCursor& w) const {
  w.u32(next_entry_offset);
  w.u32(file_index);
  encode_name(w, file_name, "FileNamesInformation", "FileNameLength", false);
  w.bytes(utf16le(file_name));
}

// The fixed fields take 8 + 4 + 4 + 1 = 17 bytes, and the + 1 is the terminator's unit. A label
// "ab" gives 17 + 2 * 3 = 23.
size_t FileFsVolumeInformation::size() const { return 17 + 2 * (utf16_units(volume_label) + 1); }

void FileFsVolumeInformation::encode(WriteCursor& w) const {
  w.i64(volume_creation_time);
  w.u32(volume_serial_number);
  encode_name(w, volume_label, "FileFsVolumeInformation", "VolumeLabelLength", true);
  w.u8(supports_objects);
  w.bytes(utf16le(volume_label));
  // The terminator that encode_name() already counted; leaving it out would make the announced
  // length two bytes too long.
  w.u16(0);
}

void FileFsSizeInformation::encode(WriteCursor& w) const {
  w.i64(total_allocation_units);
  w.i64(available_allocation_units);
  w.u32(sectors_per_allocation_unit);
  w.u32(bytes_per_sector);
}

// Three 4-byte fields, then the name with its terminator, which encode() writes separately as a
// zero unit.
size_t FileFsAttributeInformation::size() const {
  return 12 + 2 * (utf16_units(file_system_name) + 1);
}

void FileFsAttributeInformation::encode(WriteCursor& w) const {
  w.u32(file_system_attributes);
  w.u32(maximum_component_name_length);
  encode_name(w, file_system_name, "FileFsAttributeInformation", "FileSystemNameLength", true);
  w.bytes(utf16le(file_system_name));
  w.u16(0);
}

void FileFsFullSizeInformation::encode(WriteCursor& w) const {
  w.i64(total_allocation_units);
  w.i64(caller_available_allocation_units);
  w.i64(actual_available_allocation_units);
  w.u32(sectors_per_allocation_unit);
  w.u32(bytes_per_sector);
}

// Writes the 12 bytes that start each device response below; the size formulas there rely on that
// number.
void DeviceIoResponse::encode(WriteCursor& w) const {
  w.u32(device_id);
  w.u32(completion_id);
  w.u32(io_status);
}

void DeviceCreateResponse::encode(WriteCursor& w) const {
  io.encode(w);
  w.u32(file_id);
  w.u8(information);
}

void DeviceCloseResponse::encode(WriteCursor& w) const {
  io.encode(w);
  w.zeros(4);
}

void DeviceReadResponse::encode(WriteCursor& w) const {
  io.encode(w);
  w.u32(u32_length(data.size(), name(), "Length"));
  w.bytes(data);
}

void DeviceWriteResponse::encode(WriteCursor& w) const {
  io.encode(w);
  w.u32(length);
  w.u8(0);
}

void DeviceControlResponse::encode(WriteCursor& w) const {
  io.encode(w);
  w.u32(0);
}

namespace {

// A missing buffer counts as zero bytes; otherwise the alternative held by the variant reports its
// own size.
template <class Variant>
size_t buffer_size(const std::optional<Variant>& buffer) {
  return buffer ? std::visit([](const auto& b) { return b.size(); }, *buffer) : 0;
}

// The length comes from size() before the body is written, so an alternative whose encode() wrote
// a different amount would send a wrong length or run out of room in the cursor.
template <class Variant>
void encode_buffer(WriteCursor& w, const std::optional<Variant>& buffer, std::string_view context) {
  w.u32(u32_length(buffer_size(buffer), context, "Length"));
  if (buffer) std::visit([&](const auto& b) { b.encode(w); }, *buffer);
}

}  // namespace

// 12 bytes of response header and 4 of length come before the buffer.
size_t ClientDriveQueryInformationResponse::size() const { return 16 + buffer_size(buffer); }

void ClientDriveQueryInformationResponse::encode(WriteCursor& w) const {
  io.encode(w);
  encode_buffer(w, buffer, name());
}

// Without a buffer, encode() adds one zero byte after the zero length, hence 12 + 4 + 1 = 17. With
// a buffer that byte is absent.
size_t ClientDriveQueryDirectoryResponse::size() const {
  return buffer ? 16 + buffer_size(buffer) : 17;
}

void ClientDriveQueryDirectoryResponse::encode(WriteCursor& w) const {
  io.encode(w);
  encode_buffer(w, buffer, name());
  if (!buffer) w.u8(0);
}

size_t ClientDriveQueryVolumeInformationResponse::size() const {
  return 16 + buffer_size(buffer);
}

void ClientDriveQueryVolumeInformationResponse::encode(WriteCursor& w) const {
  io.encode(w);
  encode_buffer(w, buffer, name());
}

// Sends back just a length, with no buffer behind it.
void ClientDriveSetInformationResponse::encode(WriteCursor& w) const {
  io.encode(w);
  w.u32(length);
}

void ClientDriveLockControlResponse::encode(WriteCursor& w) const {
  io.encode(w);
  w.zeros(5);
}

}  // namespace bridge::rdpdr
