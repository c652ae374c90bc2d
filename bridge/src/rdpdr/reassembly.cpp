/*
 * Gathers chunks in pdu_, whose presence marks a PDU in progress, until the last chunk releases
 * the whole. The first chunk fixes total_, which later chunks must repeat; its size limit is
 * checked before memory is reserved.
 */
#include "bridge/src/rdpdr/reassembly.h"

#include "bridge/src/rdpdr/pdu_error.h"

namespace bridge::rdpdr {

std::optional<std::string> Reassembler::feed(std::string_view chunk, uint32_t total_length,
                                             uint32_t flags) {
  constexpr std::string_view context = "channel chunk";
  if (flags & CHUNK_FIRST) {
    if (pdu_) throw PduError::other(context, "first chunk inside a PDU");
    if (total_length > MAX_PDU) {
      throw PduError::invalid_field(context, "totalLength",
                                    "larger than " + std::to_string(MAX_PDU));
    }
    pdu_.emplace();
    pdu_->reserve(total_length);
    total_ = total_length;
  } else if (!pdu_) {
    throw PduError::other(context, "chunk without a first one");
  }
  if (total_length != total_) {
    throw PduError::invalid_field(context, "totalLength", "changed within a PDU");
  }
  // pdu_ never exceeds total_, so the subtraction cannot wrap. With 3 announced and 1 held, a
  // chunk of 3 is refused.
  if (chunk.size() > total_ - pdu_->size()) {
    throw PduError::not_enough_bytes(context, total_ - pdu_->size(), chunk.size());
  }
  pdu_->append(chunk);
  if (!(flags & CHUNK_LAST)) return std::nullopt;
  if (pdu_->size() != total_) {
    throw PduError::not_enough_bytes(context, pdu_->size(), total_);
  }
  std::optional<std::string> whole = std::move(pdu_);
  // A moved-from optional still holds a value; without the reset the next first chunk would be
  // refused.
  pdu_.reset();
  return whole;
}

}  // namespace bridge::rdpdr
