/*
 * Decodes the input of a smart card control request into a typed ScardCall. decode_scard_call
 * sorts out the code, checks the headers and then reads the body through an Ndr that works on the
 * caller's cursor. A body has its fixed part first, where pointers only say whether a value is
 * present, and then the values of the non-null pointers in the same order. The order of the reads
 * is therefore the wire format, and swapping two of them misreads everything after. Malformed
 * input ends in a PduError, an unlisted code in an UnsupportedCall.
 */
#include "bridge/src/rdpdr/scard.h"

#include <algorithm>

#include "bridge/src/rdpdr/pdu_error.h"
#include "bridge/src/rdpdr/text.h"

namespace bridge::rdpdr {
namespace {

constexpr std::string_view CONTEXT = "ScardCall";

// The A and W codes of a pair have the same layout and differ in their text: single bytes checked
// as UTF-8, or UTF-16LE.
enum : uint32_t {
  SCARD_IOCTL_ESTABLISHCONTEXT = 0x00090014,
  SCARD_IOCTL_RELEASECONTEXT = 0x00090018,
  SCARD_IOCTL_ISVALIDCONTEXT = 0x0009001C,
  SCARD_IOCTL_LISTREADERSA = 0x00090028,
  SCARD_IOCTL_LISTREADERSW = 0x0009002C,
  SCARD_IOCTL_GETSTATUSCHANGEA = 0x000900A0,
  SCARD_IOCTL_GETSTATUSCHANGEW = 0x000900A4,
  SCARD_IOCTL_CANCEL = 0x000900A8,
  SCARD_IOCTL_CONNECTA = 0x000900AC,
  SCARD_IOCTL_CONNECTW = 0x000900B0,
  SCARD_IOCTL_DISCONNECT = 0x000900B8,
  SCARD_IOCTL_BEGINTRANSACTION = 0x000900BC,
  SCARD_IOCTL_ENDTRANSACTION = 0x000900C0,
  SCARD_IOCTL_STATUSA = 0x000900C8,
  SCARD_IOCTL_STATUSW = 0x000900CC,
  SCARD_IOCTL_TRANSMIT = 0x000900D0,
  SCARD_IOCTL_ACCESSSTARTEDEVENT = 0x000900E0,
  SCARD_IOCTL_READCACHEA = 0x000900F0,
  SCARD_IOCTL_READCACHEW = 0x000900F4,
  SCARD_IOCTL_WRITECACHEA = 0x000900F8,
  SCARD_IOCTL_WRITECACHEW = 0x000900FC,
  SCARD_IOCTL_GETREADERICON = 0x00090104,
  SCARD_IOCTL_GETDEVICETYPEID = 0x00090108,
};

// NDR as the calls use it: referents numbered in order, conformant values
// after the fixed part.
class Ndr {
 public:
  // Borrows the cursor, which must outlive it. Each call needs a new Ndr, because the numbering of
  // referents starts over.
  explicit Ndr(ReadCursor& r) : r_(r) {}

  uint32_t u32() { return r_.u32(); }
  // Only exactly 1 counts as true; 2 reads as false.
  bool flag() { return r_.u32() == 1; }

  // A referent: false for a null pointer.
  bool ptr() {
    uint32_t v = r_.u32();
    if (v == 0) return false;
    // The first non-null pointer must be 0x00020000, the second 0x00020004. A null one takes no
    // number, so 0x00020000, 0, 0x00020004 is accepted.
    if (v != 0x00020000 + 4 * referents_) {
      throw PduError::invalid_field(CONTEXT, "ptr", "ptr != expect_ptr");
    }
    ++referents_;
    return true;
  }

  // The fixed half of a context: its length and its pointer. The result must go to context_value
  // once the fixed part is read, where the length comes again before the value.
  bool context_ptr() {
    length(4, "unsupported value length in ScardContext");
    return ptr();
  }
  std::optional<ScardContext> context_value(bool present) {
    // An absent context has no bytes among the values, so nothing is read.
    if (!present) return std::nullopt;
    length(4, "unsupported value length in ScardContext");
    return ScardContext{r_.u32()};
  }

  struct HandlePtrs {
    bool context;
    bool handle;
  };
  // A handle contains a context, so two pointers are read here, the context's first; handle_value
  // reads their values in the same order.
  HandlePtrs handle_ptr() {
    bool context = context_ptr();
    length(4, "unsupported value length in ScardHandle");
    return {context, ptr()};
  }
  std::optional<ScardHandle> handle_value(HandlePtrs p) {
    // Read even when the handle is null, because its bytes are there and the cursor must pass
    // them. A handle without a context gets a default ScardContext.
    std::optional<ScardContext> context = context_value(p.context);
    if (!p.handle) return std::nullopt;
    length(4, "unsupported value length in ScardHandle");
    return ScardHandle{context.value_or(ScardContext{}), r_.u32()};
  }

  // Maximum count, offset and actual count (not compared with anything),
  // the characters up to and including the first NUL, then the padding to
  // the next multiple of 4 bytes.
  std::string string(bool wide) {
    r_.skip(12);
    std::string text = characters(wide);
    // At position 30 this skips 2 bytes. The outer remainder makes it 0 rather than 4 when the
    // position is already a multiple of 4.
    r_.skip((4 - r_.position() % 4) % 4);
    return text;
  }

  // Characters up to a NUL, which is read and dropped.
  std::string characters(bool wide) {
    std::string raw;
    for (;;) {
      if (wide) {
        std::string_view unit = r_.bytes(2);
        // Both bytes must be zero: the second byte of an ASCII character such as 61 00 does not
        // end the text.
        if (unit[0] == 0 && unit[1] == 0) break;
        raw.append(unit);
      } else {
        char c = static_cast<char>(r_.u8());
        if (c == 0) break;
        raw.push_back(c);
      }
    }
    // Wide text is converted, narrow text is only checked and kept as it is. Invalid text is
    // refused, not repaired.
    std::optional<std::string> text = wide ? from_utf16le_strict(raw)
                                           : (decode_utf8(raw) ? std::optional(raw) : std::nullopt);
    if (!text) throw PduError::invalid_field(CONTEXT, "string", "invalid text");
    return *text;
  }

  // A 32-bit count, then that many bytes, copied so that the call does not depend on the PDU's
  // buffer.
  std::string byte_array() { return std::string(r_.bytes(r_.u32())); }

  template <size_t N>
  std::array<uint8_t, N> fixed_bytes() {
    // No count comes before these bytes; the size is part of the call's layout.
    std::string_view b = r_.bytes(N);
    std::array<uint8_t, N> out;
    std::copy(b.begin(), b.end(), out.begin());
    return out;
  }

 private:
  void length(uint32_t expected, std::string_view text) {
    if (r_.u32() != expected) throw PduError::other(CONTEXT, text);
  }

  ReadCursor& r_;
  // Non-null pointers seen so far, from which ptr() derives the value it expects next.
  uint32_t referents_ = 0;
};

ListReadersCall list_readers(Ndr& n, bool wide) {
  ListReadersCall c;
  bool context = n.context_ptr();
  uint32_t groups_length = n.u32();
  bool groups = n.ptr();
  c.readers_is_null = n.flag();
  c.readers_length = n.u32();
  c.context = n.context_value(context);
  if (groups) {
    // The length stands in the fixed part and again before the characters; the two must agree.
    if (n.u32() != groups_length) {
      throw PduError::other(CONTEXT, "mismatched reader groups length in NDR pointer and value");
    }
    // The groups are NUL-terminated strings closed by an empty one: "A", NUL, "B", NUL, NUL gives
    // A and B.
    for (std::string g = n.characters(wide); !g.empty(); g = n.characters(wide)) {
      c.reader_groups.push_back(std::move(g));
    }
  }
  return c;
}

GetStatusChangeCall get_status_change(Ndr& n, bool wide) {
  GetStatusChangeCall c;
  bool context = n.context_ptr();
  c.timeout = n.u32();
  n.u32();  // reader count, given again with the states
  bool states = n.ptr();
  c.context = n.context_value(context);
  // The context is read before this return, so a call with null states still carries it.
  if (!states) return c;
  uint32_t conformant = n.u32();
  std::vector<bool> named;
  // The fixed parts of all states come first and the names follow together, so the first loop only
  // notes which states have a name and the second reads them.
  for (uint32_t i = 0; i < conformant; ++i) {
    ReaderStateCommonCall s;
    named.push_back(n.ptr());
    s.current_state = n.u32();
    s.event_state = n.u32();
    s.atr_length = n.u32();
    // 36 bytes are read whatever atr_length says.
    s.atr = n.fixed_bytes<36>();
    c.states.push_back(s);
  }
  for (size_t i = 0; i < c.states.size(); ++i) {
    if (named[i]) c.states[i].reader = n.string(wide);
  }
  return c;
}

}  // namespace

bool is_scard_io_ctl_code(uint32_t code) {
  auto within = [&](uint32_t first, uint32_t last) { return code >= first && code <= last; };
  // Wider than what decode_scard_call reads: 0x00090050 passes here but decodes to
  // UnsupportedCall. 0x00090030 falls between two ranges, and 0x00090015 is no multiple of 4.
  return code % 4 == 0 && (within(0x00090014, 0x0009002C) || within(0x00090050, 0x0009007C) ||
                           within(0x00090098, 0x00090108));
}

ScardCall decode_scard_call(uint32_t code, ReadCursor& r) {
  // Sorts the codes before the common headers are read: one call has no such headers, and an
  // unlisted code returns with its body untouched.
  switch (code) {
    case SCARD_IOCTL_ACCESSSTARTEDEVENT:
      // The whole input of this call is 4 bytes, whose value is not used.
      r.need(4, CONTEXT);
      r.skip(4);
      return AccessStartedEventCall{};
    case SCARD_IOCTL_ESTABLISHCONTEXT:
    case SCARD_IOCTL_RELEASECONTEXT:
    case SCARD_IOCTL_ISVALIDCONTEXT:
    case SCARD_IOCTL_CANCEL:
    case SCARD_IOCTL_LISTREADERSA:
    case SCARD_IOCTL_LISTREADERSW:
    case SCARD_IOCTL_GETSTATUSCHANGEA:
    case SCARD_IOCTL_GETSTATUSCHANGEW:
    case SCARD_IOCTL_CONNECTA:
    case SCARD_IOCTL_CONNECTW:
    case SCARD_IOCTL_DISCONNECT:
    case SCARD_IOCTL_BEGINTRANSACTION:
    case SCARD_IOCTL_ENDTRANSACTION:
    case SCARD_IOCTL_STATUSA:
    case SCARD_IOCTL_STATUSW:
    case SCARD_IOCTL_TRANSMIT:
    case SCARD_IOCTL_READCACHEA:
    case SCARD_IOCTL_READCACHEW:
    case SCARD_IOCTL_WRITECACHEA:
    case SCARD_IOCTL_WRITECACHEW:
    case SCARD_IOCTL_GETREADERICON:
    case SCARD_IOCTL_GETDEVICETYPEID:
      break;
    default:
      return UnsupportedCall{code};
  }

  // Covers both headers at once: 1 + 1 + 6 bytes of the stream header and 8 of the type header.
  r.need(16, CONTEXT);
  r.skip(1);  // version
  uint8_t endianness = r.u8();
  if (endianness == 0x00) {
    throw PduError::other(CONTEXT, "server returned big-endian data, parsing not implemented");
  }
  // 0x10 marks little-endian data, the only order that is read.
  if (endianness != 0x10) {
    throw PduError::unsupported_value(CONTEXT, "RpceEndianness", std::to_string(endianness));
  }
  r.skip(6 + 8);  // rest of the stream header, type header

  Ndr n(r);
  switch (code) {
    case SCARD_IOCTL_ESTABLISHCONTEXT: {
      uint32_t scope = n.u32();
      if (scope > 2) throw PduError::unsupported_value(CONTEXT, "scope", std::to_string(scope));
      return EstablishContextCall{scope};
    }
    case SCARD_IOCTL_RELEASECONTEXT:
    case SCARD_IOCTL_ISVALIDCONTEXT:
    case SCARD_IOCTL_CANCEL:
      // The inner call runs first, as its result is the argument, so the pointer is read before
      // the value.
      return ContextCall{n.context_value(n.context_ptr())};
    case SCARD_IOCTL_LISTREADERSA:
    case SCARD_IOCTL_LISTREADERSW:
      return list_readers(n, code == SCARD_IOCTL_LISTREADERSW);
    case SCARD_IOCTL_GETSTATUSCHANGEA:
    case SCARD_IOCTL_GETSTATUSCHANGEW:
      return get_status_change(n, code == SCARD_IOCTL_GETSTATUSCHANGEW);
    case SCARD_IOCTL_CONNECTA:
    case SCARD_IOCTL_CONNECTW: {
      ConnectCall c;
      bool reader = n.ptr();
      bool context = n.context_ptr();
      c.share_mode = n.u32();
      c.preferred_protocols = n.u32();
      // The name comes before the context because its pointer did.
      if (reader) c.reader = n.string(code == SCARD_IOCTL_CONNECTW);
      c.context = n.context_value(context);
      return c;
    }
    case SCARD_IOCTL_DISCONNECT:
    case SCARD_IOCTL_BEGINTRANSACTION:
    case SCARD_IOCTL_ENDTRANSACTION: {
      HCardAndDispositionCall c;
      Ndr::HandlePtrs handle = n.handle_ptr();
      // Part of the fixed half, so it stands between the handle's pointers and its values.
      c.disposition = n.u32();
      c.handle = n.handle_value(handle);
      return c;
    }
    case SCARD_IOCTL_STATUSA:
    case SCARD_IOCTL_STATUSW: {
      StatusCall c;
      Ndr::HandlePtrs handle = n.handle_ptr();
      c.reader_names_is_null = n.flag();
      c.reader_names_length = n.u32();
      c.atr_length = n.u32();
      c.handle = n.handle_value(handle);
      return c;
    }
    case SCARD_IOCTL_TRANSMIT: {
      TransmitCall c;
      Ndr::HandlePtrs handle = n.handle_ptr();
      c.send_pci.protocol = n.u32();
      // This length and the send length are dropped; byte_array takes the count that stands with
      // the bytes.
      n.u32();  // extra bytes length, given again with the bytes
      bool send_extra = n.ptr();
      n.u32();  // send length, likewise
      bool send_buffer = n.ptr();
      bool recv_pci = n.ptr();
      c.recv_buffer_is_null = n.flag();
      c.recv_length = n.u32();
      c.handle = n.handle_value(handle);
      if (send_extra) c.send_pci.extra_bytes = n.byte_array();
      if (send_buffer) c.send_buffer = n.byte_array();
      // This structure has a fixed part of its own, read only now, so its inner pointer is
      // numbered after all the earlier ones. With the context, handle, send buffer and recv_pci
      // present and no extra send bytes, these take 0x00020000 to 0x0002000C, and the inner
      // pointer must be 0x00020010.
      if (recv_pci) {
        ScardIoRequest recv;
        recv.protocol = n.u32();
        n.u32();
        if (n.ptr()) recv.extra_bytes = n.byte_array();
        c.recv_pci = recv;
      }
      return c;
    }
    case SCARD_IOCTL_READCACHEA:
    case SCARD_IOCTL_READCACHEW: {
      ReadCacheCall c;
      bool name = n.ptr();
      bool context = n.context_ptr();
      bool id = n.ptr();
      c.freshness_counter = n.u32();
      c.data_is_null = n.flag();
      c.data_length = n.u32();
      if (name) c.lookup_name = n.string(code == SCARD_IOCTL_READCACHEW);
      c.context = n.context_value(context);
      // The identifier is 16 bytes without a count, unlike the data of the write call below.
      if (id) c.card_identifier = n.fixed_bytes<16>();
      return c;
    }
    case SCARD_IOCTL_WRITECACHEA:
    case SCARD_IOCTL_WRITECACHEW: {
      WriteCacheCall c;
      bool name = n.ptr();
      bool context = n.context_ptr();
      bool id = n.ptr();
      c.freshness_counter = n.u32();
      n.u32();  // data length, given again with the data
      bool data = n.ptr();
      if (name) c.lookup_name = n.string(code == SCARD_IOCTL_WRITECACHEW);
      c.context = n.context_value(context);
      if (id) c.card_identifier = n.fixed_bytes<16>();
      // Last among the values, as its pointer is the last in the fixed part.
      if (data) c.data = n.byte_array();
      return c;
    }
    case SCARD_IOCTL_GETREADERICON:
    case SCARD_IOCTL_GETDEVICETYPEID: {
      bool context = n.context_ptr();
      bool reader = n.ptr();
      std::optional<ScardContext> value = n.context_value(context);
      // These two calls have no A form, so the name is always wide.
      std::string name = reader ? n.string(true) : std::string();
      if (code == SCARD_IOCTL_GETREADERICON) return GetReaderIconCall{value, name};
      return GetDeviceTypeIdCall{value, name};
    }
  }
  // Every code that passes the first switch has a case in the second. A new call needs an entry in
  // both: with one in the first alone it would end here, after its headers were read.
  return UnsupportedCall{code};
}

}  // namespace bridge::rdpdr
