// Channel PDUs put back together from the chunks that the RDP stack delivers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bridge::rdpdr {

inline constexpr uint32_t CHUNK_FIRST = 0x01;
inline constexpr uint32_t CHUNK_LAST = 0x02;

class Reassembler {
 public:
  // The largest PDU accepted: a drive never needs more (writes come in far
  // smaller pieces), and nothing larger is ever buffered.
  static constexpr uint32_t MAX_PDU = 8 * 1024 * 1024;

  // Takes one chunk with the PDU's announced total length and the chunk's
  // flags: the whole PDU once its last chunk arrived. Throws PduError when the
  // chunks do not add up to what was announced.
  std::optional<std::string> feed(std::string_view chunk, uint32_t total_length, uint32_t flags);

 private:
  std::optional<std::string> pdu_;
  uint32_t total_ = 0;
};

}  // namespace bridge::rdpdr
