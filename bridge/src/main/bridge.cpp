#include "bridge/src/main/bridge.h"

#include <unistd.h>

#include <memory>

#include "bridge/src/main/config.h"
#include "bridge/src/main/input.h"
#include "bridge/src/main/params.h"
#include "bridge/src/main/rdp_client.h"
#include "bridge/src/main/status.h"
#include "bridge/src/main/tcp.h"

namespace bridge {
namespace {

struct Target {
  std::unique_ptr<RdpClient> client;
  DesktopSize size;
};

// FreeRDP opens its own connection to the target; the one made here first
// gives the TCP step its exact time-out and the system's own error text.
Target open_target(const Params& params, KeyboardLayout layout) {
  connect_tcp(params.host, params.port);
  auto client = std::make_unique<RdpClient>(build_connector_config(params, layout));
  DesktopSize size = client->open_session(params.fingerprint);
  return {std::move(client), size};
}

}  // namespace

int run_bridge() {
  InputReader input(STDIN_FILENO);
  std::string line;
  if (!input.read_line(line) || !valid_utf8(line)) {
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

  Target target;
  try {
    target = open_target(params, layout);
  } catch (const BridgeError& e) {
    write_status(status_from_error(e));
    return 1;
  }
  write_status(Ready{target.size.width, target.size.height});

  // The desktop relay (RFB on the standard streams) is not part of this
  // program yet: take leave of the target and say why the session ends.
  write_diagnostic(
      "relais du bureau indisponible : cette version de kiv-rdp ferme la session RDP "
      "dès qu'elle est ouverte");
  target.client->disconnect();
  return 1;
}

std::string run_probe(const std::string& host, uint16_t port) {
  connect_tcp(host, port);
  Params params;
  params.host = host;
  params.port = port;
  params.username = "kiv-probe";
  params.width = 800;
  params.height = 600;
  RdpClient client(build_connector_config(params, KeyboardLayout::Us));
  return client.read_certificate();
}

}  // namespace bridge
