// The server's side of the RDP bridge: where the companion program kiv-rdp is
// found, the certificate probe it runs for the target form, the errors its
// statuses map to, and the keyboard layouts that RDP targets accept.
//
// Probe blocks (it waits for a child process): call it from the blocking pool.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "internal/base/errors.h"

namespace kiv::rdp {

inline constexpr kiv::Sentinel ErrCertMismatch{"certificat RDP différent de celui enregistré"};
inline constexpr kiv::Sentinel ErrAuthRefused{"authentification RDP refusée"};
inline constexpr kiv::Sentinel ErrBridgeNotFound{
    "passerelle RDP (kiv-rdp) introuvable : relancer l'installation de Kiv"};

struct Layout {
  std::string_view code;
  std::string_view label;
};

// The keyboard-layout codes of RDP targets, with their labels.
inline constexpr std::array<Layout, 3> Layouts{{
    {"fr", "Français (Windows)"},
    {"fr-linux", "Français (Linux / xrdp)"},
    {"us", "Anglais (États-Unis)"},
}};

bool IsLayout(std::string_view code);

// The bridge program: the first of the configured path (when set), kiv-rdp
// beside the server's own executable and /usr/local/bin/kiv-rdp that is an
// executable file (links followed). ErrBridgeNotFound when none is.
std::string Bridge(std::string_view configured);

// The parameters of one bridge session, handed to the bridge as one JSON line.
struct Params {
  std::string Host;
  int Port = 0;
  std::string Username;
  std::string Password;
  int Width = 0;
  int Height = 0;
  std::string Fingerprint;
  std::string Layout;
  std::string Title;
  bool Clipboard = false;
  std::string DriveDir;    // left out when empty
  int64_t DriveMaxMB = 0;  // left out when 0
};

// A running bridge session: RFB goes out on the child's standard input and
// comes back on its standard output. Read and Write block; one of each may run
// at once, from any thread, beside Close.
class Conn {
 public:
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();  // Close

  // At least one byte, 0 at the end of the child's output.
  size_t Read(std::span<char> buf);
  // All of data.
  void Write(std::span<const char> data);
  // Stops the child, once: closes its input (the bridge then ends its
  // session), waits 3 seconds for its exit, then kills it.
  void Close();

  // The child's input and output for an event loop that waits on them; valid
  // until Close, which needs every other descriptor of the input closed first.
  int input_fd() const;
  int output_fd() const;

  struct State;

 private:
  friend std::unique_ptr<Conn> Start(std::stop_token, std::string_view, const Params&,
                                     std::chrono::milliseconds);
  explicit Conn(std::shared_ptr<State> state);
  std::shared_ptr<State> s_;
};

inline constexpr std::chrono::seconds kStartLimit{45};

// Starts "program bridge" with only PATH (and KIV_RDP_DEBUG when set) in its
// environment, writes the parameter line and waits for the first status line
// on its standard error; later lines are logged. "ready" gives the session;
// an error status gives statusError's error. The child is stopped on every
// failure: a stop request, no status within limit, a child that ended without
// one. Blocks: call it from the blocking pool.
std::unique_ptr<Conn> Start(std::stop_token stop, std::string_view program, const Params& params,
                            std::chrono::milliseconds limit = kStartLimit);

inline constexpr std::chrono::seconds kProbeLimit{30};

// Runs "program probe host port" and returns the fingerprint of the target's
// certificate (upper-case hexadecimal pairs joined by ":"). The child gets only
// PATH (and KIV_RDP_DEBUG when set) and is killed when limit passes.
std::string Probe(std::string_view program, std::string_view host, int port,
                  std::chrono::milliseconds limit = kProbeLimit);

}  // namespace kiv::rdp
