/*
 * Checks the device I/O structures byte for byte in both directions. Small builders assemble
 * request PDUs from little-endian pieces; decode runs them through the same two steps as the
 * channel, the common header and then the body for its function, and error_of turns a thrown
 * PduError into text to compare. Replies go the other way: each is encoded and compared with
 * hand-built bytes, and its computed size with their length. No state is shared between tests.
 */
#include "bridge/src/rdpdr/fs_pdus.h"

#include <gtest/gtest.h>

#include "bridge/src/rdpdr/ntstatus.h"
#include "bridge/src/rdpdr/pdu_error.h"
#include "bridge/src/rdpdr/rdpdr_pdu.h"
#include "bridge/src/rdpdr/testing.h"

namespace bridge::rdpdr {
namespace {

using namespace testing;

// Decodes a whole Device I/O Request PDU addressed to a drive.
std::optional<ServerDriveIoRequest> decode(const std::string& pdu) {
  ReadCursor r(pdu);
  // Passes over the RDPDR header, which DeviceIoRequest::decode does not read.
  r.skip(4);
  DeviceIoRequest io = DeviceIoRequest::decode(r);
  return decode_drive_request(io, r);
}

// A decode that succeeds gives "no error", so a missing failure shows up as a text mismatch. Other
// exception types are not caught and fail the test by themselves.
std::string error_of(const std::string& pdu) {
  try {
    decode(pdu);
  } catch (const PduError& e) {
    return e.what();
  }
  return "no error";
}

// Builds the 32-byte fixed part and the path. The length written is in bytes, so a caller who
// wants a terminator counted must include it in path_bytes.
std::string create_body(std::string path_bytes) {
  return le32(0x80) + le64(0) + le32(0) + le32(7) + le32(3) + le32(0x40) +
         le32(static_cast<uint32_t>(path_bytes.size())) + path_bytes;
}

// Pads the fixed part to 32 bytes: 4 + 1 + 4 + 23. The byte 1 marks an initial query.
std::string query_directory(uint32_t cls, std::string path_bytes) {
  return io_request(1, 5, 9, IRP_MJ_DIRECTORY_CONTROL, IRP_MN_QUERY_DIRECTORY) + le32(cls) +
         bytes({1}) + le32(static_cast<uint32_t>(path_bytes.size())) + zeros(23) + path_bytes;
}

// Takes length apart from buffer so that a test can make the two disagree, as the truncated and
// zero-length cases do.
std::string set_information(uint32_t cls, uint32_t length, std::string buffer) {
  return io_request(1, 5, 9, IRP_MJ_SET_INFORMATION) + le32(cls) + le32(length) + zeros(24) +
         buffer;
}

TEST(FsPdus, DecodesCreatePathsLeniently) {
  struct Case {
    std::string path_bytes;
    std::string path;
  };
  // The rows cover one trailing NUL, three of them, no path at all, and the unpaired surrogate
  // 0xD800, which becomes EF BF BD. The last expected string is split because "\xBDb" would be
  // read as a single hex escape.
  const Case cases[] = {
      {ascii16("\\a\\b.txt") + zeros(2), "\\a\\b.txt"},
      {ascii16("x") + zeros(6), "x"},
      {"", ""},
      {ascii16("a") + bytes({0x00, 0xD8}) + ascii16("b"), "a\xEF\xBF\xBD" "b"},
  };
  for (const Case& c : cases) {
    // Each field has its own value in create_body, so reading one at the wrong offset would fail a
    // check below.
    auto request = decode(io_request(1, 0, 7, IRP_MJ_CREATE) + create_body(c.path_bytes));
    ASSERT_TRUE(request);
    const auto& create = std::get<DeviceCreateRequest>(*request);
    EXPECT_EQ(create.path, c.path);
    EXPECT_EQ(create.io.completion_id, 7u);
    EXPECT_EQ(create.desired_access, 0x80u);
    EXPECT_EQ(create.shared_access, 7u);
    EXPECT_EQ(create.create_disposition, 3u);
    EXPECT_EQ(create.create_options, 0x40u);
  }
}

// The counterpart of the lenient create test: the same unpaired surrogate must be an error here,
// and the message must name both the request and the field.
TEST(FsPdus, DecodesQueryDirectoryPathsStrictly) {
  auto request = decode(query_directory(3, ascii16("\\sub\\*") + zeros(2)));
  ASSERT_TRUE(request);
  const auto& q = std::get<ServerDriveQueryDirectoryRequest>(*request);
  EXPECT_EQ(q.path, "\\sub\\*");
  EXPECT_TRUE(q.initial_query);
  EXPECT_EQ(q.fs_information_class, 3u);
  EXPECT_EQ(error_of(query_directory(3, ascii16("a") + bytes({0x00, 0xD8}))),
            "DR_DRIVE_QUERY_DIRECTORY_REQ: invalid `Path`: invalid UTF-16");
}

TEST(FsPdus, DecodesSetInformationBuffers) {
  // Dereferences the optional unchecked and uses std::get, so it suits only requests that are
  // served and hold a disposition.
  auto disposition = [](const std::string& pdu) {
    return std::get<FileDispositionInformation>(
               std::get<ServerDriveSetInformationRequest>(*decode(pdu)).information)
        .delete_pending;
  };
  // Length 0 with no buffer means delete, whereas length 1 makes the byte mandatory, as the error
  // case below shows.
  EXPECT_TRUE(disposition(set_information(13, 0, "")));
  EXPECT_FALSE(disposition(set_information(13, 1, bytes({0}))));
  EXPECT_TRUE(disposition(set_information(13, 1, bytes({1}))));
  EXPECT_EQ(error_of(set_information(13, 1, "")),
            "FileDispositionInformation: not enough bytes: received 0, expected 1");

  // The name is 8 UTF-16 units and a terminator, 18 bytes, so the request's length is 6 + 18 = 24.
  auto rename = [](int replace) {
    std::string name = ascii16("\\d\\n.txt") + zeros(2);
    auto request = decode(set_information(
        10, 6 + name.size(), bytes({replace, 0}) + le32(static_cast<uint32_t>(name.size())) + name));
    return std::get<FileRenameInformation>(
        std::get<ServerDriveSetInformationRequest>(*request).information);
  };
  EXPECT_TRUE(rename(1).replace_if_exists);
  // Guards the rule that a byte of 2 is not taken as true.
  EXPECT_FALSE(rename(2).replace_if_exists);
  EXPECT_FALSE(rename(0).replace_if_exists);
  EXPECT_EQ(rename(1).file_name, "\\d\\n.txt");
  // 24 again: size() adds back the terminator that decoding removed from file_name, so it equals
  // the length sent.
  EXPECT_EQ(rename(1).size(), 8u + 2 * 8);

  // The cast makes the two's complement pattern of -5, which must come back with its sign.
  auto eof = std::get<ServerDriveSetInformationRequest>(
      *decode(set_information(20, 8, le64(static_cast<uint64_t>(-5)))));
  EXPECT_EQ(std::get<FileEndOfFileInformation>(eof.information).end_of_file, -5);
  auto basic = std::get<ServerDriveSetInformationRequest>(
      *decode(set_information(4, 36, le64(1) + le64(2) + le64(3) + le64(4) + le32(0x20))));
  // Checking the fourth of the four times proves that the three before it each took 8 bytes.
  EXPECT_EQ(std::get<FileBasicInformation>(basic.information).change_time, 4);
}

TEST(FsPdus, WellFormedRequestsThatAreNotServedDecodeToNothing) {
  // In order: an unlisted directory class, volume class 2, setting volume information, minor
  // function 3, set class 11 and major function 0x12. These must give an empty optional rather
  // than throw, because the channel turns empty into a not-supported reply.
  const std::string cases[] = {
      query_directory(0x25, ascii16("*")),
      io_request(1, 5, 9, IRP_MJ_QUERY_VOLUME_INFORMATION) + le32(2) + le32(0) + zeros(24),
      io_request(1, 5, 9, IRP_MJ_SET_VOLUME_INFORMATION) + le32(2) + le32(0) + zeros(24),
      io_request(1, 5, 9, IRP_MJ_DIRECTORY_CONTROL, 3) + zeros(32),
      set_information(11, 0, zeros(8)),
      io_request(1, 5, 9, 0x12),
  };
  for (const std::string& pdu : cases) EXPECT_EQ(decode(pdu), std::nullopt);
}

// The received count in a message is what was left in the cursor when the check was made, not the
// length of the PDU.
TEST(FsPdus, ShortBodiesFailWithTheStructuresName) {
  struct Case {
    std::string pdu;
    std::string error;
  };
  // The second create body is cut to 34 bytes: the fixed 32 pass, leaving 2 of the 4 path bytes.
  // The read request already has its 12 meaningful bytes but lacks padding, so 32 are still
  // expected. The last row keeps 20 bytes in all, 16 after the RDPDR header, and so fails in the
  // common header under that structure's name.
  const Case cases[] = {
      {io_request(1, 0, 7, IRP_MJ_CREATE) + zeros(31),
       "DR_CREATE_REQ: not enough bytes: received 31, expected 32"},
      {io_request(1, 0, 7, IRP_MJ_CREATE) + create_body(ascii16("ab")).substr(0, 34),
       "DR_CREATE_REQ: not enough bytes: received 2, expected 4"},
      {io_request(1, 0, 7, IRP_MJ_READ) + zeros(12),
       "DR_READ_REQ: not enough bytes: received 12, expected 32"},
      {io_request(1, 0, 7, IRP_MJ_WRITE) + le32(5) + le64(0) + zeros(20) + "abcd",
       "DR_WRITE_REQ: not enough bytes: received 4, expected 5"},
      {io_request(1, 0, 7, IRP_MJ_QUERY_INFORMATION) + zeros(3),
       "DR_DRIVE_QUERY_INFORMATION_REQ: not enough bytes: received 3, expected 4"},
      {io_request(1, 0, 7, IRP_MJ_QUERY_VOLUME_INFORMATION) + le32(1) + le32(8) + zeros(24) +
           zeros(7),
       "DR_DRIVE_QUERY_VOLUME_INFORMATION_REQ: not enough bytes: received 7, expected 8"},
      {set_information(4, 36, zeros(35)),
       "FileBasicInformation: not enough bytes: received 35, expected 36"},
      {set_information(10, 6, bytes({1, 0}) + le32(4) + "ab"),
       "FileRenameInformation: not enough bytes: received 2, expected 4"},
      {io_request(1, 0, 7, IRP_MJ_LOCK_CONTROL),
       "DR_DRIVE_LOCK_REQ: not enough bytes: received 0, expected 4"},
      {io_request(1, 0, 7, IRP_MJ_DEVICE_CONTROL) + zeros(31),
       "DR_CONTROL_REQ: not enough bytes: received 31, expected 32"},
      {io_request(1, 0, 7, IRP_MJ_CLOSE).substr(0, 20),
       "DR_DEVICE_IOREQUEST: not enough bytes: received 16, expected 20"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.pdu), c.error);
}

TEST(FsPdus, DecodesReadWriteAndControl) {
  // The length says 3, so the "!" after the data must be left out.
  auto write = std::get<DeviceWriteRequest>(
      *decode(io_request(1, 4, 9, IRP_MJ_WRITE) + le32(3) + le64(70000) + zeros(20) + "xyz!"));
  EXPECT_EQ(write.data, "xyz");
  EXPECT_EQ(write.offset, 70000u);
  EXPECT_EQ(write.io.file_id, 4u);
  // An offset of 2^40 would be lost if only 32 bits were read or kept.
  auto read = std::get<DeviceReadRequest>(
      *decode(io_request(1, 4, 9, IRP_MJ_READ) + le32(10) + le64(1ull << 40) + zeros(20)));
  EXPECT_EQ(read.length, 10u);
  EXPECT_EQ(read.offset, 1ull << 40);
  auto control = std::get<DeviceControlRequest>(*decode(
      io_request(1, 4, 9, IRP_MJ_DEVICE_CONTROL) + le32(8) + le32(0) + le32(0x90028) + zeros(20)));
  EXPECT_EQ(control.io_control_code, 0x90028u);
  // The filter starts one byte into the body, so this fails if the decoder assumes alignment.
  auto notify = std::get<ServerDriveNotifyChangeDirectoryRequest>(
      *decode(io_request(1, 4, 9, IRP_MJ_DIRECTORY_CONTROL, IRP_MN_NOTIFY_CHANGE_DIRECTORY) +
              bytes({1}) + le32(0x17) + zeros(27)));
  EXPECT_EQ(notify.completion_filter, 0x17u);
}

// A printer write has the same layout as a drive write; only the decoder called after the common
// header differs.
TEST(FsPdus, DecodesPrinterRequestsAsForADrive) {
  std::string pdu = io_request(3, 0, 2, IRP_MJ_WRITE) + le32(2) + le64(0) + zeros(20) + "pq";
  ReadCursor r(pdu);
  r.skip(4);
  DeviceIoRequest io = DeviceIoRequest::decode(r);
  EXPECT_EQ(std::get<DeviceWriteRequest>(decode_printer_request(io, r)).data, "pq");
}

// The first 16 bytes of every expected reply: four header bytes, device 1, completion 9 and the
// status. The ids must match those given to the responses below.
std::string reply_header(uint32_t status) {
  return bytes({0x72, 0x44, 0x43, 0x49}) + le32(1) + le32(9) + le32(status);
}

TEST(FsPdus, EncodesReplies) {
  DeviceIoResponse ok{1, 9, STATUS_SUCCESS};
  // The times and sizes run from 1 to 6, so two swapped fields would change the bytes.
  DirectoryEntryInformation entry;
  entry.creation_time = 1;
  entry.last_access_time = 2;
  entry.last_write_time = 3;
  entry.change_time = 4;
  entry.end_of_file = 5;
  entry.allocation_size = 6;
  entry.file_attributes = 0x20;
  entry.file_name = "a";
  // The 60 bytes that three of the entry layouts begin with: two zero 32-bit fields, six 64-bit
  // values and the attributes. The names layout does not use them.
  std::string entry_times = le32(0) + le32(0) + le64(1) + le64(2) + le64(3) + le64(4) + le64(5) +
                            le64(6) + le32(0x20);
  struct Case {
    RdpdrPdu pdu;
    std::string wire;
  };
  // Each buffer length is written out by hand. For the entry "a" they are 60+4+4+1+24+2 = 95,
  // 60+4+4+2 = 70, 60+4+2 = 66 and 4+4+4+2 = 14. Entry names have no terminator, while the volume
  // label and the file system name do, hence the two extra zeros there.
  const Case cases[] = {
      {DeviceCreateResponse{ok, 7, 1}, reply_header(0) + le32(7) + bytes({1})},
      {DeviceCloseResponse{ok}, reply_header(0) + zeros(4)},
      {DeviceReadResponse{ok, "hey"}, reply_header(0) + le32(3) + "hey"},
      {DeviceWriteResponse{ok, 5}, reply_header(0) + le32(5) + zeros(1)},
      {DeviceControlResponse{ok}, reply_header(0) + le32(0)},
      {ClientDriveSetInformationResponse{ok, 36}, reply_header(0) + le32(36)},
      {ClientDriveLockControlResponse{ok}, reply_header(0) + zeros(5)},
      {ClientDriveQueryDirectoryResponse{{1, 9, STATUS_NO_MORE_FILES}, std::nullopt},
       reply_header(STATUS_NO_MORE_FILES) + le32(0) + zeros(1)},
      {ClientDriveQueryDirectoryResponse{ok, FileBothDirectoryInformation{entry}},
       reply_header(0) + le32(95) + entry_times + le32(2) + le32(0) + zeros(1) + zeros(24) +
           ascii16("a")},
      {ClientDriveQueryDirectoryResponse{ok, FileFullDirectoryInformation{entry}},
       reply_header(0) + le32(70) + entry_times + le32(2) + le32(0) + ascii16("a")},
      {ClientDriveQueryDirectoryResponse{ok, FileDirectoryInformation{entry}},
       reply_header(0) + le32(66) + entry_times + le32(2) + ascii16("a")},
      {ClientDriveQueryDirectoryResponse{ok, FileNamesInformation{entry}},
       reply_header(0) + le32(14) + le32(0) + le32(0) + le32(2) + ascii16("a")},
      {ClientDriveQueryInformationResponse{{1, 9, STATUS_NO_SUCH_FILE}, std::nullopt},
       reply_header(STATUS_NO_SUCH_FILE) + le32(0)},
      {ClientDriveQueryInformationResponse{ok, FileBasicInformation{1, 2, 3, 4, 0x12}},
       reply_header(0) + le32(36) + le64(1) + le64(2) + le64(3) + le64(4) + le32(0x12)},
      {ClientDriveQueryInformationResponse{ok, FileStandardInformation{6, 6, 1, 0, 1}},
       reply_header(0) + le32(22) + le64(6) + le64(6) + le32(1) + bytes({0, 1})},
      {ClientDriveQueryInformationResponse{ok, FileAttributeTagInformation{0x20, 0}},
       reply_header(0) + le32(8) + le32(0x20) + le32(0)},
      {ClientDriveQueryVolumeInformationResponse{
           ok, FileFsVolumeInformation{116444736000000000, 0x064B4956, 0, "KIV"}},
       reply_header(0) + le32(25) + le64(116444736000000000) + le32(0x064B4956) + le32(8) +
           bytes({0}) + ascii16("KIV") + zeros(2)},
      {ClientDriveQueryVolumeInformationResponse{ok, FileFsSizeInformation{2560, 2558, 8, 512}},
       reply_header(0) + le32(24) + le64(2560) + le64(2558) + le32(8) + le32(512)},
      {ClientDriveQueryVolumeInformationResponse{ok,
                                                 FileFsAttributeInformation{7, 255, "FAT32"}},
       reply_header(0) + le32(24) + le32(7) + le32(255) + le32(12) + ascii16("FAT32") +
           zeros(2)},
      {ClientDriveQueryVolumeInformationResponse{
           ok, FileFsFullSizeInformation{2560, 2558, 2558, 8, 512}},
       reply_header(0) + le32(32) + le64(2560) + le64(2558) + le64(2558) + le32(8) + le32(512)},
  };
  for (const Case& c : cases) {
    // Names the reply in a failure message, since every row shares the same expectations.
    SCOPED_TRACE(pdu_name(c.pdu));
    // The size is computed apart from the encoding, so a layout change made in only one of them
    // fails here. The expected length includes the 4-byte header that a structure's own size()
    // leaves out.
    EXPECT_EQ(pdu_size(c.pdu), c.wire.size());
    EXPECT_EQ(encode_pdu(c.pdu), c.wire);
  }
}

}  // namespace
}  // namespace bridge::rdpdr
