/*
 * Checks the handshake messages against bytes written out by hand, in both directions. Encoding
 * goes through the RdpdrPdu variant and its free functions, so the packet header is covered as
 * well as each body. Decoding calls CoreCapability directly on a body without that header, first
 * with valid sets and then with broken ones whose exact error text is compared.
 */
#include "bridge/src/rdpdr/core_pdus.h"

#include <gtest/gtest.h>

#include "bridge/src/rdpdr/pdu_error.h"
#include "bridge/src/rdpdr/rdpdr_pdu.h"
#include "bridge/src/rdpdr/testing.h"

namespace bridge::rdpdr {
namespace {

using namespace testing;

TEST(CorePdus, EncodesTheClientsHandshakePdus) {
  struct Case {
    RdpdrPdu pdu;
    std::string name;
    std::string wire;
  };
  // Filled by position in wire order: version 1 and 0x000C are the 16-bit pair, and the last 1 is
  // special_type_device_cap.
  GeneralCapabilitySet general{0, 0, 1, 0x000C, 0x3FFF, 0, 7, 0, 0, 1};
  // Covers the edges of the text fields too: "é" takes one UTF-16 unit, so its length is 4 with
  // the terminator, and a device name of ten characters is cut to seven.
  const Case cases[] = {
      {VersionAndIdPdu{VersionAndIdPdu::Kind::ClientAnnounceReply, 1, 0x000C, 0x2A},
       "DR_CORE_CLIENT_ANNOUNCE_RSP",
       bytes({0x72, 0x44, 0x43, 0x43, 1, 0, 0x0C, 0, 0x2A, 0, 0, 0})},
      {VersionAndIdPdu{VersionAndIdPdu::Kind::ServerAnnounceRequest, 1, 0x000D, 3},
       "DR_CORE_SERVER_ANNOUNCE_REQ", bytes({0x72, 0x44, 0x6E, 0x49, 1, 0, 0x0D, 0, 3, 0, 0, 0})},
      {ClientNameRequest{"KIV"}, "DR_CORE_CLIENT_NAME_REQ",
       bytes({0x72, 0x44, 0x4E, 0x43}) + le32(1) + le32(0) + le32(8) + ascii16("KIV") + zeros(2)},
      {ClientNameRequest{"é"}, "DR_CORE_CLIENT_NAME_REQ",
       bytes({0x72, 0x44, 0x4E, 0x43}) + le32(1) + le32(0) + le32(4) + bytes({0xE9, 0, 0, 0})},
      {CoreCapability{CoreCapability::Kind::ClientResponse,
                      {{{1, 44, 2}, general}, {{4, 8, 2}, std::nullopt}}},
       "DR_CORE_CAPABILITY_RSP",
       bytes({0x72, 0x44, 0x50, 0x43, 2, 0, 0, 0}) + bytes({1, 0, 44, 0, 2, 0, 0, 0}) +
           le32(0) + le32(0) + le16(1) + le16(0x0C) + le32(0x3FFF) + le32(0) + le32(7) +
           le32(0) + le32(0) + le32(1) + bytes({4, 0, 8, 0, 2, 0, 0, 0})},
      {ClientDeviceListAnnounce{{{8, 1, "Kiv", std::string("Kiv\0", 4)}}},
       "DR_CORE_DEVICELIST_ANNOUNCE_REQ",
       bytes({0x72, 0x44, 0x41, 0x44}) + le32(1) + le32(8) + le32(1) + "Kiv" + zeros(5) +
           le32(4) + std::string("Kiv\0", 4)},
      {ClientDeviceListAnnounce{{{0x20, 7, "SCARD12345", ""}}}, "DR_CORE_DEVICELIST_ANNOUNCE_REQ",
       bytes({0x72, 0x44, 0x41, 0x44}) + le32(1) + le32(0x20) + le32(7) + "SCARD12" + zeros(1) +
           le32(0)},
      {UserLoggedon{}, "UserLoggedon", bytes({0x72, 0x44, 0x4C, 0x55})},
      {EmptyResponse{}, "EmptyResponse", bytes({0x72, 0x44, 0x43, 0x49, 0, 0, 0, 0})},
  };
  for (const Case& c : cases) {
    // The cases share the assertions below, so a failure needs the name to tell which message
    // broke.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pdu_name(c.pdu), c.name);
    // Compared with the wire bytes rather than with the encoder's output, so an error shared by
    // size and encode still shows.
    EXPECT_EQ(pdu_size(c.pdu), c.wire.size());
    EXPECT_EQ(encode_pdu(c.pdu), c.wire);
  }
}

TEST(CorePdus, DecodesServerCapabilitySets) {
  // 8 header bytes and 32 of data, which gives the 40 in the length field.
  std::string general_v1 = bytes({1, 0, 40, 0, 1, 0, 0, 0}) + le32(2) + le32(6) + le16(1) +
                           le16(0x0D) + le32(0xFFFF) + le32(0) + le32(3) + le32(0) + le32(0);
  std::string printer = bytes({2, 0, 8, 0, 1, 0, 0, 0});
  // The 32 zeros fill the fields before SpecialTypeDeviceCap, and the final 9 is that field: 44
  // bytes in all.
  std::string general_v2 = bytes({1, 0, 44, 0, 2, 0, 0, 0}) + zeros(32) + le32(9);

  // 4 + 40 + 8 + 44 = 96 bytes; the sets differ in length, so a wrong step after one garbles the
  // next.
  std::string body = le16(3) + le16(0) + general_v1 + printer + general_v2;
  ReadCursor r(body);
  CoreCapability c = CoreCapability::decode(r, CoreCapability::Kind::ServerRequest);
  ASSERT_EQ(c.capabilities.size(), 3u);
  // A version-1 General set reads no SpecialTypeDeviceCap: the printer set follows at once.
  ASSERT_TRUE(c.capabilities[0].general);
  EXPECT_EQ(c.capabilities[0].general->os_type, 2u);
  EXPECT_EQ(c.capabilities[0].general->protocol_minor_version, 0x0D);
  EXPECT_EQ(c.capabilities[0].general->extended_pdu, 3u);
  // The default shows that the printer set's first four bytes were not taken for this field.
  EXPECT_EQ(c.capabilities[0].general->special_type_device_cap, 0u);
  EXPECT_EQ(c.capabilities[1].header.type, CAP_PRINTER_TYPE);
  EXPECT_FALSE(c.capabilities[1].general);
  EXPECT_EQ(c.capabilities[2].general->special_type_device_cap, 9u);
  // Nothing left over: each set consumed exactly its own bytes.
  EXPECT_EQ(r.remaining(), 0u);
}

TEST(CorePdus, RefusesBrokenCapabilitySets) {
  struct Case {
    std::string body;
    std::string error;
  };
  // Each body breaks one rule: a cut count field, a cut set header, a type just above the range
  // (6), one just below it (0), and general data that is too short.
  const Case cases[] = {
      {le16(1), "DR_CORE_CAPABILITY_REQ: not enough bytes: received 2, expected 4"},
      {le16(1) + le16(0) + bytes({4, 0, 8, 0}),
       "CapabilityHeader: not enough bytes: received 4, expected 8"},
      {le16(1) + le16(0) + bytes({6, 0, 8, 0, 1, 0, 0, 0}),
       "CapabilityHeader: invalid `CapabilityType`: invalid value"},
      {le16(1) + le16(0) + bytes({0, 0, 8, 0, 1, 0, 0, 0}),
       "CapabilityHeader: invalid `CapabilityType`: invalid value"},
      // Even a version-1 General set needs 36 bytes after its header.
      {le16(1) + le16(0) + bytes({1, 0, 40, 0, 1, 0, 0, 0}) + zeros(32),
       "GeneralCapabilitySet: not enough bytes: received 32, expected 36"},
  };
  for (const Case& c : cases) {
    ReadCursor r(c.body);
    try {
      CoreCapability::decode(r, CoreCapability::Kind::ServerRequest);
      // Reached only if decoding wrongly succeeds; it records the failure without stopping, so the
      // remaining cases still run.
      ADD_FAILURE() << c.error;
    } catch (const PduError& e) {
      // The whole text is compared because it names the structure that failed and, for short
      // input, the bytes received and expected.
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

}  // namespace
}  // namespace bridge::rdpdr
