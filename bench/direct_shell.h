// A shell opened on an sshd peer straight with libssh, as a kiv terminal
// opens it (password login, a pty, a shell): the reference of the benches.
#pragma once

#include <libssh/libssh.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/errors.h"
#include "internal/base/harness.h"

namespace kiv::bench {

struct DirectShell {
  ssh_session s = nullptr;
  ssh_channel ch = nullptr;

  // On the main sshd peer by default; each blocking step waits at most
  // timeout (libssh's own default when zero).
  explicit DirectShell(int port = std::stoi(harness::Env("KIV_TEST_SSHD_PORT")),
                       std::chrono::seconds timeout = std::chrono::seconds(0)) {
    s = ssh_new();
    int no = 0;
    long secs = timeout.count();
    ssh_options_set(s, SSH_OPTIONS_HOST, "127.0.0.1");
    ssh_options_set(s, SSH_OPTIONS_PORT, &port);
    ssh_options_set(s, SSH_OPTIONS_USER, harness::Env("KIV_TEST_SSHD_USER").c_str());
    ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
    if (secs > 0) ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &secs);
    if (ssh_connect(s) != SSH_OK ||
        ssh_userauth_password(s, nullptr, harness::Env("KIV_TEST_SSHD_PASSWORD").c_str()) !=
            SSH_AUTH_SUCCESS) {
      std::string error = std::string("connexion directe : ") + ssh_get_error(s);
      ssh_free(s);
      throw Error(error);
    }
    ch = ssh_channel_new(s);
    if (ssh_channel_open_session(ch) != SSH_OK ||
        ssh_channel_request_pty_size(ch, "xterm-256color", 80, 24) != SSH_OK ||
        ssh_channel_request_shell(ch) != SSH_OK) {
      std::string error = std::string("shell direct : ") + ssh_get_error(s);
      ssh_channel_free(ch);
      ssh_disconnect(s);
      ssh_free(s);
      throw Error(error);
    }
  }
  ~DirectShell() {
    ssh_channel_free(ch);
    ssh_disconnect(s);
    ssh_free(s);
  }
  DirectShell(const DirectShell&) = delete;
  DirectShell& operator=(const DirectShell&) = delete;

  void Send(const std::string& text) {
    ssh_channel_write(ch, text.data(), static_cast<uint32_t>(text.size()));
  }
  void Until(const std::string& marker, uint64_t* bytes = nullptr) {
    std::string tail;
    std::vector<char> buf(32768);
    int n;
    while ((n = ssh_channel_read(ch, buf.data(), static_cast<uint32_t>(buf.size()), 0)) > 0) {
      if (bytes) *bytes += static_cast<uint64_t>(n);
      tail.append(buf.data(), static_cast<size_t>(n));
      if (tail.find(marker) != std::string::npos) return;
      if (tail.size() > 4096) tail.erase(0, tail.size() - 256);
    }
    throw Error("fin du shell direct avant « " + marker + " »");
  }
};

}  // namespace kiv::bench
