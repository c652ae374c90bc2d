// RdpdrPdu: every PDU that the channel sends, each encoded after the 4-byte
// RDPDR header into a buffer of exactly its size.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "bridge/src/rdpdr/core_pdus.h"
#include "bridge/src/rdpdr/fs_pdus.h"

namespace bridge::rdpdr {

using RdpdrPdu =
    std::variant<VersionAndIdPdu, ClientNameRequest, CoreCapability, ClientDeviceListAnnounce,
                 DeviceControlResponse, DeviceCreateResponse, ClientDriveQueryInformationResponse,
                 DeviceCloseResponse, ClientDriveQueryDirectoryResponse,
                 ClientDriveQueryVolumeInformationResponse, DeviceReadResponse,
                 DeviceWriteResponse, ClientDriveSetInformationResponse,
                 ClientDriveLockControlResponse, UserLoggedon, EmptyResponse>;

std::string_view pdu_name(const RdpdrPdu& pdu);
// The encoded size, header included.
size_t pdu_size(const RdpdrPdu& pdu);
std::string encode_pdu(const RdpdrPdu& pdu);

}  // namespace bridge::rdpdr
