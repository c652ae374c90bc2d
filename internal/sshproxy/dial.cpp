#include <fcntl.h>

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

// libssh's own time-out for each blocking wait, in whole milliseconds as
// libssh counts them.
void SetTimeout(ssh_session s, Clock::duration d) {
  auto ms = std::max<long long>(std::chrono::ceil<std::chrono::milliseconds>(d).count(), 1);
  long secs = static_cast<long>(ms / 1000);
  long usecs = static_cast<long>(ms % 1000 * 1000);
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
  socket_t copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) throw kiv::Error("connexion SSH : plus de descripteur de fichier disponible");
  ssh_options_set(s.get(), SSH_OPTIONS_FD, &copy);
  return s;
}

std::string Joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ",") + n;
  return out;
}

// The blocking steps of a dial over one session, and how they fail.
struct Attempt {
  ssh_session s;
  Guard& guard;
  Clock::time_point deadline;

  // The guard's cut, the deadline (libssh's own time-out may fire just before
  // the guard does), or libssh's error.
  [[noreturn]] void Fail(bool timed_out = false) {
    Guard::Cut cut = guard.Disarm();
    if (cut == Guard::Cut::Stop) throw kiv::Error("connexion SSH : connexion annulée");
    if (timed_out || cut == Guard::Cut::Deadline || Clock::now() >= deadline) {
      throw kiv::Error("connexion SSH : délai dépassé, la cible ne répond pas");
    }
    throw kiv::Error(std::string("connexion SSH : ") + ssh_get_error(s));
  }

  // An authentication answer; SSH_AUTH_AGAIN in blocking mode is libssh's time-out.
  int Check(int rc) {
    if (rc == SSH_AUTH_ERROR) Fail();
    if (rc == SSH_AUTH_AGAIN) Fail(true);
    return rc;
  }

  bool KeyboardInteractive(const std::string& password) {
    int rc = ssh_userauth_kbdint(s, nullptr, nullptr);
    while (rc == SSH_AUTH_INFO) {
      // One answer per question, echo flags ignored; none when there is none.
      int n = ssh_userauth_kbdint_getnprompts(s);
      if (n < 0) Fail();
      for (int i = 0; i < n; ++i) {
        if (ssh_userauth_kbdint_setanswer(s, i, password.c_str()) < 0) Fail();
      }
      rc = ssh_userauth_kbdint(s, nullptr, nullptr);
    }
    return Check(rc) == SSH_AUTH_SUCCESS;
  }

  // The key alone when there is one, else the password then
  // keyboard-interactive; each only while the server lists it.
  void Authenticate(ssh_key signer, const std::string& password) {
    if (Check(ssh_userauth_none(s, nullptr)) == SSH_AUTH_SUCCESS) return;
    if (signer != nullptr) {
      if ((ssh_userauth_list(s, nullptr) & SSH_AUTH_METHOD_PUBLICKEY) != 0 &&
          Check(ssh_userauth_publickey(s, nullptr, signer)) == SSH_AUTH_SUCCESS) {
        return;
      }
      throw kiv::Error(kRefused);
    }
    if ((ssh_userauth_list(s, nullptr) & SSH_AUTH_METHOD_PASSWORD) != 0 &&
        Check(ssh_userauth_password(s, nullptr, password.c_str())) == SSH_AUTH_SUCCESS) {
      return;
    }
    if ((ssh_userauth_list(s, nullptr) & SSH_AUTH_METHOD_INTERACTIVE) != 0 &&
        KeyboardInteractive(password)) {
      return;
    }
    throw kiv::Error(kRefused);
  }
};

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

  Attempt attempt{s.get(), guard, ctx.deadline};
  if (ssh_connect(s.get()) != SSH_OK) attempt.Fail();
  // The key exchange proved that the server holds this key; it must be the
  // pinned one before any credential is sent.
  ssh_key presented = nullptr;
  if (ssh_get_server_publickey(s.get(), &presented) != SSH_OK) attempt.Fail();
  KeyPtr server(presented);
  if (ssh_key_cmp(server.get(), pinned.key.get(), SSH_KEY_CMP_PUBLIC) != 0) {
    guard.Disarm();
    throw kiv::Error(ErrHostKeyMismatch);
  }
  attempt.Authenticate(signer.get(), std::string(password));
  // Cut at the last moment: the connection is gone.
  if (guard.Disarm() != Guard::Cut::None) attempt.Fail();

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
