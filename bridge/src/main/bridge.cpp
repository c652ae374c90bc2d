#include "bridge/src/main/bridge.h"

#include <unistd.h>

#include <memory>
#include <thread>

#include "bridge/src/drive/drive.h"
#include "bridge/src/main/config.h"
#include "bridge/src/main/input.h"
#include "bridge/src/main/params.h"
#include "bridge/src/main/rdp_client.h"
#include "bridge/src/main/session_loop.h"
#include "bridge/src/main/status.h"
#include "bridge/src/main/tcp.h"
#include "bridge/src/rdpdr/freerdp_channel.h"
#include "bridge/src/rdpdr/rdpdr.h"
#include "bridge/src/rfb/client_messages.h"
#include "bridge/src/rfb/handshake.h"
#include "bridge/src/rfb/updates.h"

namespace bridge {
namespace {

// The session's transfer folder as the target's drive "Kiv"; nothing when
// the session has none. The folder is not looked at before the target asks.
std::unique_ptr<rdpdr::FreerdpRdpdr> redirected_drive(const Params& params) {
  if (!params.drive_dir || params.drive_dir->empty()) return nullptr;
  auto channel = std::make_unique<rdpdr::Rdpdr>(
      std::make_unique<Drive>(*params.drive_dir, Drive::cap_bytes(params.drive_max_mb)), "KIV");
  channel->with_drives(std::vector<std::pair<uint32_t, std::string>>{{1, "Kiv"}});
  return std::make_unique<rdpdr::FreerdpRdpdr>(std::move(channel));
}

}  // namespace

int run_bridge(int rfb_out) {
  // The reader task keeps standard input's buffer after this returns.
  auto input = std::make_shared<InputReader>(STDIN_FILENO);
  std::string line;
  if (!input->read_line(line) || !valid_utf8(line)) {
    write_status(Failure{ErrorKind::Protocol, "paramètres absents"});
    return 2;
  }
  Params params;
  try {
    params = parse_params(line);
  } catch (const ParamsError& e) {
    write_status(Failure{ErrorKind::Protocol, std::string("paramètres invalides : ") + e.what()});
    return 2;
  }
  params.width = clamp_width(params.width);
  params.height = clamp_height(params.height);
  KeyboardLayout layout = keyboard_layout(params.layout);

  // FreeRDP keeps using the drive's channel until its context is freed: the
  // channel goes after the client.
  std::unique_ptr<rdpdr::FreerdpRdpdr> drive = redirected_drive(params);
  std::unique_ptr<RdpClient> client;
  DesktopSize size{};
  try {
    Fd tcp = connect_tcp(params.host, params.port);
    client = std::make_unique<RdpClient>(build_connector_config(params, layout), drive.get());
    size = client->open_session(params.fingerprint, std::move(tcp));
  } catch (const BridgeError& e) {
    write_status(status_from_error(e));
    return 1;
  }
  write_status(Ready{size.width, size.height});

  auto screen = std::make_shared<SharedScreen>(size.width, size.height, params.clipboard);
  auto out = std::make_shared<FdWriter>(rfb_out);
  try {
    rfb_server_handshake(*input, *out, *screen, desktop_name(params.title, params.host));
  } catch (const RfbError&) {
    return 0;
  }

  // The reader and the writer serve the blocking standard streams on threads
  // of their own; neither is waited for at the end.
  auto events = std::make_shared<RfbEventQueue>();
  std::thread([input, screen, events] { rfb_reader_task(*input, screen, events); }).detach();
  std::thread([out, screen] {
    try {
      rfb_writer_task(*out, screen);
    } catch (const RfbError&) {
      // The viewer's side is gone; the session loop hears it from the reader.
    }
  }).detach();

  int code = SessionLoop(*client, screen, events, layout, drive.get()).run();
  events->close_receiver();
  screen->wake.close();
  return code;
}

std::string run_probe(const std::string& host, uint16_t port) {
  Fd tcp = connect_tcp(host, port);
  Params params;
  params.host = host;
  params.port = port;
  params.username = "kiv-probe";
  params.width = 800;
  params.height = 600;
  ConnectorConfig config = build_connector_config(params, KeyboardLayout::Us);
  config.display_control = false;  // no channel at all
  RdpClient client(config);
  return client.read_certificate(std::move(tcp));
}

}  // namespace bridge
