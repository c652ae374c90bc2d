// Smart-card calls: the input buffer of a device-control request to a
// smart-card device, NDR inside RPCE type-serialization headers, decoded by
// its IoControlCode. The bridge announces no smart card, so a session never
// gets here; the decoder is all the same safe on whatever a target sends.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "bridge/src/rdpdr/cursor.h"

namespace bridge::rdpdr {

// Whether code is one of the SCARD_IOCTL_* codes that smart-card redirection
// defines.
bool is_scard_io_ctl_code(uint32_t code);

struct ScardContext {
  uint32_t value = 0;
};

struct ScardHandle {
  ScardContext context;
  uint32_t value = 0;
};

struct EstablishContextCall {
  uint32_t scope = 0;  // 0 user, 1 terminal, 2 system
};

struct ContextCall {
  std::optional<ScardContext> context;
};

struct ListReadersCall {
  std::optional<ScardContext> context;
  std::vector<std::string> reader_groups;
  bool readers_is_null = false;
  uint32_t readers_length = 0;
};

struct ReaderStateCommonCall {
  std::string reader;
  uint32_t current_state = 0;
  uint32_t event_state = 0;
  uint32_t atr_length = 0;
  std::array<uint8_t, 36> atr{};
};

struct GetStatusChangeCall {
  std::optional<ScardContext> context;
  uint32_t timeout = 0;
  std::vector<ReaderStateCommonCall> states;
};

struct ConnectCall {
  std::string reader;
  std::optional<ScardContext> context;
  uint32_t share_mode = 0;
  uint32_t preferred_protocols = 0;
};

struct HCardAndDispositionCall {
  std::optional<ScardHandle> handle;
  uint32_t disposition = 0;
};

struct StatusCall {
  std::optional<ScardHandle> handle;
  bool reader_names_is_null = false;
  uint32_t reader_names_length = 0;
  uint32_t atr_length = 0;
};

struct ScardIoRequest {
  uint32_t protocol = 0;
  std::string extra_bytes;
};

struct TransmitCall {
  std::optional<ScardHandle> handle;
  ScardIoRequest send_pci;
  std::string send_buffer;
  std::optional<ScardIoRequest> recv_pci;
  bool recv_buffer_is_null = false;
  uint32_t recv_length = 0;
};

struct AccessStartedEventCall {};

struct ReadCacheCall {
  std::string lookup_name;
  std::optional<ScardContext> context;
  std::array<uint8_t, 16> card_identifier{};
  uint32_t freshness_counter = 0;
  bool data_is_null = false;
  uint32_t data_length = 0;
};

struct WriteCacheCall {
  std::string lookup_name;
  std::optional<ScardContext> context;
  std::array<uint8_t, 16> card_identifier{};
  uint32_t freshness_counter = 0;
  std::string data;
};

struct GetReaderIconCall {
  std::optional<ScardContext> context;
  std::string reader_name;
};

struct GetDeviceTypeIdCall {
  std::optional<ScardContext> context;
  std::string reader_name;
};

struct UnsupportedCall {
  uint32_t io_control_code = 0;
};

using ScardCall =
    std::variant<EstablishContextCall, ContextCall, ListReadersCall, GetStatusChangeCall,
                 ConnectCall, HCardAndDispositionCall, StatusCall, TransmitCall,
                 AccessStartedEventCall, ReadCacheCall, WriteCacheCall, GetReaderIconCall,
                 GetDeviceTypeIdCall, UnsupportedCall>;

// Throws PduError when the buffer does not hold the call.
ScardCall decode_scard_call(uint32_t io_control_code, ReadCursor& r);

}  // namespace bridge::rdpdr
