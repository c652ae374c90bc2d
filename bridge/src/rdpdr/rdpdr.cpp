/*
 * Runs the client side of the device-redirection channel: process takes one server packet and
 * returns the packets to send back, possibly none. The handshake answers the announce, the
 * capabilities and the client id confirmation, and the device list is announced in one or two
 * steps depending on the confirmed version. After that, I/O requests are routed by device id and
 * type to the backend, or answered here when they are not served. Malformed input leaves process
 * as a PduError.
 */
#include "bridge/src/rdpdr/rdpdr.h"

#include <algorithm>
#include <cstdio>

#include "bridge/src/rdpdr/ntstatus.h"
#include "bridge/src/rdpdr/pdu_error.h"

namespace bridge::rdpdr {
namespace {

// special_type_device_cap is only a starting value; handle_capabilities fills it in for each
// response.
constexpr GeneralCapabilitySet DEFAULT_GENERAL{
    .os_type = 0,
    .os_version = 0,
    .protocol_major_version = 1,
    .protocol_minor_version = 0x000C,
    .io_code_1 = 0x00003FFF,  // CREATE to LOCK_CONTROL, no security queries
    .io_code_2 = 0,
    .extended_pdu = 0x00000007,  // device remove, display name, user logged on
    .extra_flags_1 = 0,
    .extra_flags_2 = 0,
    .special_type_device_cap = 0,
};

// The client-direction packets, which a server never sends.
constexpr std::pair<uint16_t, std::string_view> CLIENT_PACKETS[] = {
    {PAKID_CORE_CLIENT_NAME, "PAKID_CORE_CLIENT_NAME"},
    {PAKID_CORE_DEVICELIST_ANNOUNCE, "PAKID_CORE_DEVICELIST_ANNOUNCE"},
    {PAKID_CORE_DEVICELIST_REMOVE, "PAKID_CORE_DEVICELIST_REMOVE"},
    {PAKID_CORE_DEVICE_IOCOMPLETION, "PAKID_CORE_DEVICE_IOCOMPLETION"},
    {PAKID_CORE_CLIENT_CAPABILITY, "PAKID_CORE_CLIENT_CAPABILITY"},
};

// Passing this test does not mean being served: IRP_MJ_SET_VOLUME_INFORMATION is listed, yet a
// drive request for it decodes to nothing and is refused later.
bool known_major_function(uint32_t f) {
  switch (f) {
    case IRP_MJ_CREATE:
    case IRP_MJ_CLOSE:
    case IRP_MJ_READ:
    case IRP_MJ_WRITE:
    case IRP_MJ_QUERY_INFORMATION:
    case IRP_MJ_SET_INFORMATION:
    case IRP_MJ_QUERY_VOLUME_INFORMATION:
    case IRP_MJ_SET_VOLUME_INFORMATION:
    case IRP_MJ_DIRECTORY_CONTROL:
    case IRP_MJ_DEVICE_CONTROL:
    case IRP_MJ_LOCK_CONTROL:
      return true;
    default:
      return false;
  }
}

// The close reply fits any function because it carries little beyond the ids and the status.
RdpdrPdu not_supported(const DeviceIoRequest& io) {
  return DeviceCloseResponse{DeviceIoResponse::to(io, STATUS_NOT_SUPPORTED)};
}

// The letters and digits of an ASCII name, at most seven of them.
std::string dos_name(std::string_view name) {
  std::string dos;
  for (char c : name) {
    bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    // Other characters are dropped, not replaced: "My Documents" becomes "MyDocum", and a name
    // without ASCII letters or digits becomes empty.
    if (alnum && dos.size() < 7) dos.push_back(c);
  }
  return dos;
}

}  // namespace

Rdpdr::Rdpdr(std::unique_ptr<RedirectionBackend> backend, std::string computer_name)
    : computer_name_(std::move(computer_name)),
      capabilities_{{{CAP_GENERAL_TYPE, 44, 2}, DEFAULT_GENERAL}},
      backend_(std::move(backend)) {}

// Each call adds another drive capability, so call it once. Without drives, the capability is
// still added and the device list stays as it was.
Rdpdr& Rdpdr::with_drives(
    const std::optional<std::vector<std::pair<uint32_t, std::string>>>& drives) {
  capabilities_.push_back({{CAP_DRIVE_TYPE, 8, 2}, std::nullopt});
  if (drives) {
    for (const auto& [id, name] : *drives) {
      // The announcement carries the full name, NUL-terminated, beside the shortened DOS name.
      std::string data = name;
      data.push_back('\0');
      device_list_.push_back({RDPDR_DTYP_FILESYSTEM, id, dos_name(name), data});
    }
  }
  return *this;
}

std::vector<RdpdrPdu> Rdpdr::process(std::string_view payload) {
  ReadCursor r(payload);
  r.need(4, "RDPDR_HEADER");
  uint16_t component = r.u16();
  uint16_t packet_id = r.u16();
  if (component != CTYP_CORE && component != CTYP_PRN) {
    throw PduError::invalid_field("RDPDR_HEADER", "Component", "invalid value");
  }
  // Runs before the switch so that these packets are reported by name instead of with its generic
  // error.
  for (const auto& [id, name] : CLIENT_PACKETS) {
    if (packet_id == id) {
      char hex[8];
      // "0x" and four digits take 6 characters, 7 with the NUL, so a 16-bit id fits.
      std::snprintf(hex, sizeof hex, "%#06x", id);
      throw PduError::invalid_field("RDPDR_HEADER", "PacketId",
                                    "unexpected " + std::string(name) + " (" + hex + ")");
    }
  }
  switch (packet_id) {
    case PAKID_CORE_SERVER_ANNOUNCE: {
      auto request =
          VersionAndIdPdu::decode(r, VersionAndIdPdu::Kind::ServerAnnounceRequest);
      // The server's client id is echoed, and the announce reply goes out ahead of the name
      // request.
      VersionAndIdPdu reply{VersionAndIdPdu::Kind::ClientAnnounceReply, 1, 0x000C,
                            request.client_id};
      return {reply, ClientNameRequest{computer_name_}};
    }
    case PAKID_CORE_CLIENTID_CONFIRM:
      return handle_client_id_confirm(r);
    case PAKID_CORE_SERVER_CAPABILITY:
      return handle_capabilities(r);
    case PAKID_CORE_DEVICE_REPLY:
      backend_->handle_device_announce_response(ServerDeviceAnnounceResponse::decode(r));
      return {};
    case PAKID_CORE_DEVICE_IOREQUEST:
      return handle_device_io_request(r);
    case PAKID_CORE_USER_LOGGEDON:
      return handle_user_logged_on();
    case PAKID_PRN_CACHE_DATA:
    case PAKID_PRN_USING_XPS:
      return {};
    default:
      throw PduError::invalid_field("RDPDR_HEADER", "PacketId", "invalid value");
  }
}

// Picks devices by type. An empty selection gives nullopt, so no announcement with zero devices is
// sent.
template <class Keep>
std::optional<RdpdrPdu> Rdpdr::announce(Keep keep) const {
  ClientDeviceListAnnounce a;
  for (const DeviceAnnounceHeader& d : device_list_) {
    if (keep(d.device_type)) a.devices.push_back(d);
  }
  if (a.devices.empty()) return std::nullopt;
  return a;
}

std::vector<RdpdrPdu> Rdpdr::handle_client_id_confirm(ReadCursor& r) {
  auto confirm = VersionAndIdPdu::decode(r, VersionAndIdPdu::Kind::ServerClientIdConfirm);
  std::optional<RdpdrPdu> a;
  // With minor version 5 every device is announced now, and the flag keeps the logon step from
  // repeating them. Otherwise only smart cards go out, and the rest wait for the logon.
  if (confirm.version_minor == 5) {
    post_logon_devices_announced_ = true;
    a = announce([](uint32_t) { return true; });
  } else {
    a = announce([](uint32_t type) { return type == RDPDR_DTYP_SMARTCARD; });
  }
  if (!a) return {};
  return {std::move(*a)};
}

std::vector<RdpdrPdu> Rdpdr::handle_capabilities(ReadCursor& r) const {
  auto request = CoreCapability::decode(r, CoreCapability::Kind::ServerRequest);
  CoreCapability response{CoreCapability::Kind::ClientResponse, {}};
  for (const CapabilityMessage& m : capabilities_) {
    bool asked = std::any_of(request.capabilities.begin(), request.capabilities.end(),
                             [&](const CapabilityMessage& s) { return s.header.type == m.header.type; });
    // The general set is always returned; another one, such as the drive set, only if the server
    // listed its type.
    if (m.header.type == CAP_GENERAL_TYPE || asked) response.capabilities.push_back(m);
  }
  // Counted after the filtering, so a smart-card set that the server did not ask for does not
  // count.
  uint32_t smart_cards = static_cast<uint32_t>(std::count_if(
      response.capabilities.begin(), response.capabilities.end(),
      [](const CapabilityMessage& m) { return m.header.type == CAP_SMARTCARD_TYPE; }));
  for (CapabilityMessage& m : response.capabilities) {
    if (m.general) {
      // Changes the copy in the response; capabilities_ keeps its default.
      m.general->special_type_device_cap = smart_cards;
      break;
    }
  }
  return {response};
}

std::vector<RdpdrPdu> Rdpdr::handle_device_io_request(ReadCursor& r) {
  DeviceIoRequest io = DeviceIoRequest::decode(r);
  auto device = std::find_if(device_list_.begin(), device_list_.end(),
                             [&](const DeviceAnnounceHeader& d) { return d.device_id == io.device_id; });
  if (device == device_list_.end()) return {};
  // Checked before the device type, so an unknown function gets the same refusal on every listed
  // device.
  if (!known_major_function(io.major_function)) return {not_supported(io)};
  switch (device->device_type) {
    case RDPDR_DTYP_SMARTCARD: {
      DeviceControlRequest request = DeviceControlRequest::decode(io, r);
      if (!is_scard_io_ctl_code(request.io_control_code)) {
        throw PduError::invalid_field("DR_CONTROL_REQ", "IoControlCode", "invalid value");
      }
      // The control body has been consumed by now, so r stands at the input buffer. The sub-cursor
      // confines the call decoder to the announced length.
      ReadCursor input(r.bytes(request.input_buffer_length));
      backend_->handle_smart_card_call(request, decode_scard_call(request.io_control_code, input));
      // The completion is not returned from here; the call has been handed to the backend.
      return {};
    }
    case RDPDR_DTYP_FILESYSTEM: {
      std::optional<ServerDriveIoRequest> request = decode_drive_request(io, r);
      if (!request) return {not_supported(io)};
      return backend_->handle_drive_io_request(*request);
    }
    case RDPDR_DTYP_PRINT:
      switch (io.major_function) {
        case IRP_MJ_CREATE:
        case IRP_MJ_CLOSE:
        case IRP_MJ_WRITE:
          return backend_->handle_printer_io_request(decode_printer_request(io, r));
        case IRP_MJ_DEVICE_CONTROL:
          // The result is dropped, but a short body still throws here rather than being answered
          // with success.
          DeviceControlRequest::decode(io, r);
          return {DeviceControlResponse{DeviceIoResponse::to(io, STATUS_SUCCESS)}};
        default:
          return {not_supported(io)};
      }
    default:
      return {};
  }
}

std::vector<RdpdrPdu> Rdpdr::handle_user_logged_on() {
  // The backend goes first: its packets precede the announcement, and device_list_ is read only
  // after it returns.
  std::vector<RdpdrPdu> out = backend_->handle_user_logged_on(*this);
  if (!post_logon_devices_announced_) {
    if (auto a = announce([](uint32_t type) { return type != RDPDR_DTYP_SMARTCARD; })) {
      out.push_back(std::move(*a));
    }
    // Set even when there was nothing to announce, so a second logon packet does not announce
    // devices again.
    post_logon_devices_announced_ = true;
  }
  return out;
}

}  // namespace bridge::rdpdr
