// End-to-end figures of the terminal WebSocket, run by bench/terminal:
//   kiv_terminal_bench setup
//       adds an administrator with a web session and the sshd peer as a target
//       to the database of KIV_DATABASE_URL (sealed with KIV_MASTER_KEY);
//       prints the cookie and the target id.
//   kiv_terminal_bench run PID ADDRESS COOKIE TARGET FILE SESSIONS
//       the throughput of `cat FILE` through kiv serve (process PID, listening
//       on ADDRESS) against the same cat over a direct libssh connection to
//       the same sshd, then the memory that kiv serve holds per idle open
//       terminal with SESSIONS of them open.
#include <libssh/libssh.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/api/targets.h"
#include "internal/api/wsclient.h"
#include "internal/auth/auth.h"
#include "internal/base/base64.h"
#include "internal/base/errors.h"
#include "internal/secure/secure.h"
#include "internal/store/store.h"

namespace {

using namespace kiv;
using Clock = std::chrono::steady_clock;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') throw Error(std::string(name) + " manque");
  return v;
}

std::string FileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int Setup() {
  store::Store st = store::Open(Env("KIV_DATABASE_URL"));
  int64_t user = st.CreateUser("bench", "$argon2id$v=19$m=65536,t=3,p=2$c2FsdHNhbHQ$a2V5", true);
  std::string token = "bench-" + std::to_string(getpid()) + "-" +
                      std::to_string(Clock::now().time_since_epoch().count());
  st.CreateSession(auth::HashToken(token), user, auth::kStageFull,
                   std::chrono::system_clock::now() + std::chrono::hours(12), "127.0.0.1",
                   "bench");
  store::Target t;
  t.Name = "bench-sshd";
  t.Protocol = "ssh";
  t.Host = "127.0.0.1";
  t.Port = std::stoi(Env("KIV_TEST_SSHD_PORT"));
  t.Username = Env("KIV_TEST_SSHD_USER");
  t.AuthMethod = "password";
  t.HostKey = FileText(Env("KIV_TEST_SSHD_DIR") + "/host_ed25519_key.pub");
  secure::Box box(Base64Decode(Env("KIV_MASTER_KEY"), Base64::Std).value());
  std::string password = Env("KIV_TEST_SSHD_PASSWORD");
  int64_t id = st.SaveTarget(t, [&](int64_t target) {
    return store::Sealed{box.Seal(password, api::targetSecretContext(target)), ""};
  });
  std::cout << "kiv_session=" << token << " " << id << "\n";
  return 0;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Bytes of the shell's output until it ends, through kiv's terminal WebSocket.
std::pair<uint64_t, double> ThroughKiv(const std::string& address, const std::string& cookie,
                                       const std::string& target, const std::string& command) {
  api::testing::WSClient ws(address, "/api/targets/" + target + "/ssh",
                            {{"Cookie", cookie}, {"Origin", "http://" + address}});
  auto connected = ws.Read();
  if (!connected || !connected->text || connected->data.find("connected") == std::string::npos) {
    throw Error("session refusée : " + (connected ? connected->data : std::string("fermée")));
  }
  auto t0 = Clock::now();
  ws.Send(false, command);
  uint64_t bytes = 0;
  while (auto m = ws.Read(std::chrono::seconds(120))) {
    if (!m->text) bytes += m->data.size();
  }
  return {bytes, Seconds(Clock::now() - t0)};
}

// The same over a direct libssh connection with the same terminal.
std::pair<uint64_t, double> Direct(const std::string& command) {
  ssh_session s = ssh_new();
  int port = std::stoi(Env("KIV_TEST_SSHD_PORT"));
  int no = 0;
  ssh_options_set(s, SSH_OPTIONS_HOST, "127.0.0.1");
  ssh_options_set(s, SSH_OPTIONS_PORT, &port);
  ssh_options_set(s, SSH_OPTIONS_USER, Env("KIV_TEST_SSHD_USER").c_str());
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
  if (ssh_connect(s) != SSH_OK ||
      ssh_userauth_password(s, nullptr, Env("KIV_TEST_SSHD_PASSWORD").c_str()) !=
          SSH_AUTH_SUCCESS) {
    throw Error(std::string("connexion directe : ") + ssh_get_error(s));
  }
  ssh_channel ch = ssh_channel_new(s);
  if (ssh_channel_open_session(ch) != SSH_OK ||
      ssh_channel_request_pty_size(ch, "xterm-256color", 80, 24) != SSH_OK ||
      ssh_channel_request_shell(ch) != SSH_OK) {
    throw Error(std::string("shell direct : ") + ssh_get_error(s));
  }
  auto t0 = Clock::now();
  ssh_channel_write(ch, command.data(), static_cast<uint32_t>(command.size()));
  std::vector<char> buf(32768);
  uint64_t bytes = 0;
  int n;
  while ((n = ssh_channel_read(ch, buf.data(), static_cast<uint32_t>(buf.size()), 0)) > 0) {
    bytes += static_cast<uint64_t>(n);
  }
  double secs = Seconds(Clock::now() - t0);
  ssh_channel_free(ch);
  ssh_disconnect(s);
  ssh_free(s);
  return {bytes, secs};
}

// Resident memory of a process, in KiB.
long RSS(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  throw Error("VmRSS illisible pour le processus " + std::to_string(pid));
}

int Run(int pid, const std::string& address, const std::string& cookie, const std::string& target,
        const std::string& file, int sessions) {
  const std::string command = "cat " + file + "; exit\n";
  const double mib = 1024.0 * 1024.0;
  // Warm-up: libraries loaded, pools started, the file in the page cache.
  Direct(command);
  ThroughKiv(address, cookie, target, command);

  // The best of three rounds each, taken in turn, so that other load on the
  // machine weighs on both sides alike.
  double direct_rate = 0, kiv_rate = 0, size = 0;
  for (int round = 0; round < 3; ++round) {
    auto [direct_bytes, direct_secs] = Direct(command);
    auto [kiv_bytes, kiv_secs] = ThroughKiv(address, cookie, target, command);
    direct_rate = std::max(direct_rate, direct_bytes / mib / direct_secs);
    kiv_rate = std::max(kiv_rate, kiv_bytes / mib / kiv_secs);
    size = kiv_bytes / mib;
  }
  std::printf("cat de %.0f Mio : direct (libssh) %.1f Mio/s, par kiv %.1f Mio/s, rapport %.2f\n",
              size, direct_rate, kiv_rate, kiv_rate / direct_rate);

  std::this_thread::sleep_for(std::chrono::seconds(1));
  long before = RSS(pid);
  std::vector<std::unique_ptr<api::testing::WSClient>> open;
  for (int i = 0; i < sessions; ++i) {
    open.push_back(std::make_unique<api::testing::WSClient>(
        address, "/api/targets/" + target + "/ssh",
        std::vector<std::pair<std::string, std::string>>{{"Cookie", cookie},
                                                         {"Origin", "http://" + address}}));
    auto connected = open.back()->Read(std::chrono::seconds(60));
    if (!connected || connected->data.find("connected") == std::string::npos) {
      throw Error("session " + std::to_string(i) + " refusée");
    }
  }
  // Let each shell's prompt arrive and the sessions settle.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  long after = RSS(pid);
  std::printf("mémoire de kiv serve : %ld Kio avant, %ld Kio avec %d sessions ouvertes, "
              "%.0f Kio par session\n",
              before, after, sessions, static_cast<double>(after - before) / sessions);
  for (auto& ws : open) ws->Close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    std::string word = argc > 1 ? argv[1] : "";
    if (word == "setup" && argc == 2) return Setup();
    if (word == "run" && argc == 8) {
      return Run(std::stoi(argv[2]), argv[3], argv[4], argv[5], argv[6], std::stoi(argv[7]));
    }
    std::fprintf(stderr,
                 "usage : kiv_terminal_bench setup | "
                 "run PID ADRESSE COOKIE CIBLE FICHIER SESSIONS\n");
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "erreur : %s\n", e.what());
    return 1;
  }
}
