/*
 * Names, measures and encodes a PDU by dispatching on the variant's current type. pdu_size and
 * encode_pdu both put 4 header bytes before the body, so they must change together.
 */
#include "bridge/src/rdpdr/rdpdr_pdu.h"

#include "bridge/src/rdpdr/pdu_error.h"

namespace bridge::rdpdr {
namespace {

template <class P>
uint16_t packet_id_of(const P& p) {
  // A type without packet_id() goes out as an I/O completion; one that needs another id must
  // define the member.
  if constexpr (requires { p.packet_id(); }) {
    return p.packet_id();
  } else {
    return PAKID_CORE_DEVICE_IOCOMPLETION;
  }
}

}  // namespace

std::string_view pdu_name(const RdpdrPdu& pdu) {
  return std::visit([](const auto& p) { return p.name(); }, pdu);
}

size_t pdu_size(const RdpdrPdu& pdu) {
  return std::visit([](const auto& p) { return 4 + p.size(); }, pdu);
}

std::string encode_pdu(const RdpdrPdu& pdu) {
  return std::visit(
      [](const auto& p) {
        std::string out(4 + p.size(), '\0');
        WriteCursor w(out, p.name());
        w.u16(CTYP_CORE);
        w.u16(packet_id_of(p));
        p.encode(w);
        if (w.remaining() != 0) throw PduError::other(p.name(), "encoded size mismatch");
        return out;
      },
      pdu);
}

}  // namespace bridge::rdpdr
