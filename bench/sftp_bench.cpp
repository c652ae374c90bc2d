// SFTP figures of kiv serve, run by bench/sftp:
//   kiv_sftp_bench setup
//       adds two administrators with web sessions and the sshd peer as a
//       target to the database of KIV_DATABASE_URL (sealed with
//       KIV_MASTER_KEY); prints the target id, then the two cookies, one per
//       line.
//   kiv_sftp_bench hold ADDRESS COOKIE TARGET TID
//       a terminal whose SFTP access is registered under TID, held open until
//       standard input ends; prints "prêt" once it is connected.
//   kiv_sftp_bench flood ADDRESS COOKIE OTHER TARGET PIPE
//       the terminal opening of the user of OTHER, median of 5, on the idle
//       server and while the user of COOKIE keeps 600 downloads of the named
//       pipe PIPE (on the target) in progress through their own terminal's
//       SFTP; the ratio of the two medians.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/targets.h"
#include "internal/base/base64.h"
#include "internal/base/errors.h"
#include "internal/base/harness.h"
#include "internal/http/wsclient.h"

namespace {

using namespace kiv;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using http::testing::WSClient;
using harness::Env;

constexpr int kOpenings = 5;
constexpr int kFlood = 600;
constexpr const char* kFloodTid = "0123456789abcdef0123456789abcdef";

int Setup() {
  store::Store st = store::Open(Env("KIV_DATABASE_URL"));
  secure::Box box(Base64Decode(Env("KIV_MASTER_KEY"), Base64::Std).value());
  std::cout << bench::AddSSHTarget(st, box, "sshd", std::stoi(Env("KIV_TEST_SSHD_PORT")),
                                   Env("KIV_TEST_SSHD_DIR"))
            << "\n";
  for (const char* name : {"envoyeur", "voisin"}) std::cout << bench::AddSignedInAdmin(st, name) << "\n";
  return 0;
}

// A terminal through kiv, once "connected" came.
std::unique_ptr<WSClient> Terminal(const std::string& address, const std::string& cookie,
                                   const std::string& target, const std::string& query = "") {
  auto ws = std::make_unique<WSClient>(
      address, "/api/targets/" + target + "/ssh" + query,
      std::vector<std::pair<std::string, std::string>>{{"Cookie", cookie},
                                                       {"Origin", "http://" + address}});
  auto connected = ws->Read(120s);
  if (!connected || !connected->text || connected->data.find("connected") == std::string::npos) {
    throw Error("session refusée : " + (connected ? connected->data : std::string("fermée")));
  }
  return ws;
}

void Exit(WSClient& ws) {
  ws.Send(false, "exit\n");
  while (ws.Read(60s)) {
  }
}

int Hold(const std::string& address, const std::string& cookie, const std::string& target,
         const std::string& tid) {
  auto ws = Terminal(address, cookie, target, "?t=" + tid);
  std::cout << "prêt" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  Exit(*ws);
  return 0;
}

// Median seconds from the WebSocket's opening to "connected".
double Opening(const std::string& address, const std::string& cookie, const std::string& target) {
  std::vector<double> s;
  for (int i = 0; i < kOpenings; ++i) {
    auto t0 = Clock::now();
    auto ws = Terminal(address, cookie, target);
    s.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    Exit(*ws);
  }
  std::sort(s.begin(), s.end());
  return s[s.size() / 2];
}

int Connect(const std::string& address) {
  int port = std::stoi(address.substr(address.rfind(':') + 1));
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw Error("connexion");
  return fd;
}

int Flood(const std::string& address, const std::string& cookie, const std::string& other,
          const std::string& target, const std::string& pipe) {
  double idle = Opening(address, other, target);
  auto flooder = Terminal(address, cookie, target, std::string("?t=") + kFloodTid);
  std::vector<int> flood;
  for (int i = 0; i < kFlood; ++i) {
    int fd = Connect(address);
    std::string request = std::string("GET /api/sftp/") + kFloodTid + "/file?path=" + pipe +
                          " HTTP/1.1\r\nHost: " + address + "\r\nCookie: " + cookie + "\r\n\r\n";
    if (send(fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) {
      throw Error("envoi de la demande");
    }
    flood.push_back(fd);
  }
  std::this_thread::sleep_for(1s);
  double flooded = Opening(address, other, target);
  // A writer lets the target's servers go on; later openings find nothing.
  int writer = open(pipe.c_str(), O_RDWR | O_NONBLOCK);
  unlink(pipe.c_str());
  if (writer >= 0) close(writer);
  for (int fd : flood) close(fd);
  Exit(*flooder);
  std::printf("ouverture d'un terminal d'un autre utilisateur : %.3f s au repos, %.3f s pendant "
              "%d téléchargements d'un tube nommé bloqués (rapport %.2f, but ≤ 2)\n",
              idle, flooded, kFlood, flooded / idle);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    std::vector<std::string> a(argv + 1, argv + argc);
    if (a.size() == 1 && a[0] == "setup") return Setup();
    if (a.size() == 5 && a[0] == "hold") return Hold(a[1], a[2], a[3], a[4]);
    if (a.size() == 6 && a[0] == "flood") return Flood(a[1], a[2], a[3], a[4], a[5]);
    std::fprintf(stderr,
                 "usage : kiv_sftp_bench setup | hold ADRESSE COOKIE CIBLE TID | flood ADRESSE "
                 "COOKIE AUTRE CIBLE TUBE\n");
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "erreur : %s\n", e.what());
    return 1;
  }
}
