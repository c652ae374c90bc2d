#include "bridge/src/rfb/handshake.h"

#include <utility>

namespace bridge {

std::string desktop_name(std::string_view title, std::string_view host) {
  if (!title.empty()) return std::string(title);
  return std::string(host) + " (RDP)";
}

void rfb_server_handshake(ByteReader& in, ByteWriter& out, SharedScreen& screen,
                          std::string_view name) {
  out.write_all("RFB 003.008\n");
  uint8_t version[12];
  read_exact(in, version, sizeof version);
  // Every client gets the 3.8 exchange, whatever version it answered.
  if (std::string_view(reinterpret_cast<const char*>(version), 4) != "RFB ") {
    throw RfbError("client RFB invalide");
  }
  out.write_all(std::string_view("\x01\x01", 2));
  uint8_t byte;
  read_exact(in, &byte, 1);  // the security type chosen: only None is offered
  out.write_all(std::string_view("\0\0\0\0", 4));
  read_exact(in, &byte, 1);  // ClientInit's shared flag: one viewer per bridge anyway

  auto [width, height] = screen.with([](ScreenState& s) { return std::pair(s.width, s.height); });
  std::string init;
  put_u16(init, width);
  put_u16(init, height);
  init.append(reinterpret_cast<const char*>(SERVER_PIXEL_FORMAT.data()),
              SERVER_PIXEL_FORMAT.size());
  put_u32(init, static_cast<uint32_t>(name.size()));
  init.append(name);
  out.write_all(init);
}

}  // namespace bridge
