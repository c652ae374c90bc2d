/*
 * Feeds hand-built server PDUs to Rdpdr::process and compares the encoded replies byte for byte.
 * Channel joins an Rdpdr that has one drive to a RecordingBackend, so a test can check both what
 * went out on the wire and what reached the backend. Each test builds its own channel, and the
 * order of PDUs within a test matters, because a confirm or a logon changes what later PDUs bring.
 */
#include "bridge/src/rdpdr/rdpdr.h"

#include <gtest/gtest.h>

#include "bridge/src/rdpdr/ntstatus.h"
#include "bridge/src/rdpdr/pdu_error.h"
#include "bridge/src/rdpdr/testing.h"

namespace bridge::rdpdr {
namespace {

using namespace testing;

// Records what reaches it and answers drive requests with one fixed reply.
class RecordingBackend : public RedirectionBackend {
 public:
  void handle_device_announce_response(const ServerDeviceAnnounceResponse& r) override {
    announce_results.push_back(r.result_code);
  }
  void handle_smart_card_call(const DeviceControlRequest&, const ScardCall& call) override {
    smart_card_calls.push_back(call);
  }
  std::vector<RdpdrPdu> handle_drive_io_request(const ServerDriveIoRequest& request) override {
    drive_requests.push_back(request);
    // Encodes to 72 44 43 49 and four zero bytes, by which the tests recognize a reply that came
    // from the backend.
    return {EmptyResponse{}};
  }
  std::vector<RdpdrPdu> handle_user_logged_on(Rdpdr&) override {
    ++logons;
    return logon_replies;
  }
  std::vector<RdpdrPdu> handle_printer_io_request(const PrinterIoRequest& request) override {
    printer_requests.push_back(request);
    // With no reply from here, whatever a printer test sees on the wire was made by the channel
    // itself.
    return {};
  }

  std::vector<uint32_t> announce_results;
  std::vector<ScardCall> smart_card_calls;
  std::vector<ServerDriveIoRequest> drive_requests;
  std::vector<PrinterIoRequest> printer_requests;
  // Set by a test before the logon PDU, to see whether and where the backend's replies appear in
  // the output.
  std::vector<RdpdrPdu> logon_replies;
  int logons = 0;
};

struct Channel {
  Channel() {
    auto b = std::make_unique<RecordingBackend>();
    // Taken before the move: the channel owns the backend, so this pointer is valid as long as
    // rdpdr lives.
    backend = b.get();
    rdpdr = std::make_unique<Rdpdr>(std::move(b), "KIV");
    rdpdr->with_drives(std::vector<std::pair<uint32_t, std::string>>{{1, "Kiv"}});
  }
  // The replies to one PDU, encoded and joined.
  std::string wire(const std::string& pdu) {
    std::string out;
    for (const RdpdrPdu& p : rdpdr->process(pdu)) out += encode_pdu(p);
    return out;
  }
  // The text of the PduError, or "no error" when the PDU is accepted, so that a missing exception
  // shows up as a plain string mismatch.
  std::string error(const std::string& pdu) {
    try {
      rdpdr->process(pdu);
    } catch (const PduError& e) {
      return e.what();
    }
    return "no error";
  }

  RecordingBackend* backend;
  std::unique_ptr<Rdpdr> rdpdr;
};

// The first four bytes are two little-endian 16-bit values, component and packet id: 72 44 is
// 0x4472 and 6E 49 is 0x496E. Version major, version minor and client id follow.
std::string server_announce(uint16_t minor, uint32_t client_id) {
  return bytes({0x72, 0x44, 0x6E, 0x49}) + le16(1) + le16(minor) + le32(client_id);
}
std::string client_id_confirm(uint16_t minor) {
  return bytes({0x72, 0x44, 0x43, 0x43}) + le16(1) + le16(minor) + le32(3);
}
const std::string USER_LOGGED_ON = bytes({0x72, 0x44, 0x4C, 0x55});
// One device: type 8, id 1, the name padded to 8 bytes, then 4 bytes of data. The explicit length
// 4 keeps the NUL, which a plain literal would lose.
const std::string KIV_ANNOUNCE = bytes({0x72, 0x44, 0x41, 0x44}) + le32(1) + le32(8) + le32(1) +
                                 "Kiv" + zeros(5) + le32(4) + std::string("Kiv\0", 4);

// The length in a set's header includes the 8 header bytes: the general set (type 1) has 8 + 36 =
// 44, and the others are a bare header of 8.
std::string capability_request(std::initializer_list<uint16_t> types) {
  std::string s = bytes({0x72, 0x44, 0x50, 0x53}) + le16(static_cast<uint16_t>(types.size())) +
                  le16(0);
  for (uint16_t t : types) {
    s += le16(t) + le16(t == 1 ? 44 : 8) + le32(t == 1 ? 2 : 1);
    if (t == 1) s += zeros(36);
  }
  return s;
}

// The general set expected from the client, 44 bytes in all.
std::string general_set(uint32_t special_type_device_cap) {
  return bytes({1, 0, 44, 0, 2, 0, 0, 0}) + le32(0) + le32(0) + le16(1) + le16(0x0C) +
         le32(0x3FFF) + le32(0) + le32(7) + le32(0) + le32(0) + le32(special_type_device_cap);
}

TEST(Rdpdr, AnswersTheAnnounceWithVersion12AndTheComputerName) {
  Channel c;
  // One PDU brings two replies. The client id comes back unchanged, while the minor version is the
  // client's own 0x0C and not the server's 2. The name length 8 counts bytes: three UTF-16
  // characters and the NUL.
  EXPECT_EQ(c.wire(server_announce(0x0002, 0x11223344)),
            bytes({0x72, 0x44, 0x43, 0x43}) + le16(1) + le16(0x0C) + le32(0x11223344) +
                bytes({0x72, 0x44, 0x4E, 0x43}) + le32(1) + le32(0) + le32(8) + ascii16("KIV") +
                zeros(2));
}

TEST(Rdpdr, AnswersCapabilitiesWithTheSetsTheServerKnows) {
  Channel c;
  // The server did not list type 4, so the drive set is left out and the count is 1. Types 2, 3
  // and 5, which the client lacks, are not echoed.
  EXPECT_EQ(c.wire(capability_request({1, 2, 3, 5})),
            bytes({0x72, 0x44, 0x50, 0x43}) + le16(1) + le16(0) + general_set(0));
  // The reply keeps the client's order, general before drive, although the server listed 4 first.
  EXPECT_EQ(c.wire(capability_request({4, 1})), bytes({0x72, 0x44, 0x50, 0x43}) + le16(2) +
                                                    le16(0) + general_set(0) +
                                                    bytes({4, 0, 8, 0, 2, 0, 0, 0}));
}

TEST(Rdpdr, VersionMinor5AnnouncesTheDriveAtTheConfirm) {
  Channel c;
  // Set before the confirm, so the first expectation also shows that a confirm does not ask the
  // backend for logon replies.
  c.backend->logon_replies = {EmptyResponse{}};
  EXPECT_EQ(c.wire(client_id_confirm(5)), KIV_ANNOUNCE);
  EXPECT_TRUE(c.rdpdr->post_logon_devices_announced());
  // Only the backend's reply: the drive went out at the confirm and is not announced again at
  // logon.
  EXPECT_EQ(c.wire(USER_LOGGED_ON), bytes({0x72, 0x44, 0x43, 0x49, 0, 0, 0, 0}));
  EXPECT_EQ(c.backend->logons, 1);
  // Every confirm with VersionMinor 5 announces again.
  EXPECT_EQ(c.wire(client_id_confirm(5)), KIV_ANNOUNCE);
}

TEST(Rdpdr, OtherServersGetTheDriveAfterTheUserLoggedOn) {
  Channel c;
  // With another minor version the drive is held back, so the confirm brings nothing.
  EXPECT_EQ(c.wire(client_id_confirm(0x0C)), "");
  EXPECT_FALSE(c.rdpdr->post_logon_devices_announced());
  c.backend->logon_replies = {EmptyResponse{}};
  // The backend's logon replies go before the announce.
  EXPECT_EQ(c.wire(USER_LOGGED_ON), bytes({0x72, 0x44, 0x43, 0x49, 0, 0, 0, 0}) + KIV_ANNOUNCE);
  EXPECT_TRUE(c.rdpdr->post_logon_devices_announced());
  c.backend->logon_replies = {};
  // A second logon still reaches the backend but does not repeat the announce.
  EXPECT_EQ(c.wire(USER_LOGGED_ON), "");
}

TEST(Rdpdr, WithDrivesMakesDosNamesOfLettersAndDigits) {
  struct Case {
    std::string name;
    std::string dos;
  };
  // Characters other than ASCII letters and digits are dropped, then the name is cut to 7, which
  // leaves room for a NUL in the 8-byte field. "Dossé r1x" loses the é and the space. A name with
  // nothing left still makes a device.
  const Case cases[] = {
      {"Kiv", "Kiv"},
      {"Dossé r1x", "Dossr1x"},
      {"éàü", ""},
      {"ABCDEFGHIJKL", "ABCDEFG"},
  };
  for (const Case& t : cases) {
    Rdpdr r(std::make_unique<RecordingBackend>(), "KIV");
    r.with_drives(std::vector<std::pair<uint32_t, std::string>>{{9, t.name}});
    ASSERT_EQ(r.device_list().size(), 1u);
    const DeviceAnnounceHeader& d = r.device_list()[0];
    EXPECT_EQ(d.device_type, 8u);
    EXPECT_EQ(d.device_id, 9u);
    EXPECT_EQ(d.preferred_dos_name, t.dos);
    // The device data keeps the full name, uncut and unfiltered, with a NUL at its end.
    EXPECT_EQ(d.device_data, t.name + std::string(1, '\0'));
    ASSERT_EQ(r.capabilities().size(), 2u);
    EXPECT_EQ(r.capabilities()[1].header.type, CAP_DRIVE_TYPE);
  }
  Rdpdr none(std::make_unique<RecordingBackend>(), "KIV");
  // Without a drive list the drive capability set is still added; only the devices are missing.
  none.with_drives(std::nullopt);
  EXPECT_EQ(none.capabilities().size(), 2u);
  EXPECT_TRUE(none.device_list().empty());
}

TEST(Rdpdr, HandsDriveRequestsToTheBackend) {
  Channel c;
  // The last number is the path's length in bytes, 2 for one UTF-16 character without a NUL.
  std::string create = io_request(1, 0, 7, IRP_MJ_CREATE) + le32(0) + le64(0) + le32(0) +
                       le32(0) + le32(1) + le32(0) + le32(2) + ascii16("a");
  EXPECT_EQ(c.wire(create), bytes({0x72, 0x44, 0x43, 0x49, 0, 0, 0, 0}));
  ASSERT_EQ(c.backend->drive_requests.size(), 1u);
  EXPECT_EQ(std::get<DeviceCreateRequest>(c.backend->drive_requests[0]).path, "a");
  // Another device id: dropped without a reply.
  EXPECT_EQ(c.wire(io_request(2, 0, 8, IRP_MJ_CLOSE)), "");
  EXPECT_EQ(c.backend->drive_requests.size(), 1u);
}

TEST(Rdpdr, AnswersUnservedRequestsAsNotSupported) {
  Channel c;
  // The channel makes this reply itself. It repeats the device id 1 and the completion id 8 of the
  // request, which are the first and third arguments of io_request.
  std::string not_supported =
      bytes({0x72, 0x44, 0x43, 0x49}) + le32(1) + le32(8) + le32(STATUS_NOT_SUPPORTED) + zeros(4);
  EXPECT_EQ(c.wire(io_request(1, 3, 8, 0x12)), not_supported);  // cleanup
  EXPECT_EQ(c.wire(io_request(1, 3, 8, IRP_MJ_SET_VOLUME_INFORMATION) + zeros(32)),
            not_supported);
  EXPECT_EQ(c.wire(io_request(1, 3, 8, IRP_MJ_QUERY_VOLUME_INFORMATION) + le32(2) + le32(0) +
                   zeros(24)),
            not_supported);
  // None of the three requests was passed on.
  EXPECT_TRUE(c.backend->drive_requests.empty());
}

TEST(Rdpdr, ServesPrintersWithoutABackendForControl) {
  auto b = std::make_unique<RecordingBackend>();
  RecordingBackend* backend = b.get();
  Rdpdr r(std::move(b), "KIV");
  r.with_drives(std::nullopt);
  r.device_list().push_back({RDPDR_DTYP_PRINT, 4, "PRN", ""});
  auto wire = [&](const std::string& pdu) {
    std::string out;
    for (const RdpdrPdu& p : r.process(pdu)) out += encode_pdu(p);
    return out;
  };
  // Control is answered with status 0 and an output length of 0, without asking the backend.
  EXPECT_EQ(wire(io_request(4, 0, 1, IRP_MJ_DEVICE_CONTROL) + zeros(32)),
            bytes({0x72, 0x44, 0x43, 0x49}) + le32(4) + le32(1) + le32(0) + le32(0));
  EXPECT_EQ(wire(io_request(4, 0, 2, IRP_MJ_READ) + zeros(32)),
            bytes({0x72, 0x44, 0x43, 0x49}) + le32(4) + le32(2) + le32(STATUS_NOT_SUPPORTED) +
                zeros(4));
  wire(io_request(4, 0, 3, IRP_MJ_CLOSE));
  // Of the three requests only the close reached the backend.
  ASSERT_EQ(backend->printer_requests.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<DeviceCloseRequest>(backend->printer_requests[0]));
}

TEST(Rdpdr, PassesAnnounceResultsToTheBackendAndIgnoresPrinterCaches) {
  Channel c;
  // A failure code is passed on like any other result and brings no exception.
  EXPECT_EQ(c.wire(bytes({0x72, 0x44, 0x72, 0x64}) + le32(1) + le32(0xC0000001)), "");
  EXPECT_EQ(c.backend->announce_results, std::vector<uint32_t>{0xC0000001});
  // The bodies are not checked: this one holds arbitrary text, the next holds nothing.
  EXPECT_EQ(c.wire(bytes({0x52, 0x50, 0x43, 0x55}) + "anything"), "");
  EXPECT_EQ(c.wire(bytes({0x72, 0x44, 0x43, 0x50})), "");
}

TEST(Rdpdr, HandsSmartCardCallsToTheBackendWithoutAReply) {
  Channel c;
  c.rdpdr->device_list().push_back({RDPDR_DTYP_SMARTCARD, 2, "SCARD", ""});
  // 16 header bytes, with 0x10 for little-endian in the second, then the scope 1.
  std::string call = bytes({1, 0x10, 8, 0}) + le32(0) + le32(0) + le32(0) + le32(1);
  auto control = [&](uint32_t code) {
    return io_request(2, 0, 3, IRP_MJ_DEVICE_CONTROL) + le32(0) +
           le32(static_cast<uint32_t>(call.size())) + le32(code) + zeros(20) + call;
  };
  EXPECT_EQ(c.wire(control(0x00090014)), "");
  ASSERT_EQ(c.backend->smart_card_calls.size(), 1u);
  EXPECT_EQ(std::get<EstablishContextCall>(c.backend->smart_card_calls[0]).scope, 1u);
  // 0x00090030 lies just past the first range of is_scard_io_ctl_code, which ends at 0x0009002C,
  // so the request is refused before any call is decoded.
  EXPECT_EQ(c.error(control(0x00090030)), "DR_CONTROL_REQ: invalid `IoControlCode`: invalid value");
  // The smart card is announced at the confirm of other servers.
  EXPECT_EQ(c.wire(client_id_confirm(0x0C)),
            bytes({0x72, 0x44, 0x41, 0x44}) + le32(1) + le32(0x20) + le32(2) + "SCARD" + zeros(3) +
                le32(0));
}

TEST(Rdpdr, RefusesBrokenPdusAndLeavesItsStateAlone) {
  Channel c;
  struct Case {
    std::string pdu;
    std::string error;
  };
  // The byte counts in the errors leave out the 4-byte header once it has been read: a confirm cut
  // to 10 bytes has 6 of its 8 left.
  const Case cases[] = {
      {bytes({0x72, 0x44, 0x6E}), "RDPDR_HEADER: not enough bytes: received 3, expected 4"},
      {bytes({0, 0, 0x6E, 0x49}), "RDPDR_HEADER: invalid `Component`: invalid value"},
      {bytes({0x72, 0x44, 0, 0}), "RDPDR_HEADER: invalid `PacketId`: invalid value"},
      {bytes({0x72, 0x44, 0x4E, 0x43}),
       "RDPDR_HEADER: invalid `PacketId`: unexpected PAKID_CORE_CLIENT_NAME (0x434e)"},
      {bytes({0x72, 0x44, 0x43, 0x49}),
       "RDPDR_HEADER: invalid `PacketId`: unexpected PAKID_CORE_DEVICE_IOCOMPLETION (0x4943)"},
      {client_id_confirm(5).substr(0, 10),
       "DR_CORE_SERVER_CLIENTID_CONFIRM: not enough bytes: received 6, expected 8"},
      {server_announce(0x0C, 1).substr(0, 8),
       "DR_CORE_SERVER_ANNOUNCE_REQ: not enough bytes: received 4, expected 8"},
  };
  for (const Case& t : cases) EXPECT_EQ(c.error(t.pdu), t.error);
  // The truncated confirm still held its minor version 5, so the flag would be set here if the
  // channel acted before it had read the whole PDU.
  EXPECT_FALSE(c.rdpdr->post_logon_devices_announced());
}

}  // namespace
}  // namespace bridge::rdpdr
