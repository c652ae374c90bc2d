#include <unistd.h>

#include <algorithm>

#include "internal/sshproxy/connection.h"
#include "internal/sshproxy/keys.h"
#include "internal/sshproxy/sshproxy.h"
#include "internal/sshproxy/tcp.h"

namespace kiv::sshproxy {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kRefused =
    "authentification refusée par la cible (identifiant, mot de passe ou clé incorrects)";

struct SessionFree {
  void operator()(ssh_session s) const { ssh_free(s); }
};
using SessionPtr = std::unique_ptr<ssh_session_struct, SessionFree>;

std::string_view Trim(std::string_view s) {
  auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

// libssh's own time-out for each blocking wait.
void SetTimeout(ssh_session s, Clock::duration d) {
  auto us = std::max<long long>(std::chrono::ceil<std::chrono::microseconds>(d).count(), 1000);
  long secs = static_cast<long>(us / 1000000);
  long usecs = static_cast<long>(us % 1000000);
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &secs);
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT_USEC, &usecs);
}

// A session over a duplicate of fd (libssh may close its copy on errors),
// reading no configuration file.
SessionPtr NewSession(int fd, std::string_view user, Clock::time_point deadline) {
  SessionPtr s(ssh_new());
  if (!s) throw kiv::Error("connexion SSH : mémoire insuffisante");
  bool process_config = false;
  ssh_options_set(s.get(), SSH_OPTIONS_PROCESS_CONFIG, &process_config);
  std::string name(user);
  if (ssh_options_set(s.get(), SSH_OPTIONS_USER, name.c_str()) != SSH_OK) {
    throw kiv::Error(std::string("connexion SSH : ") + ssh_get_error(s.get()));
  }
  SetTimeout(s.get(), deadline - Clock::now());
  socket_t copy = dup(fd);
  if (copy < 0) throw kiv::Error("connexion SSH : plus de descripteur de fichier disponible");
  ssh_options_set(s.get(), SSH_OPTIONS_FD, &copy);
  return s;
}

std::string Joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ",") + n;
  return out;
}

// The failure of a blocking step: the guard's cut, libssh's own time-out, or
// libssh's error.
[[noreturn]] void Fail(ssh_session s, Guard& guard, bool timed_out = false) {
  switch (guard.Disarm()) {
    case Guard::Cut::Stop:
      throw kiv::Error("connexion SSH : connexion annulée");
    case Guard::Cut::Deadline:
      timed_out = true;
      break;
    case Guard::Cut::None:
      break;
  }
  if (timed_out) throw kiv::Error("connexion SSH : délai dépassé, la cible ne répond pas");
  throw kiv::Error(std::string("connexion SSH : ") + ssh_get_error(s));
}

void Check(int rc, ssh_session s, Guard& guard) {
  if (rc == SSH_AUTH_ERROR) Fail(s, guard);
  if (rc == SSH_AUTH_AGAIN) Fail(s, guard, true);
}

bool KeyboardInteractive(ssh_session s, Guard& guard, const std::string& password) {
  int rc = ssh_userauth_kbdint(s, nullptr, nullptr);
  while (rc == SSH_AUTH_INFO) {
    // One answer per question, echo flags ignored; none when there is none.
    int n = ssh_userauth_kbdint_getnprompts(s);
    for (int i = 0; i < n; ++i) {
      if (ssh_userauth_kbdint_setanswer(s, i, password.c_str()) < 0) Fail(s, guard);
    }
    rc = ssh_userauth_kbdint(s, nullptr, nullptr);
  }
  Check(rc, s, guard);
  return rc == SSH_AUTH_SUCCESS;
}

// The key alone when there is one, else the password then keyboard-interactive;
// each only when the server still lists it.
void Authenticate(ssh_session s, Guard& guard, ssh_key signer, const std::string& password) {
  int rc = ssh_userauth_none(s, nullptr);
  Check(rc, s, guard);
  if (rc == SSH_AUTH_SUCCESS) return;
  if (signer != nullptr) {
    if ((ssh_userauth_list(s, nullptr) & SSH_AUTH_METHOD_PUBLICKEY) != 0) {
      rc = ssh_userauth_publickey(s, nullptr, signer);
      Check(rc, s, guard);
      if (rc == SSH_AUTH_SUCCESS) return;
    }
    throw kiv::Error(kRefused);
  }
  if ((ssh_userauth_list(s, nullptr) & SSH_AUTH_METHOD_PASSWORD) != 0) {
    rc = ssh_userauth_password(s, nullptr, password.c_str());
    Check(rc, s, guard);
    if (rc == SSH_AUTH_SUCCESS) return;
  }
  if ((ssh_userauth_list(s, nullptr) & SSH_AUTH_METHOD_INTERACTIVE) != 0 &&
      KeyboardInteractive(s, guard, password)) {
    return;
  }
  throw kiv::Error(kRefused);
}

}  // namespace

Client Dial(const Context& ctx, std::string_view host, int port, std::string_view host_key,
            std::string_view username, std::string_view password,
            std::string_view private_key, std::string_view passphrase) {
  if (Trim(host_key).empty()) throw kiv::Error(ErrNoHostKey);
  HostKey pinned = parseHostKey(host_key);
  KeyPtr signer;
  if (!private_key.empty()) {
    signer = parseSigner(private_key, passphrase);
  } else if (password.empty()) {
    throw kiv::Error("aucun identifiant enregistré pour cette cible");
  }
  const auto budget = ctx.deadline - Clock::now();

  UniqueFd fd;
  Guard guard(ctx);
  fd = dialTCP(ctx, host, port, guard);
  SessionPtr s = NewSession(fd.get(), username, ctx.deadline);
  std::string algorithms = Joined(hostKeyAlgorithms(pinned.stored));
  if (ssh_options_set(s.get(), SSH_OPTIONS_HOSTKEYS, algorithms.c_str()) != SSH_OK) {
    throw kiv::Error(std::string("connexion SSH : ") + ssh_get_error(s.get()));
  }

  if (ssh_connect(s.get()) != SSH_OK) Fail(s.get(), guard);
  // The key exchange proved that the server holds this key; it must be the
  // pinned one before any credential is sent.
  ssh_key presented = nullptr;
  if (ssh_get_server_publickey(s.get(), &presented) != SSH_OK) Fail(s.get(), guard);
  KeyPtr server(presented);
  if (ssh_key_cmp(server.get(), pinned.key.get(), SSH_KEY_CMP_PUBLIC) != 0) {
    guard.Disarm();
    throw kiv::Error(ErrHostKeyMismatch);
  }
  Authenticate(s.get(), guard, signer.get(), std::string(password));
  if (guard.Disarm() != Guard::Cut::None) Fail(s.get(), guard);

  // Later blocking waits on the connection (opening the shell, SFTP) get the
  // same bound as the whole dial had.
  SetTimeout(s.get(), budget);
  return Client(std::make_shared<Connection>(s.release(), fd.release()));
}

ScannedKey ScanHostKey(const Context& ctx, std::string_view host, int port) {
  UniqueFd fd;
  Guard guard(ctx);
  fd = dialTCP(ctx, host, port, guard);
  SessionPtr s = NewSession(fd.get(), "kiv-scan", ctx.deadline);
  // No authentication: the key exchange alone shows the server's key.
  ssh_key presented = nullptr;
  if (ssh_connect(s.get()) == SSH_OK && ssh_get_server_publickey(s.get(), &presented) == SSH_OK) {
    KeyPtr key(presented);
    return ScannedKey{authorizedKey(key.get()), fingerprintOf(key.get())};
  }
  throw kiv::Error("impossible de lire la clé d'hôte de " + addr(host, port) +
                   " (est-ce bien un serveur SSH ?)");
}

}  // namespace kiv::sshproxy
