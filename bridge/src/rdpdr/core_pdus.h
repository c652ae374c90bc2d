// The device-redirection handshake: header, announces, client name,
// capabilities, device list and the user-logged-on notice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/src/rdpdr/cursor.h"

namespace bridge::rdpdr {

// Component codes that open a packet, ahead of its PacketId. Sent in little-endian order, so
// 0x4472 appears on the wire as 72 44.
inline constexpr uint16_t CTYP_CORE = 0x4472;
inline constexpr uint16_t CTYP_PRN = 0x5052;

// The second 16-bit field of the packet header; the packet_id() methods below supply it for
// outgoing messages.
enum PacketId : uint16_t {
  PAKID_CORE_SERVER_ANNOUNCE = 0x496E,
  PAKID_CORE_CLIENTID_CONFIRM = 0x4343,
  PAKID_CORE_CLIENT_NAME = 0x434E,
  PAKID_CORE_DEVICELIST_ANNOUNCE = 0x4441,
  PAKID_CORE_DEVICE_REPLY = 0x6472,
  PAKID_CORE_DEVICE_IOREQUEST = 0x4952,
  PAKID_CORE_DEVICE_IOCOMPLETION = 0x4943,
  PAKID_CORE_SERVER_CAPABILITY = 0x5350,
  PAKID_CORE_CLIENT_CAPABILITY = 0x4350,
  PAKID_CORE_DEVICELIST_REMOVE = 0x444D,
  PAKID_PRN_CACHE_DATA = 0x5043,
  PAKID_CORE_USER_LOGGEDON = 0x554C,
  PAKID_PRN_USING_XPS = 0x5543,
};

enum DeviceType : uint32_t {
  RDPDR_DTYP_SERIAL = 0x01,
  RDPDR_DTYP_PARALLEL = 0x02,
  RDPDR_DTYP_PRINT = 0x04,
  RDPDR_DTYP_FILESYSTEM = 0x08,
  RDPDR_DTYP_SMARTCARD = 0x20,
};

// CoreCapability::decode accepts exactly the range from the first to the last value, so a new type
// must extend the range without a gap and move the upper bound there.
enum CapabilityType : uint16_t {
  CAP_GENERAL_TYPE = 1,
  CAP_PRINTER_TYPE = 2,
  CAP_PORT_TYPE = 3,
  CAP_DRIVE_TYPE = 4,
  CAP_SMARTCARD_TYPE = 5,
};

// Three messages with the same 8-byte body; only the kind sets them apart.
struct VersionAndIdPdu {
  enum class Kind { ServerAnnounceRequest, ClientAnnounceReply, ServerClientIdConfirm };
  // Never written to the wire: it selects the name and the packet id, and a decoder's caller must
  // supply it.
  Kind kind;
  uint16_t version_major = 0;
  uint16_t version_minor = 0;
  uint32_t client_id = 0;

  static VersionAndIdPdu decode(ReadCursor& r, Kind kind);
  std::string_view name() const;
  uint16_t packet_id() const;
  // Body bytes only, here 2 + 2 + 4; the 4-byte packet header is not counted, and the same holds
  // for the other size() methods.
  size_t size() const { return 8; }
  void encode(WriteCursor& w) const;
};

// Always sent as UTF-16LE.
struct ClientNameRequest {
  std::string computer_name;

  std::string_view name() const { return "DR_CORE_CLIENT_NAME_REQ"; }
  uint16_t packet_id() const { return PAKID_CORE_CLIENT_NAME; }
  // Depends on the number of UTF-16 units, not on the bytes of computer_name.
  size_t size() const;
  void encode(WriteCursor& w) const;
};

struct CapabilityHeader {
  uint16_t type = 0;
  // Includes these 8 header bytes: a version-2 general set has 44, a set without data 8.
  uint16_t length = 0;
  uint32_t version = 0;
};

// Members stand in wire order, which also lets them be initialised by position; reordering them
// would silently shift such values.
struct GeneralCapabilitySet {
  uint32_t os_type = 0;
  uint32_t os_version = 0;
  uint16_t protocol_major_version = 0;
  uint16_t protocol_minor_version = 0;
  uint32_t io_code_1 = 0;
  uint32_t io_code_2 = 0;
  uint32_t extended_pdu = 0;
  uint32_t extra_flags_1 = 0;
  uint32_t extra_flags_2 = 0;
  // Read only from version-2 sets; stays 0 after decoding another version.
  uint32_t special_type_device_cap = 0;
};

// The data is a general set for CAP_GENERAL_TYPE and empty for the others.
struct CapabilityMessage {
  CapabilityHeader header;
  // Its presence, not header.type, decides whether encode writes the data, so a hand-built message
  // must keep the two in agreement.
  std::optional<GeneralCapabilitySet> general;
};

struct CoreCapability {
  enum class Kind { ServerRequest, ClientResponse };
  Kind kind;
  std::vector<CapabilityMessage> capabilities;

  static CoreCapability decode(ReadCursor& r, Kind kind);
  std::string_view name() const;
  uint16_t packet_id() const;
  size_t size() const;
  void encode(WriteCursor& w) const;
};

struct DeviceAnnounceHeader {
  uint32_t device_type = 0;
  uint32_t device_id = 0;
  std::string preferred_dos_name;  // at most 7 ASCII characters
  // Sent as is after its 32-bit length, with no terminator added; one that is needed must be part
  // of the string.
  std::string device_data;
};

struct ClientDeviceListAnnounce {
  std::vector<DeviceAnnounceHeader> devices;

  std::string_view name() const { return "DR_CORE_DEVICELIST_ANNOUNCE_REQ"; }
  uint16_t packet_id() const { return PAKID_CORE_DEVICELIST_ANNOUNCE; }
  size_t size() const;
  void encode(WriteCursor& w) const;
};

struct ServerDeviceAnnounceResponse {
  uint32_t device_id = 0;
  uint32_t result_code = 0;

  static ServerDeviceAnnounceResponse decode(ReadCursor& r);
};

// The packet header is the whole message, hence the empty body.
struct UserLoggedon {
  std::string_view name() const { return "UserLoggedon"; }
  uint16_t packet_id() const { return PAKID_CORE_USER_LOGGEDON; }
  size_t size() const { return 0; }
  void encode(WriteCursor&) const {}
};

// A completion packet whose body is just four zero bytes.
struct EmptyResponse {
  std::string_view name() const { return "EmptyResponse"; }
  uint16_t packet_id() const { return PAKID_CORE_DEVICE_IOCOMPLETION; }
  size_t size() const { return 4; }
  void encode(WriteCursor& w) const { w.u32(0); }
};

// A length of a PDU field, refused when it does not fit in 32 bits.
uint32_t u32_length(size_t length, std::string_view context, std::string_view field);

}  // namespace bridge::rdpdr
