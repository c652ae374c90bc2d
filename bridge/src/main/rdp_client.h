// The RDP connection to the target, on FreeRDP 2. FreeRDP runs the whole
// connection (TCP, negotiation, TLS, CredSSP with NTLM, the connection
// sequence) in one blocking call; this class configures it, checks the
// certificate when the TLS handshake ends, bounds each step in time and turns
// a failure into the BridgeError of the step that failed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bridge/src/main/certificate.h"
#include "bridge/src/main/config.h"
#include "bridge/src/main/home.h"

struct rdp_freerdp;

namespace bridge {

struct DesktopSize {
  uint16_t width;
  uint16_t height;
};

class Watchdog;

class RdpClient {
 public:
  // Throws a Protocol BridgeError when FreeRDP cannot be set up.
  explicit RdpClient(const ConnectorConfig& config);
  ~RdpClient();
  RdpClient(const RdpClient&) = delete;
  RdpClient& operator=(const RdpClient&) = delete;

  // The whole connection sequence, the certificate pinned to fingerprint.
  // Returns the desktop size that the target settled on.
  DesktopSize open_session(const std::string& fingerprint);

  // Goes as far as the end of the TLS handshake, accepting any certificate,
  // and returns the fingerprint of the certificate presented.
  std::string read_certificate();

  // Takes leave of a connected target.
  void disconnect();

 private:
  enum class Refusal { None, BadHostName, NoCertificate, UnreadableKey, Mismatch, Probed };

  struct Callbacks;
  friend struct Callbacks;

  // The certificate verdict that FreeRDP expects: 2 accepts it for this
  // connection, 0 refuses it.
  int check_certificate(const unsigned char* data, size_t length);
  void on_state(int state);
  // Runs FreeRDP's connection; throws the failure, except the probe's own
  // refusal of the certificate once it has read it.
  void connect(const std::string& negotiation_message);
  [[noreturn]] void fail();

  ConnectorConfig config_;
  PrivateHome home_;  // before FreeRDP's settings, which need it
  rdp_freerdp* instance_ = nullptr;
  std::optional<Pin> pin_;
  bool probe_ = false;
  Watchdog* watchdog_ = nullptr;
  Refusal refusal_ = Refusal::None;
  std::string presented_;
  bool tls_done_ = false;
  bool connected_ = false;
  // The connection states of the attempt under way (FreeRDP's numbering).
  bool connecting_ = false;
  int furthest_state_ = 0;
  bool attempt_over_ = false;
  uint32_t attempt_error_ = 0;
  std::vector<std::string> attempt_causes_;
};

}  // namespace bridge
