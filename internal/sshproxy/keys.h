// Keys as libssh holds them, and the key operations that Dial and the scan share.
#pragma once

#include <libssh/libssh.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/sshproxy/sshproxy.h"

namespace kiv::sshproxy {

struct KeyFree {
  void operator()(ssh_key key) const { ssh_key_free(key); }
};
using KeyPtr = std::unique_ptr<ssh_key_struct, KeyFree>;

// A stored host key, parsed: its stored form and libssh's key.
struct HostKey {
  PublicKey stored;
  KeyPtr key;
};
HostKey parseHostKey(std::string_view text);

// The private key that authenticates to the target.
KeyPtr parseSigner(std::string_view private_key, std::string_view passphrase);

// The host-key algorithms to ask the server for, given the pinned key.
std::vector<std::string> hostKeyAlgorithms(const PublicKey& stored);

// "type base64" of a key, without comment.
std::string authorizedKey(ssh_key key);
std::string fingerprintOf(ssh_key key);

}  // namespace kiv::sshproxy
