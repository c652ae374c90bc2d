// Rdpdr: the client side of the device-redirection channel "rdpdr". It
// answers the server's handshake, announces the client's devices and hands
// each Device I/O Request to its backend by the type of the device addressed.
// It does no I/O: it is given one whole channel PDU at a time and returns the
// PDUs to send.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/src/rdpdr/core_pdus.h"
#include "bridge/src/rdpdr/fs_pdus.h"
#include "bridge/src/rdpdr/rdpdr_pdu.h"
#include "bridge/src/rdpdr/scard.h"

namespace bridge::rdpdr {

class Rdpdr;

// What serves the devices. Failures are thrown as PduError.
class RedirectionBackend {
 public:
  virtual ~RedirectionBackend() = default;
  virtual void handle_device_announce_response(const ServerDeviceAnnounceResponse& response) = 0;
  // Answers, if at all, by its own means.
  virtual void handle_smart_card_call(const DeviceControlRequest& request,
                                      const ScardCall& call) = 0;
  virtual std::vector<RdpdrPdu> handle_drive_io_request(const ServerDriveIoRequest& request) = 0;
  virtual std::vector<RdpdrPdu> handle_user_logged_on(Rdpdr& channel) = 0;
  virtual std::vector<RdpdrPdu> handle_printer_io_request(const PrinterIoRequest& request) = 0;
};

class Rdpdr {
 public:
  static constexpr std::string_view CHANNEL_NAME = "rdpdr";

  // One General capability set, no device.
  Rdpdr(std::unique_ptr<RedirectionBackend> backend, std::string computer_name);

  // Adds the drive capability set, then one file-system device per (id, name).
  Rdpdr& with_drives(const std::optional<std::vector<std::pair<uint32_t, std::string>>>& drives);

  // Handles one complete channel PDU: the PDUs to send, in order. Throws
  // PduError for a PDU that breaks the protocol; the channel's state is then
  // unchanged.
  std::vector<RdpdrPdu> process(std::string_view payload);

  const std::vector<CapabilityMessage>& capabilities() const { return capabilities_; }
  const std::vector<DeviceAnnounceHeader>& device_list() const { return device_list_; }
  std::vector<DeviceAnnounceHeader>& device_list() { return device_list_; }
  bool post_logon_devices_announced() const { return post_logon_devices_announced_; }
  RedirectionBackend& backend() { return *backend_; }

 private:
  std::vector<RdpdrPdu> handle_capabilities(ReadCursor& r) const;
  std::vector<RdpdrPdu> handle_client_id_confirm(ReadCursor& r);
  std::vector<RdpdrPdu> handle_device_io_request(ReadCursor& r);
  std::vector<RdpdrPdu> handle_user_logged_on();
  // One announce of the devices that keep(type) chooses; none when no
  // device is chosen.
  template <class Keep>
  std::optional<RdpdrPdu> announce(Keep keep) const;

  std::string computer_name_;
  std::vector<CapabilityMessage> capabilities_;
  std::vector<DeviceAnnounceHeader> device_list_;
  bool post_logon_devices_announced_ = false;
  std::unique_ptr<RedirectionBackend> backend_;
};

}  // namespace bridge::rdpdr
