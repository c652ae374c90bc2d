/*
 * Converts the handshake messages between structs and their little-endian wire form. Decoders
 * check the available bytes with need before reading, and fields are read or written strictly in
 * wire order. The bodies handled here exclude the packet header, whose id comes from packet_id.
 * Each size must equal what the matching encode writes, so the two change together.
 */
#include "bridge/src/rdpdr/core_pdus.h"

#include <limits>

#include "bridge/src/rdpdr/pdu_error.h"
#include "bridge/src/rdpdr/text.h"

namespace bridge::rdpdr {

uint32_t u32_length(size_t length, std::string_view context, std::string_view field) {
  // 0xFFFFFFFF passes; 0x100000000 throws instead of being cut to 0.
  if (length > std::numeric_limits<uint32_t>::max()) {
    throw PduError::invalid_field(context, field, "too large");
  }
  return static_cast<uint32_t>(length);
}

VersionAndIdPdu VersionAndIdPdu::decode(ReadCursor& r, Kind kind) {
  // The kind is set first because name() depends on it and labels the error for a short body.
  VersionAndIdPdu p{kind};
  r.need(8, p.name());
  p.version_major = r.u16();
  p.version_minor = r.u16();
  p.client_id = r.u32();
  return p;
}

std::string_view VersionAndIdPdu::name() const {
  switch (kind) {
    case Kind::ServerAnnounceRequest:
      return "DR_CORE_SERVER_ANNOUNCE_REQ";
    case Kind::ClientAnnounceReply:
      return "DR_CORE_CLIENT_ANNOUNCE_RSP";
    case Kind::ServerClientIdConfirm:
      break;
  }
  return "DR_CORE_SERVER_CLIENTID_CONFIRM";
}

uint16_t VersionAndIdPdu::packet_id() const {
  // The client's reply and the server's confirmation share one packet id, so the id alone does not
  // tell them apart.
  return kind == Kind::ServerAnnounceRequest ? PAKID_CORE_SERVER_ANNOUNCE
                                             : PAKID_CORE_CLIENTID_CONFIRM;
}

void VersionAndIdPdu::encode(WriteCursor& w) const {
  w.u16(version_major);
  w.u16(version_minor);
  w.u32(client_id);
}

// Three 4-byte fields, then the text and its terminator in 2-byte units: "KIV" gives 12 + 2 * 4 =
// 20.
size_t ClientNameRequest::size() const { return 12 + 2 * (utf16_units(computer_name) + 1); }

void ClientNameRequest::encode(WriteCursor& w) const {
  std::string text = utf16le(computer_name);
  w.u32(1);  // UnicodeFlag
  w.u32(0);  // CodePage
  // Counts bytes, not characters, and includes the terminator: 8 for "KIV".
  w.u32(u32_length(text.size() + 2, name(), "ComputerNameLength"));
  w.bytes(text);
  w.u16(0);
}

CoreCapability CoreCapability::decode(ReadCursor& r, Kind kind) {
  CoreCapability p{kind, {}};
  r.need(4, p.name());
  uint16_t count = r.u16();
  r.skip(2);
  // The count comes from the peer, but each turn needs 8 more bytes, so an inflated count ends in
  // an error once the input runs out.
  for (uint16_t i = 0; i < count; ++i) {
    CapabilityMessage m;
    r.need(8, "CapabilityHeader");
    m.header.type = r.u16();
    m.header.length = r.u16();
    m.header.version = r.u32();
    // Relies on the known types being the unbroken range 1 to 5.
    if (m.header.type < CAP_GENERAL_TYPE || m.header.type > CAP_SMARTCARD_TYPE) {
      throw PduError::invalid_field("CapabilityHeader", "CapabilityType", "invalid value");
    }
    if (m.header.type == CAP_GENERAL_TYPE) {
      r.need(36, "GeneralCapabilitySet");
      GeneralCapabilitySet g;
      g.os_type = r.u32();
      g.os_version = r.u32();
      g.protocol_major_version = r.u16();
      g.protocol_minor_version = r.u16();
      g.io_code_1 = r.u32();
      g.io_code_2 = r.u32();
      g.extended_pdu = r.u32();
      g.extra_flags_1 = r.u32();
      g.extra_flags_2 = r.u32();
      // For other versions the field keeps its default of 0 and the cursor stays put, so the next
      // header is read from there.
      if (m.header.version == 2) g.special_type_device_cap = r.u32();
      m.general = g;
    }
    p.capabilities.push_back(m);
  }
  return p;
}

std::string_view CoreCapability::name() const {
  return kind == Kind::ServerRequest ? "DR_CORE_CAPABILITY_REQ" : "DR_CORE_CAPABILITY_RSP";
}

uint16_t CoreCapability::packet_id() const {
  return kind == Kind::ServerRequest ? PAKID_CORE_SERVER_CAPABILITY : PAKID_CORE_CLIENT_CAPABILITY;
}

size_t CoreCapability::size() const {
  size_t n = 4;
  // An 8-byte header plus, for a general set, 36 bytes of data; encode writes all of its fields
  // whatever the version.
  for (const CapabilityMessage& m : capabilities) n += m.general ? 44 : 8;
  return n;
}

void CoreCapability::encode(WriteCursor& w) const {
  // The count travels in 16 bits; a larger list would be announced with a wrapped number.
  if (capabilities.size() > 0xFFFF) {
    throw PduError::invalid_field(name(), "numCapabilities", "too many capability sets");
  }
  w.u16(static_cast<uint16_t>(capabilities.size()));
  w.u16(0);
  for (const CapabilityMessage& m : capabilities) {
    w.u16(m.header.type);
    // Written as stored, not computed: whoever builds the message must supply the matching length.
    w.u16(m.header.length);
    w.u32(m.header.version);
    if (const auto& g = m.general) {
      w.u32(g->os_type);
      w.u32(g->os_version);
      w.u16(g->protocol_major_version);
      w.u16(g->protocol_minor_version);
      w.u32(g->io_code_1);
      w.u32(g->io_code_2);
      w.u32(g->extended_pdu);
      w.u32(g->extra_flags_1);
      w.u32(g->extra_flags_2);
      w.u32(g->special_type_device_cap);
    }
  }
}

size_t ClientDeviceListAnnounce::size() const {
  size_t n = 4;
  // Type, id, 8-byte name and data length make the fixed 20 bytes.
  for (const DeviceAnnounceHeader& d : devices) n += 20 + d.device_data.size();
  return n;
}

void ClientDeviceListAnnounce::encode(WriteCursor& w) const {
  w.u32(u32_length(devices.size(), name(), "DeviceCount"));
  for (const DeviceAnnounceHeader& d : devices) {
    w.u32(d.device_type);
    w.u32(d.device_id);
    // Cut to 7 so the 8-byte field always ends in a zero: "SCARD12345" becomes "SCARD12" and one
    // zero, "Kiv" gets five.
    std::string dos = d.preferred_dos_name.substr(0, 7);
    dos.resize(8, '\0');
    w.bytes(dos);
    w.u32(u32_length(d.device_data.size(), name(), "DeviceDataLength"));
    w.bytes(d.device_data);
  }
}

ServerDeviceAnnounceResponse ServerDeviceAnnounceResponse::decode(ReadCursor& r) {
  r.need(8, "DR_CORE_DEVICE_ANNOUNCE_RSP");
  ServerDeviceAnnounceResponse p;
  p.device_id = r.u32();
  p.result_code = r.u32();
  return p;
}

}  // namespace bridge::rdpdr
