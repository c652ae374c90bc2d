// The server's side of the RDP bridge: where the companion program kiv-rdp is
// found, the certificate probe it runs for the target form, the errors its
// statuses map to, and the keyboard layouts that RDP targets accept.
//
// Probe blocks (it waits for a child process): call it from the blocking pool.
#pragma once

#include <array>
#include <chrono>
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

inline constexpr std::chrono::seconds kProbeLimit{30};

// Runs "program probe host port" and returns the fingerprint of the target's
// certificate (upper-case hexadecimal pairs joined by ":"). The child gets only
// PATH (and KIV_RDP_DEBUG when set) and is killed when limit passes.
std::string Probe(std::string_view program, std::string_view host, int port,
                  std::chrono::milliseconds limit = kProbeLimit);

}  // namespace kiv::rdp
