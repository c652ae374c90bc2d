// Fuzz target of the device-redirection channel: one server PDU to a channel
// that announced a drive, a printer and a smart card, with a backend that answers every
// request from what was decoded, and every reply encoded.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bridge/src/rdpdr/pdu_error.h"
#include "bridge/src/rdpdr/rdpdr.h"

namespace bridge::rdpdr {
namespace {

// Stateless backend: std::visit picks an echo overload by request type, and each reply is built
// from decoded fields, so the encoders run on values that came from the input.
class EchoBackend : public RedirectionBackend {
 public:
  void handle_device_announce_response(const ServerDeviceAnnounceResponse&) override {}
  void handle_smart_card_call(const DeviceControlRequest&, const ScardCall&) override {}

  std::vector<RdpdrPdu> handle_drive_io_request(const ServerDriveIoRequest& request) override {
    return std::visit([](const auto& q) { return echo(q); }, request);
  }
  std::vector<RdpdrPdu> handle_user_logged_on(Rdpdr&) override { return {UserLoggedon{}}; }
  std::vector<RdpdrPdu> handle_printer_io_request(const PrinterIoRequest& request) override {
    return std::visit([](const auto& q) { return echo(q); }, request);
  }

 private:
  static DeviceIoResponse ok(const DeviceIoRequest& io) { return DeviceIoResponse::to(io, 0); }

  static std::vector<RdpdrPdu> echo(const DeviceCreateRequest& q) {
    // The cast keeps the low byte of create_options: 0x101 goes out as 1.
    return {DeviceCreateResponse{ok(q.io), q.io.file_id, static_cast<uint8_t>(q.create_options)}};
  }
  static std::vector<RdpdrPdu> echo(const DeviceReadRequest& q) {
    // The remainder bounds the reply, since the length is a 32-bit value from the input:
    // 0xFFFFFFFF gives 4095 bytes, 4096 gives an empty string.
    return {DeviceReadResponse{ok(q.io), std::string(q.length % 4096, 'r')}};
  }
  static std::vector<RdpdrPdu> echo(const DeviceWriteRequest& q) {
    return {DeviceWriteResponse{ok(q.io), static_cast<uint32_t>(q.data.size())}};
  }
  static std::vector<RdpdrPdu> echo(const ServerDriveQueryDirectoryRequest& q) {
    DirectoryEntryInformation e;
    e.file_name = q.path;
    // The remainder, not the meaning of the class, picks the entry type: 2 gives a names entry,
    // and 3 gives a reply without an entry.
    switch (q.fs_information_class % 4) {
      case 0:
        return {ClientDriveQueryDirectoryResponse{ok(q.io), FileBothDirectoryInformation{e}}};
      case 1:
        return {ClientDriveQueryDirectoryResponse{ok(q.io), FileFullDirectoryInformation{e}}};
      case 2:
        return {ClientDriveQueryDirectoryResponse{ok(q.io), FileNamesInformation{e}}};
      default:
        return {ClientDriveQueryDirectoryResponse{ok(q.io), std::nullopt}};
    }
  }
  static std::vector<RdpdrPdu> echo(const ServerDriveSetInformationRequest& q) {
    uint32_t length =
        static_cast<uint32_t>(std::visit([](const auto& i) { return i.size(); }, q.information));
    std::vector<RdpdrPdu> out{ClientDriveSetInformationResponse{ok(q.io), length}};
    // A rename gets a second reply that carries the decoded file name, so the volume information
    // encoder also meets text from the input.
    if (auto* rename = std::get_if<FileRenameInformation>(&q.information)) {
      out.push_back(ClientDriveQueryVolumeInformationResponse{
          ok(q.io), FileFsVolumeInformation{0, 0, 0, rename->file_name}});
    }
    return out;
  }
  // Catches the request types without an overload of their own: a non-template overload wins when
  // both match. It needs nothing but q.io.
  template <class Q>
  static std::vector<RdpdrPdu> echo(const Q& q) {
    return {DeviceCloseResponse{ok(q.io)}};
  }
};

}  // namespace
}  // namespace bridge::rdpdr

// The channel is built anew for each input, so no state passes from one run to the next and a
// failure repeats from its input alone.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace bridge::rdpdr;
  Rdpdr channel(std::make_unique<EchoBackend>(), "KIV");
  channel.with_drives(std::vector<std::pair<uint32_t, std::string>>{{1, "Kiv"}});
  channel.device_list().push_back({RDPDR_DTYP_PRINT, 4, "PRN", ""});
  channel.device_list().push_back({RDPDR_DTYP_SMARTCARD, 2, "SCARD", ""});
  // PduError is the normal end for malformed input. Another exception would leave the function and
  // stop the fuzzer.
  try {
    for (const RdpdrPdu& reply : channel.process(std::string_view(reinterpret_cast<const char*>(data), size))) {
      std::string wire = encode_pdu(reply);
      // pdu_size and encode_pdu must agree on every reply; the trap turns a difference into a
      // crash that the fuzzer reports.
      if (wire.size() != pdu_size(reply)) __builtin_trap();
    }
  } catch (const PduError&) {
  }
  return 0;
}
